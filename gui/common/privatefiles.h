#pragma once

#include <QString>

// Folders and files of this user's alone, in places others may share (the temporary folder)
// or reach (a planted link): what an image flashed with administrator rights passes
// through must be in no one else's control.
namespace PrivateFiles {

// The folder exists afterwards, this user's alone (mode 0700; one of ours that was open to
// others is closed). A symbolic link or another user's folder under the name is refused.
bool ensureFolder(const QString &path);

// Opens path with flags (O_RDONLY, O_WRONLY | O_CREAT, ...; new files get mode 0600) as a
// regular file of this user's: never through a symbolic link, never waiting on a FIFO
// planted under the name. -1 for anything else, with nothing left open.
int openOwnFile(const QString &path, int flags);

} // namespace PrivateFiles
