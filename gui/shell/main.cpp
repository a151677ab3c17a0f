/*
 * Starts the GUI: it saves the user's territory before forcing a C locale, quiets logging and
 * installs the signal handling. It then shows a backdrop and the main window for the mode read
 * from the command line, and ends through endProcessNow instead of returning from main.
 */
#include "shell/backgroundwidget.h"
#include "shell/bringtoforeground.h"
#include "shell/processexit.h"
#include "shell/runmode.h"
#include "common/messageoutput.h"
#include "common/systemlocale.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // The override below hides the user's locale from Qt on Linux; the language follows it.
    SystemLocale::rememberUserTerritory();
    qputenv("LANG", "C.UTF-8");
    qputenv("LC_ALL", "C.UTF-8");

    MessageOutput::applyQuietRules();
    QApplication app(argc, argv);
    endProcessOnTerminationSignals();

    BackgroundWidget backdrop;
    backdrop.show();

    // Parsed after the backdrop is shown; a Korvane run without a device name ends the process
    // inside this call.
    const RunParams params = checkAndApplyRunParams(argc, argv);

    auto *window = new bringToForeground(&backdrop, params.isKv031Mode, params.isKorvaneMode,
                                         params.deviceName);
    window->show();

    const int status = app.exec();
    // The event loop's status becomes the process's exit status, and the destructors of app and
    // backdrop never run.
    endProcessNow(status);
}
