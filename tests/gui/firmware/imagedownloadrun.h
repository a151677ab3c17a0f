#pragma once

#include "firmware/multipartdownload.h"
#include "testlog.h"

#include <QCoreApplication>
#include <QList>
#include <QStringList>
#include <QtConcurrent>
#include <QtTest>

// What one image download said: its result, log lines, status texts and percentages.
struct ImageDownloadRun {
    bool ok = false;
    QStringList log;
    QStringList statuses;
    QList<int> percentages;
};

// Runs the download on a pool thread, as the upgrade worker does, while the calling (main)
// thread serves the queued status signals.
inline ImageDownloadRun runImageDownload(MultiPartDownload& downloader, int parts = 10)
{
    ImageDownloadRun run;
    TestLog log;
    QObject receiver;
    QObject::connect(&downloader, &MultiPartDownload::setStateLabel, &receiver,
                     [&](const QString& text) { run.statuses << text; });
    QObject::connect(&downloader, &MultiPartDownload::setProgressBarValue, &receiver,
                     [&](int value) { run.percentages << value; });

    QFuture<bool> future = QtConcurrent::run([&] { return downloader.run(parts, log.sink()); });
    if (!QTest::qWaitFor([&] { return future.isFinished(); }, 120000))
        qFatal("the download never returned");
    QCoreApplication::processEvents(); // the last queued status texts
    run.ok = future.result();
    run.log = log.lines();
    return run;
}
