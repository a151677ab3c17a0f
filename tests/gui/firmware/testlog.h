/*
 * Gathers log lines under a mutex, so the worker thread can append through the sink while the test
 * thread reads a copy or clears them.
 */
#pragma once

#include "common/logsink.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

// Collects log-window lines, which firmware steps emit from the worker thread.
class TestLog
{
public:
    LogSink sink()
    {
        // The sink holds this, so the TestLog must outlive every call to it.
        return [this](const QString& line) {
            QMutexLocker lock(&m_mutex);
            m_lines << line;
        };
    }
    QStringList lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_lines.clear();
    }

private:
    mutable QMutex m_mutex;
    QStringList m_lines;
};
