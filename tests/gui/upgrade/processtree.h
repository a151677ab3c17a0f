// Processes seen through /proc, for tests that check which children are left behind.
#pragma once

#include <QList>
#include <QString>

namespace ProcessTree {

// Every living process below pid (children, grandchildren, ...); zombies do not count.
QList<qint64> descendants(qint64 pid);
// The process's command line, arguments joined by blanks; empty once it is gone.
QString commandLine(qint64 pid);
// Alive and not a zombie. Reaps it when it is a child of this process.
bool alive(qint64 pid);
// Living processes whose real user is uid.
QList<qint64> ofUser(int uid);

} // namespace ProcessTree
