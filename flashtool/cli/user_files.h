// Opening the files morvast reads and writes (images, extracted components, memory read to a
// file, the log file). The tool often runs as root under sudo, given by a rule that names the
// tool alone; it then opens files with the rights of the user who ran sudo, never with its
// own, so that the rule gives nobody a file they could not read or write themselves.
#pragma once

#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

// The user whose rights our file opens take, read from sudo's SUDO_UID and SUDO_GID.
struct qzvupg_invoker {
    int take_rights; // 1: open files as uid and gid (with the user's groups), 0: as ourselves
    uid_t uid;
    gid_t gid;
};

// What SUDO_UID and SUDO_GID (NULL when unset) mean for a process running as euid: files are
// opened as ourselves unless we are root and a user other than root ran sudo. 0 with *who
// filled; -1 when they are not both plain decimal user and group numbers.
int qzvupg_invoker_parse(const char *sudo_uid, const char *sudo_gid, uid_t euid, struct qzvupg_invoker *who);

// Reads the environment once, before the first file is opened. -1 after one error line when
// SUDO_UID and SUDO_GID do not name a user of this system: nothing may be opened then.
int qzvupg_invoker_init(void);

// open(2) with the invoking user's rights: their user, group and supplementary groups for the
// open only, ours again afterwards. -1 with errno set on failure.
int qzvupg_open_as_invoker(const char *path, int flags, mode_t mode);

// Opens path for reading, as the invoking user. NULL with errno set on failure.
FILE *qzvupg_open_file(const char *path);

// Creates path, or empties an existing regular file of that name, for writing, as the invoking
// user: an existing file is emptied only when that user may write it. A symbolic link planted
// under the name is never followed, and anything but a regular file is refused. A file that is
// `keep` (the file being read) is refused as well instead of being emptied. NULL with errno set
// on failure; qzvupg_file_error tells why.
FILE *qzvupg_create_file(const char *path, const struct stat *keep);

// Why opening or creating a file failed, for an error line: the causes qzvupg_create_file
// gives itself in words of their own, strerror otherwise.
const char *qzvupg_file_error(int err);
