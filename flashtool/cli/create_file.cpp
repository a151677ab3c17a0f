#include "cli/create_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

FILE *qzvupg_create_file(const char *path, const struct stat *keep)
{
    struct stat st;
    FILE *f = NULL;
    int err;

    // No O_TRUNC: the file is emptied only once it is known to be ours to empty.
    // O_NONBLOCK keeps a planted FIFO from blocking the open.
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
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
