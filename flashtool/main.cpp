#include "cli/morvast.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    // Qt takes out the arguments it recognises as its own; the tool shows no window.
    QCoreApplication app(argc, argv);
    return morvast(argc, argv);
}
