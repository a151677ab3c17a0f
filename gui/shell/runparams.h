#pragma once

#include <QString>
#include <QStringList>

// The run mode another program may start us in; at most one flag is set.
struct RunParams {
    bool isKv031Mode = false;
    bool isKorvaneMode = false;
    QString deviceName;

    // Korvane mode is useless without a model to look for.
    bool lacksDeviceName() const { return isKorvaneMode && deviceName.isEmpty(); }
};

// arguments as argv holds them: the program name first.
RunParams parseRunParams(const QStringList &arguments);
