#include "cli/user_files.h"

#include "cli/log.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static struct qzvupg_invoker g_invoker;
static char *g_invoker_name;
// Our own group rights, given back after each open.
static gid_t g_own_egid;
static gid_t *g_own_groups;
static int g_own_group_count;

// A user or group number as sudo writes it: decimal digits only, no sign, no leading zero,
// and never (uid_t)-1, which means "no change" to the calls that take it.
static int parse_id(const char *text, uint32_t *id)
{
    uint64_t value = 0;

    if (!text || !text[0] || (text[0] == '0' && text[1]))
        return -1;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        value = value * 10 + (uint64_t)(*p - '0');
        if (value >= UINT32_MAX)
            return -1;
    }
    *id = (uint32_t)value;
    return 0;
}

int qzvupg_invoker_parse(const char *sudo_uid, const char *sudo_gid, uid_t euid, struct qzvupg_invoker *who)
{
    uint32_t uid, gid;

    memset(who, 0, sizeof(*who));
    // Not root: the system already limits every open to our own rights.
    if (euid != 0 || (!sudo_uid && !sudo_gid))
        return 0;
    if (parse_id(sudo_uid, &uid) != 0 || parse_id(sudo_gid, &gid) != 0)
        return -1;
    // Root ran sudo: root's rights are the invoking user's.
    if (uid == 0)
        return 0;
    who->take_rights = 1;
    who->uid = (uid_t)uid;
    who->gid = (gid_t)gid;
    return 0;
}

static int save_own_groups(void)
{
    int count = getgroups(0, NULL);
    if (count < 0)
        return -1;
    g_own_groups = (gid_t *)calloc((size_t)count + 1, sizeof(gid_t));
    if (!g_own_groups)
        return -1;
    g_own_group_count = getgroups(count, g_own_groups);
    g_own_egid = getegid();
    return g_own_group_count < 0 ? -1 : 0;
}

int qzvupg_invoker_init(void)
{
    const char *sudo_uid = getenv("SUDO_UID");
    const char *sudo_gid = getenv("SUDO_GID");

    if (qzvupg_invoker_parse(sudo_uid, sudo_gid, geteuid(), &g_invoker) != 0) {
        qlog(LOG_ERROR, "SUDO_UID %s and SUDO_GID %s name no user: no file is opened.\n",
             sudo_uid ? qzvupg_printable(sudo_uid).c_str() : "(unset)",
             sudo_gid ? qzvupg_printable(sudo_gid).c_str() : "(unset)");
        return -1;
    }
    if (!g_invoker.take_rights)
        return 0;
    const struct passwd *pw = getpwuid(g_invoker.uid);
    // Group 0 gives the root group's rights: only to a user whose own group it is.
    if (!pw || (g_invoker.gid == 0 && pw->pw_gid != 0)) {
        qlog(LOG_ERROR, "SUDO_UID %u and SUDO_GID %u name no user of this system: no file is opened.\n",
             (unsigned)g_invoker.uid, (unsigned)g_invoker.gid);
        return -1;
    }
    g_invoker_name = strdup(pw->pw_name);
    if (!g_invoker_name || save_own_groups() != 0) {
        qlog(LOG_ERROR, "Cannot keep the rights of user %u: %s\n", (unsigned)g_invoker.uid, strerror(errno));
        return -1;
    }
    return 0;
}

// The groups first: changing them, and the group, needs root, which the user change ends.
static int take_invoker_rights(void)
{
    if (initgroups(g_invoker_name, g_invoker.gid) != 0)
        return -1;
    if (setegid(g_invoker.gid) != 0)
        return -1;
    return seteuid(g_invoker.uid);
}

// Back to root for the device and the next file. A process that cannot be sure which rights
// it holds must not go on.
static void give_back_rights(void)
{
    if (seteuid(0) != 0 || setegid(g_own_egid) != 0 || setgroups((size_t)g_own_group_count, g_own_groups) != 0) {
        qlog(LOG_CRIT, "Cannot take back our own rights: %s\n", strerror(errno));
        exit(1);
    }
}

int qzvupg_open_as_invoker(const char *path, int flags, mode_t mode)
{
    if (!g_invoker.take_rights)
        return open(path, flags, mode);

    int fd = -1;
    int err;
    if (take_invoker_rights() == 0)
        fd = open(path, flags, mode);
    err = errno;
    give_back_rights();
    errno = err;
    return fd;
}

FILE *qzvupg_open_file(const char *path)
{
    int fd = qzvupg_open_as_invoker(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return NULL;
    FILE *f = fdopen(fd, "rb");
    if (!f) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

FILE *qzvupg_create_file(const char *path, const struct stat *keep)
{
    struct stat st;
    FILE *f = NULL;
    int err;

    // No O_TRUNC: the file is emptied only once it is known to be ours to empty.
    // O_NONBLOCK keeps a planted FIFO from blocking the open.
    int fd = qzvupg_open_as_invoker(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return NULL;
    if (fstat(fd, &st) != 0)
        goto fail;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        goto fail;
    }
    if (keep && st.st_dev == keep->st_dev && st.st_ino == keep->st_ino) {
        errno = EEXIST;
        goto fail;
    }
    if (ftruncate(fd, 0) != 0)
        goto fail;
    f = fdopen(fd, "wb");
    if (f)
        return f;
fail:
    err = errno;
    close(fd);
    errno = err;
    return NULL;
}

const char *qzvupg_file_error(int err)
{
    switch (err) {
    case ELOOP:
        return "a symbolic link is in its place";
    case EINVAL:
        return "it is not a regular file";
    case EEXIST:
        return "it is the image being read";
    default:
        return strerror(err);
    }
}
