#pragma once

#include <QList>
#include <QString>

// The files an upgrade keeps beside its work: the working folder in the system's temporary
// folder, the default images beside the program, the file dialog's remembered folder.
namespace WorkFolders {

// QDir::tempPath() + "/VelmarV3TmpPath": shared by this user's instances of Velmar, which
// another program may run side by side, one per product.
QString rootPath();

// This instance's own working folder inside the root ("run-" and the process id): what one
// instance downloads, checks and flashes, no other instance empties or overwrites.
QString tmpPath();

// Removes the working folders of instances that ended without removing their own (a crash,
// a kill); folders of running instances stay.
void removeLeftovers();

// Removes this instance's working folder; called as the instance ends.
void removeInstanceFolder();

// Where a lookup keeps its short-lived copy of the firmware index: the working folder's
// "qmake", never the program folder, which an installed program cannot write.
QString indexCopyPath();

// The folder exists afterwards, this user's alone (mode 0700). The temporary folder may be
// shared by all users: a symbolic link or another user's folder under the name is refused,
// since an image flashed with administrator rights must not pass through a place someone
// else controls.
bool ensurePath(const QString &path);

// Deletes the files directly in the folder, hidden ones too; subfolders stay.
void clearFilesInDirectory(const QString &path);

// Appends the names of the folder's plain ".img" files, in name order ignoring case.
void listImgFiles(const QString &path, QList<QString> &files);

// The remembered folder, trimmed; empty when the file cannot be read. Read like it is
// written: only a regular file of this user's, never through a link, never waiting (a FIFO
// planted under the name would block the window).
QString loadLastDir(const QString &lastDirFile);
// Writes the folder as UTF-8 without line end, the way it is read: only into a regular file of
// this user's, never through a symbolic link, never waiting (on a FIFO planted under the name).
void saveLastDir(const QString &lastDirFile, const QString &dir);

} // namespace WorkFolders
