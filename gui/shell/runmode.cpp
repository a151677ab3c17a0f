/*
 * Converts argv to a QStringList and parses it with parseRunParams. When Korvane mode has no
 * device name, it shows a message box and ends the process at once.
 */
#include "shell/runmode.h"

#include "shell/processexit.h"

#include <QMessageBox>

RunParams checkAndApplyRunParams(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromUtf8(argv[i]);

    const RunParams params = parseRunParams(arguments);
    if (params.lacksDeviceName()) {
        QMessageBox::information(nullptr, QStringLiteral("Error"), QStringLiteral("KorvaneDev isNull.!"),
                                 QMessageBox::Ok);
        // endProcessNow does not return, so a caller only ever receives parameters with a device
        // name whenever Korvane mode is set.
        endProcessNow(0);
    }
    return params;
}
