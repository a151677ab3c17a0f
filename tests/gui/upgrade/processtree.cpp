/*
 * Reads the kernel's per-process files under /proc to list processes, walk the living descendants
 * of one process, read a command line and pick processes by real user id. Nothing is cached: each
 * call lists and reads afresh, so a result describes only the moment of the call. A process that
 * ends between the listing and the read yields the empty Stat (state 0, parent -1) or an empty
 * string, and is left out.
 */
#include "processtree.h"

#include <QDir>
#include <QFile>

#include <sys/wait.h>

namespace ProcessTree {

namespace {

// The state letter and parent pid from one stat line; 0 and -1 mean the file could not be read.
struct Stat {
    char state = 0;
    qint64 parent = -1;
};

Stat statOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    Stat stat;
    if (!file.open(QIODevice::ReadOnly))
        return stat;
    const QByteArray text = file.readAll();
    // The command name sits in parentheses and may itself hold blanks or ')', so fields are split
    // only after the last ')': for "42 (a b) S 1 ..." rest starts S, 1.
    const QList<QByteArray> rest = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (rest.size() > 1) {
        stat.state = rest[0].isEmpty() ? 0 : rest[0][0];
        stat.parent = rest[1].toLongLong();
    }
    return stat;
}

QList<qint64> allProcesses()
{
    QList<qint64> pids;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (number)
            pids << pid;
    }
    return pids;
}

} // namespace

QList<qint64> descendants(qint64 pid)
{
    QList<qint64> found;
    QList<qint64> parents{pid};
    const QList<qint64> all = allProcesses();
    // Breadth-first: each process found is queued as a parent in turn, so grandchildren follow
    // children, and zombies or unreadable entries are neither reported nor searched below.
    while (!parents.isEmpty()) {
        const qint64 parent = parents.takeFirst();
        for (qint64 candidate : all) {
            const Stat stat = statOf(candidate);
            if (stat.parent == parent && stat.state != 'Z' && stat.state != 0) {
                found << candidate;
                parents << candidate;
            }
        }
    }
    return found;
}

QString commandLine(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QByteArray text = file.readAll();
    text.replace('\0', ' ');
    return QString::fromLocal8Bit(text).trimmed();
}

bool alive(qint64 pid)
{
    int status = 0;
    ::waitpid(pid_t(pid), &status, WNOHANG);
    const char state = statOf(pid).state;
    return state != 0 && state != 'Z';
}

QList<qint64> ofUser(int uid)
{
    QList<qint64> found;
    for (qint64 pid : allProcesses()) {
        QFile file(QStringLiteral("/proc/%1/status").arg(pid));
        if (!file.open(QIODevice::ReadOnly) || !alive(pid))
            continue;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.startsWith("Uid:")) {
                // The Uid line holds the real, effective, saved and filesystem ids, separated by
                // tabs; simplified() turns them into single blanks, so field 1 is the real id.
                if (line.simplified().split(' ').value(1).toInt() == uid)
                    found << pid;
                break;
            }
        }
    }
    return found;
}

} // namespace ProcessTree
