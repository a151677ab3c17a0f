/*
 * A uevent listener name of its own for every process on an emulated USB bus.
 *
 * umockdev's preload library turns a program's netlink uevent socket into a Unix socket
 * and binds it at $UMOCKDEV_DIR/event<fd>, named by the socket's descriptor number; the
 * testbed sends each uevent to every "event[0-9]*" socket in that folder. Two processes
 * whose sockets got the same number (two flashing tools started alike, two instances of
 * one program, a tool started through sudo, which closes inherited descriptors) share one
 * name: the later unlinks the earlier's socket and binds in its place, and the earlier
 * never hears of a device again.
 *
 * Loaded in front of umockdev's library (LD_PRELOAD="this:libumockdev-preload.so.0", or
 * linked in ahead of it), this one remembers the uevent sockets umockdev hands out and
 * binds them itself at $UMOCKDEV_DIR/event<pid>-<fd>, a name no other live process uses.
 * umockdev's library still does everything else with them.
 *
 * The name appears only once anyone may connect to it: the testbed's owner sends the
 * events, and when it runs as another user (a tool run as root through sudo on a user's
 * bus) a refused connection makes umockdev abort the owner.
 *
 * Built without sanitizers: it is preloaded into programs that have none (sh, sudo).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/netlink.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

/* Created and not yet bound; a process makes one per uevent monitor. */
#define UEVENT_SOCKETS_MAX 16

struct uevent_socket {
    int fd;
    ino_t inode; /* tells the socket from a later one at the same number */
};

static struct uevent_socket pending[UEVENT_SOCKETS_MAX];
static int pending_count;
static pthread_mutex_t pending_lock = PTHREAD_MUTEX_INITIALIZER;

typedef int (*socket_fn)(int, int, int);
typedef int (*bind_fn)(int, const struct sockaddr *, socklen_t);

static void *uev_next(const char *name)
{
    void *f = dlsym(RTLD_NEXT, name);
    if (!f) {
        fprintf(stderr, "devsim-uevent-preload: no %s() behind this library\n", name);
        abort();
    }
    return f;
}

static ino_t uev_inode(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

/* With pending_lock held: forgets sockets closed or replaced since they were made. */
static void uev_forget_stale(void)
{
    int kept = 0;
    for (int i = 0; i < pending_count; i++)
        if (uev_inode(pending[i].fd) == pending[i].inode)
            pending[kept++] = pending[i];
    pending_count = kept;
}

static void uev_remember(int fd)
{
    const ino_t inode = uev_inode(fd);
    if (!inode)
        return;
    pthread_mutex_lock(&pending_lock);
    uev_forget_stale();
    if (pending_count < UEVENT_SOCKETS_MAX)
        pending[pending_count++] = (struct uevent_socket){fd, inode};
    else
        fprintf(stderr, "devsim-uevent-preload: more than %d uevent sockets; fd %d keeps umockdev's name\n",
                UEVENT_SOCKETS_MAX, fd);
    pthread_mutex_unlock(&pending_lock);
}

/* True when fd is a uevent socket made here and not bound yet; it is forgotten. */
static int uev_take(int fd)
{
    int found = 0;
    pthread_mutex_lock(&pending_lock);
    for (int i = 0; i < pending_count; i++) {
        if (pending[i].fd != fd)
            continue;
        found = uev_inode(fd) == pending[i].inode;
        pending[i] = pending[--pending_count];
        break;
    }
    pthread_mutex_unlock(&pending_lock);
    return found;
}

static int uev_path(struct sockaddr_un *addr, const char *dir, const char *prefix, int fd)
{
    addr->sun_family = AF_UNIX;
    const int n = snprintf(addr->sun_path, sizeof addr->sun_path, "%s/%s%d-%d", dir, prefix, (int)getpid(), fd);
    if (n < 0 || (size_t)n >= sizeof addr->sun_path) {
        fprintf(stderr, "devsim-uevent-preload: the testbed folder %s is too deep for a socket name\n", dir);
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

/* Binds under a name the testbed does not look at, opens it to everyone, then gives it
 * its listener name. Past umockdev's bind(), which would name it after fd. */
static int uev_bind_listener(int fd, const char *dir)
{
    struct sockaddr_un staged, listener;
    if (uev_path(&staged, dir, ".uevent", fd) != 0 || uev_path(&listener, dir, "event", fd) != 0)
        return -1;
    /* Left by an earlier process that had this pid. */
    unlink(staged.sun_path);
    unlink(listener.sun_path);
    if (syscall(SYS_bind, fd, (const struct sockaddr *)&staged, (socklen_t)sizeof staged) != 0)
        return -1;
    if (chmod(staged.sun_path, 0666) != 0 || rename(staged.sun_path, listener.sun_path) != 0) {
        const int error = errno;
        unlink(staged.sun_path);
        errno = error;
        return -1;
    }
    return 0;
}

int socket(int domain, int type, int protocol)
{
    static socket_fn next;
    socket_fn f = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
    if (!f) {
        f = (socket_fn)uev_next("socket");
        __atomic_store_n(&next, f, __ATOMIC_RELEASE);
    }
    const int fd = f(domain, type, protocol);
    if (fd < 0 || domain != AF_NETLINK || protocol != NETLINK_KOBJECT_UEVENT || !getenv("UMOCKDEV_DIR"))
        return fd;
    const int saved = errno;
    int family = 0;
    socklen_t len = sizeof family;
    /* A netlink socket still: umockdev's library is not behind this one. */
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len) == 0 && family == AF_UNIX)
        uev_remember(fd);
    errno = saved;
    return fd;
}

int bind(int fd, const struct sockaddr *addr, socklen_t addrlen)
{
    static bind_fn next;
    bind_fn f = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
    if (!f) {
        f = (bind_fn)uev_next("bind");
        __atomic_store_n(&next, f, __ATOMIC_RELEASE);
    }
    const char *dir = getenv("UMOCKDEV_DIR");
    if (dir && uev_take(fd))
        return uev_bind_listener(fd, dir);
    return f(fd, addr, addrlen);
}
