/*
 * Reads the mode from the first argument after the program name; a missing or unrecognised mode
 * leaves both flags false and the name empty.
 */
#include "shell/runparams.h"

RunParams parseRunParams(const QStringList &arguments)
{
    RunParams params;
    if (arguments.size() < 2)
        return params;

    const QString &mode = arguments.at(1);
    if (mode == QLatin1String("Kv031UpDate")) {
        params.isKv031Mode = true;
    } else if (mode == QLatin1String("KorvaneUpDate")) {
        params.isKorvaneMode = true;
        // value() gives an empty string when there is no third argument, and lacksDeviceName then
        // reports it.
        params.deviceName = arguments.value(2);
    }
    return params;
}
