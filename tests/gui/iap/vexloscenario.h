// Scenarios for the stand-in programmer (tools/vexlo) and what it recorded.
#pragma once

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

class VexloScenario
{
public:
    // Plays scenario (its sections and steps) in every programmer started from now on.
    explicit VexloScenario(const QByteArray &scenario = QByteArray())
    {
        QFile file(dir.filePath(QStringLiteral("scenario.txt")));
        if (file.open(QIODevice::WriteOnly))
            file.write(scenario);
        qputenv("VEXLO_SCENARIO", QFile::encodeName(file.fileName()));
        qputenv("VEXLO_RECORD", QFile::encodeName(dir.filePath(QStringLiteral("record.txt"))));
    }
    ~VexloScenario()
    {
        qunsetenv("VEXLO_SCENARIO");
        qunsetenv("VEXLO_RECORD");
    }

    // The arguments of each run, oldest first.
    QList<QStringList> runs() const
    {
        QFile file(dir.filePath(QStringLiteral("record.txt")));
        QList<QStringList> found;
        if (!file.open(QIODevice::ReadOnly))
            return found;
        for (const QByteArray &line : file.readAll().split('\n'))
            if (!line.isEmpty())
                found << QString::fromUtf8(line).split(QLatin1Char('\t'));
        return found;
    }

private:
    QTemporaryDir dir;
};
