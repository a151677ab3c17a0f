/*
 * Runs a serial link to the device with numbered, acknowledged frames checked by CRC-16. Opening
 * sets the port raw and finds a working line speed by probing candidate rates. It then starts a
 * manager thread and waits briefly for that thread's first probe. The manager probes whenever the
 * link is not Connected or has sat idle about five seconds, and records the result through
 * uart_release_port, which calls the state callback on each change. Transfers need the Connected
 * state and hold port_mutex for their whole conversation: they first switch the device into send
 * or receive mode, then exchange frames, and a failure drops the state to Detecting so the manager
 * probes again. Locks are taken in the order port_mutex, notify_mutex, priv_mutex.
 */
#include "transport/uart.h"

#include "cli/log.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

std::atomic<int> g_uart_conn_state{UART_STATE_DETECTING};

// Each probe waits this long for the device's answer byte.
#define UART_PROBE_WAIT_MS 100
#define UART_MGR_MAX_PROBE_READS 100
#define UART_MGR_PROBE_RETRY_MS 20
#define UART_MGR_LOOP_PAUSE_MS 1
#define UART_MGR_IDLE_PAUSE_MS 20
// A Connected link untouched for longer than this is probed again by the manager.
#define UART_MGR_IDLE_LIMIT_MS 4999
#define UART_DETECT_ROUNDS 5
// A rate passes with at most 3 unanswered rounds of 5, so two good answers are enough.
#define UART_DETECT_MAX_MISSES 3
#define UART_SWITCH_WINDOW_MS 2000
#define UART_SWITCH_RESEND_PAUSE_MS 10
#define UART_HEAD_WAIT_MS 100
// Counted over a whole libuart_send call, not per frame.
#define UART_SEND_MAX_BAD_REPLIES 9
// Input silent this long marks the end of a broken frame during resync.
#define UART_RESYNC_QUIET_MS 50
#define NO_DEADLINE INT64_MAX

// One open port, shared by the caller's threads and the manager thread; only libuart_close frees
// it.
struct uart_conn {
    int fd;
    pthread_t mgr_thread;
    // Set only after the thread started, so libuart_close joins only a thread that exists.
    int mgr_running;
    pthread_mutex_t priv_mutex; // state, last_active_ms, stopping, first_probe_done
    pthread_mutex_t port_mutex; // the line: one conversation at a time
    pthread_mutex_t notify_mutex; // callbacks in the order of the changes
    pthread_cond_t wake_cond; // the first probe is done; the connection is closing
    // Each flag is set right after its object was made, so libuart_close can tear down a
    // connection that failed halfway through opening.
    int priv_mutex_ok;
    int port_mutex_ok;
    int notify_mutex_ok;
    int wake_cond_ok;
    int state;
    // On the now_ms() clock. Transfers and a change to Connected refresh it, and the manager reads
    // it to decide whether to probe.
    int64_t last_active_ms;
    int stopping;
    int first_probe_done;
    // Used only by the holder of port_mutex.
    uint8_t send_blk;
    // With first_recv, the receiver's duplicate check: first_recv accepts any block number until
    // one frame is stored, and last_recv_blk is the number of the last stored frame.
    uint8_t last_recv_blk;
    int first_recv;
    // 0 after calloc until detection picks a rate; afterwards, the rate the host port is set to.
    int baudrate;
    uart_state_cb cb;
};

struct crc16_table {
    uint16_t v[256];
};

// Table for the MSB-first CRC-16 with polynomial 0x1021, built at compile time. Entry i is the CRC
// of byte i placed in the high byte.
static constexpr crc16_table make_crc16_table()
{
    crc16_table t{};
    for (int i = 0; i < 256; i++) {
        uint16_t crc = (uint16_t)(i << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
        t.v[i] = crc;
    }
    return t;
}

static constexpr crc16_table crc16_tab = make_crc16_table();
static_assert(crc16_tab.v[1] == 0x1021, "CRC-16/XMODEM table");

// Initial value 0 and no final XOR, one table lookup per byte; zero length gives 0. Frames carry
// the result high byte first.
uint16_t libuart_crc16(const uint8_t *data, size_t len)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < len; i++)
        crc = (uint16_t)((crc << 8) ^ crc16_tab.v[((crc >> 8) ^ data[i]) & 0xff]);
    return crc;
}

// A monotonic clock keeps deadlines correct across wall-clock changes.
static int64_t now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A signal resumes the sleep with the time left rather than cutting it short.
static void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

// Waits for readability, or for writability when for_write is set. A signal restarts select with
// only the time left of the original timeout. Returns more than 0 when ready, 0 on timeout and
// less than 0 on error; fd must be below FD_SETSIZE.
static int wait_port(int fd, int for_write, int timeout_ms)
{
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        int64_t left = deadline - now_ms();
        fd_set fds;
        struct timeval tv;
        int rc;

        if (left < 0)
            left = 0;
        FD_ZERO(&fds);
        FD_SET(fd, &fds);
        tv.tv_sec = left / 1000;
        tv.tv_usec = (left % 1000) * 1000;
        rc = select(fd + 1, for_write ? NULL : &fds, for_write ? &fds : NULL, NULL, &tv);
        if (rc < 0 && errno == EINTR)
            continue;
        return rc;
    }
}

// Reads up to len bytes, giving up when the line stays silent for idle_ms or once the
// deadline (on the now_ms() clock) has passed, however busy the line is. -1 when the line
// hung up before a byte came: nothing more will come, and callers must not wait for it.
static int port_read(int fd, uint8_t *buf, int len, int idle_ms, int64_t deadline)
{
    int got = 0;

    while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n > 0) {
            got += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The port is non-blocking, so an empty line shows as EAGAIN. The wait is the shorter of
        // idle_ms and the time to the deadline: idle_ms 100 with 30 ms left waits 30 ms. A quiet
        // line returns the short count.
        if (n < 0 && errno == EAGAIN) {
            int64_t left = deadline - now_ms();
            if (left > 0 && wait_port(fd, 0, left < idle_ms ? (int)left : idle_ms) > 0)
                continue;
            break;
        }
        // A read returning 0, or any other error, ends the read; bytes already read are still
        // returned as a count.
        return got ? got : -1;
    }
    return got;
}

static int port_read_byte(int fd, uint8_t *b, int timeout_ms)
{
    // With no deadline, only the idle timeout bounds the wait for the byte.
    return port_read(fd, b, 1, timeout_ms, NO_DEADLINE);
}

// Writes everything; 0, or the number of bytes that could not be written.
static int port_write(int fd, const uint8_t *data, int len)
{
    // Each stall waits up to UART_WRITE_TIMEOUT_MS for the port to take more. A longer stall, or
    // any other error, ends the write with the unsent count.
    int left = len;

    while (left > 0) {
        ssize_t n = write(fd, data + len - left, left);
        if (n > 0) {
            left -= n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && wait_port(fd, 1, UART_WRITE_TIMEOUT_MS) > 0)
            continue;
        break;
    }
    return left;
}

// Drops stale input. Output is never thrown away: what is still on its way is the
// acknowledgement of the last received frame, and the device waits for it.
static void port_discard_input(int fd)
{
    // tcdrain lets pending output finish first, so only input is dropped.
    tcdrain(fd);
    tcflush(fd, TCIFLUSH);
}

// Drops unread input, then writes the bytes; len on success, 0 when they did not all go.
static int port_send(int fd, const uint8_t *data, int len)
{
    int left;

    // Input is flushed before each write, so the next byte read answers this write rather than
    // something earlier. port_send_byte therefore gives 1 or 0.
    tcflush(fd, TCIFLUSH);
    left = port_write(fd, data, len);
    if (left) {
        qlog(LOG_ERROR, "%s, failed: len %d", __func__, left);
        return 0;
    }
    qlog(LOG_DEBUG, "%s, len %d sent %d", __func__, left, len);
    return len;
}

static int port_send_byte(int fd, uint8_t b)
{
    return port_send(fd, &b, 1);
}

// Skips the rest of a broken frame (the sender falls silent while it waits for the
// reply) and asks for it again. A sender that never falls silent is left at the deadline.
static void port_resync(int fd, int64_t deadline)
{
    uint8_t junk[64];

    // Full 64-byte chunks mean the sender is still streaming. The loop ends on the first short
    // chunk, which comes from 50 ms of silence, a hang-up or the deadline. The NAK then asks for
    // the frame again.
    while (port_read(fd, junk, sizeof(junk), UART_RESYNC_QUIET_MS, deadline) == (int)sizeof(junk)) {
    }
    port_send_byte(fd, UART_NAK);
}

// B0 is the not-found result, so only the listed rates can ever be set.
static speed_t rate_to_speed(int rate)
{
    static const struct {
        int rate;
        speed_t speed;
    } rates[] = {
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto &r : rates)
        if (r.rate == rate)
            return r.speed;
    return B0;
}

int libuart_rate_supported(int rate)
{
    return rate_to_speed(rate) != B0;
}

static int set_baudrate(int fd, int rate)
{
    struct termios tio;
    speed_t speed = rate_to_speed(rate);

    // An unknown rate is refused before the port is touched.
    if (speed == B0) {
        qlog(LOG_ERROR, "%s unsupported rate %d", __func__, rate);
        return -1;
    }
    if (tcgetattr(fd, &tio)) {
        qlog(LOG_ERROR, "%s tcgetattr failed", __func__);
        return -1;
    }
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    // Pending output leaves at the old speed and stale input is dropped before the speed changes.
    port_discard_input(fd);
    if (tcsetattr(fd, TCSANOW, &tio)) {
        qlog(LOG_ERROR, "%s tcsetattr failed", __func__);
        return -1;
    }
    return 0;
}

static int port_setup(int fd)
{
    struct termios tio;

    if (tcgetattr(fd, &tio)) {
        qlog(LOG_ERROR, "uart set error\n");
        return -1;
    }
    // Raw 8N1 with no hardware flow control; CLOCAL makes the port ignore the modem control lines.
    // The port is open O_NONBLOCK, so reads never block and all waits go through select.
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    // Both directions are flushed, so no bytes from before setup reach the protocol.
    tcflush(fd, TCIOFLUSH);
    if (tcsetattr(fd, TCSANOW, &tio)) {
        qlog(LOG_ERROR, "uart set error\n");
        return -1;
    }
    return 0;
}

// Updates the idle time the manager reads, so a link in use is not probed.
static void uart_touch(struct uart_conn *conn)
{
    pthread_mutex_lock(&conn->priv_mutex);
    conn->last_active_ms = now_ms();
    pthread_mutex_unlock(&conn->priv_mutex);
}

// Stores the state found by the holder of the line and lets go of the line. The state is
// stored before the line is free, so the next holder's result always lands after it, and
// the callback hears of a change outside both locks, in the order of the changes.
static void uart_release_port(struct uart_conn *conn, int state)
{
    int old;

    // The caller must hold port_mutex, which is released here; notify_mutex is taken first and
    // held through the callback.
    pthread_mutex_lock(&conn->notify_mutex);
    pthread_mutex_lock(&conn->priv_mutex);
    old = conn->state;
    conn->state = state;
    // Entering Connected restarts the idle clock, so the manager waits the full idle limit before
    // probing again.
    if (state == UART_STATE_CONNECTED)
        conn->last_active_ms = now_ms();
    pthread_mutex_unlock(&conn->priv_mutex);
    pthread_mutex_unlock(&conn->port_mutex);
    // notify_mutex is still held here, so the callback must not release the port itself.
    if (old != state && conn->cb)
        conn->cb(state);
    pthread_mutex_unlock(&conn->notify_mutex);
}

static int uart_stop_requested(struct uart_conn *conn)
{
    int stop;

    pthread_mutex_lock(&conn->priv_mutex);
    stop = conn->stopping;
    pthread_mutex_unlock(&conn->priv_mutex);
    return stop;
}

// Sets the rate, then runs 5 rounds. Each round drops stale input, sends the probe and waits 100
// ms for ACK or SIG_A. A round misses when the send fails, nothing comes or another byte comes.
// The fourth miss returns -1 at once; misses in rounds 0, 1 and 2 followed by two answers still
// give 0.
static int uart_detect_device_baudrate(struct uart_conn *conn, int rate)
{
    int misses = 0;

    if (set_baudrate(conn->fd, rate)) {
        qlog(LOG_ERROR, "Failed to set baudrate");
        return -1;
    }
    for (int round = 0; round < UART_DETECT_ROUNDS; round++) {
        uint8_t b;

        port_discard_input(conn->fd);
        if (port_send_byte(conn->fd, UART_PROBE) == 1 &&
            port_read_byte(conn->fd, &b, UART_PROBE_WAIT_MS) == 1 &&
            (b == UART_ACK || b == UART_SIG_A))
            continue;
        if (++misses > UART_DETECT_MAX_MISSES)
            return -1;
    }
    return 0;
}

int uart_set_default_baudrate(struct uart_conn *conn)
{
    // Fallbacks equal to the configured rate are skipped. A configured 1000000 gives 1000000,
    // 3000000, 921600, then UART_DEFAULT_BAUDRATE unless that is also 1000000. A rate of 0 tries
    // UART_DEFAULT_BAUDRATE first. At most five candidates fit.
    static const int fallback_rates[] = {3000000, 1000000, 921600, UART_DEFAULT_BAUDRATE};
    int candidates[5];
    int count = 0;
    int found = -1;

    candidates[count++] = conn->baudrate ? conn->baudrate : UART_DEFAULT_BAUDRATE;
    for (int rate : fallback_rates)
        if (rate != conn->baudrate)
            candidates[count++] = rate;

    // The line is held for the whole search, so no probe or transfer runs at a half-set rate.
    pthread_mutex_lock(&conn->port_mutex);
    for (int i = 0; i < count && found < 0; i++) {
        qlog(LOG_DEBUG, "try baudrate %d", candidates[i]);
        if (uart_detect_device_baudrate(conn, candidates[i]) == 0) {
            qlog(LOG_DEBUG, "Detected baudrate %d work", candidates[i]);
            found = candidates[i];
        } else {
            qlog(LOG_DEBUG, "baudrate %d is not working", candidates[i]);
        }
    }
    // When no rate answered, the port is still set to the default and that rate is reported; the
    // state is left for the manager to settle.
    if (found < 0) {
        set_baudrate(conn->fd, UART_DEFAULT_BAUDRATE);
        found = UART_DEFAULT_BAUDRATE;
    }
    conn->baudrate = found;
    pthread_mutex_unlock(&conn->port_mutex);
    return found;
}

// One probe of the manager, with the line held: the state the answer shows.
static int uart_probe_device(struct uart_conn *conn, int state)
{
    // Up to 100 attempts, 20 ms apart, each waiting 100 ms for one byte; a silent device is given
    // up after about 12 s (100 × 100 + 99 × 20 ms), with the line held throughout. ACK, or SIG_A
    // answered with ACK, gives Connected. Any other byte, or a stop request, keeps the current
    // state. Only silence on every attempt gives Detecting.
    const uint8_t probe = UART_PROBE;

    for (int reads = 0; reads < UART_MGR_MAX_PROBE_READS; reads++) {
        uint8_t b;

        if (uart_stop_requested(conn))
            return state;
        if (reads)
            sleep_ms(UART_MGR_PROBE_RETRY_MS);
        // No discard on the repeats: a late answer to the previous 'C' still counts.
        if (reads ? port_write(conn->fd, &probe, 1) != 0 : port_send_byte(conn->fd, probe) != 1)
            continue;
        if (port_read_byte(conn->fd, &b, UART_PROBE_WAIT_MS) != 1)
            continue;
        if (b == UART_SIG_A) {
            qlog_as("uart_conn_mgr_thread", LOG_DEBUG, "Got A from Device, reply ACK");
            port_send_byte(conn->fd, UART_ACK);
            // One more byte, if it comes within 100 ms, is read and dropped.
            port_read_byte(conn->fd, &b, UART_PROBE_WAIT_MS);
            return UART_STATE_CONNECTED;
        }
        if (b == UART_ACK) {
            qlog_as("uart_conn_mgr_thread", LOG_DEBUG, "Got ACK for C");
            return UART_STATE_CONNECTED;
        }
        qlog_as("uart_conn_mgr_thread", LOG_DEBUG, "%s: Got %02X", "uart_conn_mgr_thread", b);
        return state;
    }
    return UART_STATE_DETECTING;
}

// Builds deadlines for the condition variable, which uart_init_locks sets to the same monotonic
// clock; nanoseconds past a second are carried into seconds.
static struct timespec monotonic_in(int ms)
{
    struct timespec t;

    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_nsec += (long)ms * 1000000;
    t.tv_sec += t.tv_nsec / 1000000000;
    t.tv_nsec %= 1000000000;
    return t;
}

// The manager's pauses end at once when the connection closes, so closing never waits
// for them.
static void mgr_pause(struct uart_conn *conn, int ms)
{
    struct timespec deadline = monotonic_in(ms);

    pthread_mutex_lock(&conn->priv_mutex);
    // The loop absorbs spurious wakeups and ends on the deadline or when stopping is set.
    while (!conn->stopping &&
           pthread_cond_timedwait(&conn->wake_cond, &conn->priv_mutex, &deadline) != ETIMEDOUT) {
    }
    pthread_mutex_unlock(&conn->priv_mutex);
}

static void *uart_conn_mgr_thread(void *arg)
{
    struct uart_conn *conn = (struct uart_conn *)arg;

    // The first probe goes out at once, so that opening does not wait for a pause.
    for (int round = 0;; round++) {
        int state;
        int64_t idle;
        int stop;

        if (round > 0)
            mgr_pause(conn, UART_MGR_LOOP_PAUSE_MS);
        // stop, state and idle are read together under priv_mutex, so one consistent snapshot
        // drives the decision.
        pthread_mutex_lock(&conn->priv_mutex);
        stop = conn->stopping;
        state = conn->state;
        idle = now_ms() - conn->last_active_ms;
        pthread_mutex_unlock(&conn->priv_mutex);
        if (stop)
            break;
        // After a transfer touched the link at time t, the manager keeps pausing 20 ms at a time
        // until about t + 5 s, then probes.
        if (state == UART_STATE_CONNECTED && idle <= UART_MGR_IDLE_LIMIT_MS) {
            mgr_pause(conn, UART_MGR_IDLE_PAUSE_MS);
            continue;
        }

        // Taking port_mutex waits until any running transfer gives up the line.
        pthread_mutex_lock(&conn->port_mutex);
        qlog(LOG_DEBUG, "Mgr thread got port access right, send C to device");
        state = uart_probe_device(conn, state);
        uart_release_port(conn, state);
        qlog(LOG_DEBUG, "Serial state: %s",
             state == UART_STATE_CONNECTED ? "Connected" : "Detecting");

        pthread_mutex_lock(&conn->priv_mutex);
        // Set after every probe, not only the first; only uart_wait_first_probe reads it.
        conn->first_probe_done = 1;
        pthread_cond_broadcast(&conn->wake_cond);
        pthread_mutex_unlock(&conn->priv_mutex);
    }
    return NULL;
}

// Gives the manager a moment for its first probe, so that callers polling the state
// usually see the answer at once.
static void uart_wait_first_probe(struct uart_conn *conn)
{
    // Bounded by UART_OPEN_SETTLE_MAX_MS. A probe that takes longer, up to about 12 s against a
    // silent device, is not waited for, and open returns with the state still Detecting.
    struct timespec deadline = monotonic_in(UART_OPEN_SETTLE_MAX_MS);

    pthread_mutex_lock(&conn->priv_mutex);
    while (!conn->first_probe_done &&
           pthread_cond_timedwait(&conn->wake_cond, &conn->priv_mutex, &deadline) != ETIMEDOUT) {
    }
    pthread_mutex_unlock(&conn->priv_mutex);
}

static int uart_init_locks(struct uart_conn *conn)
{
    pthread_condattr_t attr;

    if (pthread_mutex_init(&conn->priv_mutex, NULL)) {
        qlog_as("libuart_open", LOG_ERROR, "Failed to initialize priv_mutex");
        return -1;
    }
    conn->priv_mutex_ok = 1;
    if (pthread_mutex_init(&conn->port_mutex, NULL)) {
        qlog_as("libuart_open", LOG_ERROR, "Failed to initialize port_mutex");
        return -1;
    }
    conn->port_mutex_ok = 1;
    if (pthread_mutex_init(&conn->notify_mutex, NULL)) {
        qlog_as("libuart_open", LOG_ERROR, "Failed to initialize notify_mutex");
        return -1;
    }
    conn->notify_mutex_ok = 1;
    // CLOCK_MONOTONIC on the condition variable matches the deadlines that monotonic_in builds.
    if (pthread_condattr_init(&attr) || pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) ||
        pthread_cond_init(&conn->wake_cond, &attr)) {
        qlog_as("libuart_open", LOG_ERROR, "Failed to initialize wake_cond");
        return -1;
    }
    pthread_condattr_destroy(&attr);
    conn->wake_cond_ok = 1;
    return 0;
}

struct uart_conn *libuart_open(const char *port, uart_state_cb cb)
{
    // Non-blocking, so every wait goes through select with a timeout; O_NOCTTY keeps the port from
    // becoming the controlling terminal.
    int fd = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);

    // select cannot watch a descriptor at or above FD_SETSIZE, so such a port is refused.
    if (fd < 0 || fd >= FD_SETSIZE) {
        qlog(LOG_ERROR, "Failed to open uart: %s\n", qzvupg_printable(port).c_str());
        if (fd >= 0)
            close(fd);
        return NULL;
    }
    if (port_setup(fd)) {
        close(fd);
        return NULL;
    }
    return libuart_open_fd(fd, cb);
}

struct uart_conn *libuart_open_fd(int fd, uart_state_cb cb)
{
    // Takes ownership of fd: every failure path closes it, either directly or through
    // libuart_close. calloc leaves baudrate, mgr_running and every _ok flag at 0.
    struct uart_conn *conn = (struct uart_conn *)calloc(1, sizeof(*conn));

    if (!conn) {
        qlog_as("libuart_open", LOG_ERROR, "Failed to malloc.");
        close(fd);
        return NULL;
    }
    conn->fd = fd;
    conn->cb = cb;
    // Outgoing blocks start at 1; first_recv lets the first received frame carry any number.
    conn->send_blk = 1;
    conn->last_recv_blk = 0;
    conn->first_recv = 1;
    conn->state = UART_STATE_DETECTING;

    if (uart_init_locks(conn))
        goto fail;
    // Detection runs before the manager exists, so nothing competes for the line; a failed
    // detection still leaves the default rate set.
    uart_set_default_baudrate(conn);

    if (pthread_create(&conn->mgr_thread, NULL, uart_conn_mgr_thread, conn)) {
        qlog_as("libuart_open", LOG_ERROR, "Failed to create thread.");
        goto fail;
    }
    conn->mgr_running = 1;
    // A caller polling libuart_status right after open therefore usually sees the first probe's
    // result.
    uart_wait_first_probe(conn);
    return conn;

fail:
    libuart_close(conn);
    return NULL;
}

void libuart_close(struct uart_conn *conn)
{
    if (!conn)
        return;
    qlog(LOG_DEBUG, "%s", __func__);
    // Setting stopping and waking the condition ends any manager pause at once. A probe in
    // progress sees the request before its next attempt, so the join waits about one attempt at
    // most. No other thread may still use the handle, since it is freed below.
    if (conn->mgr_running) {
        pthread_mutex_lock(&conn->priv_mutex);
        conn->stopping = 1;
        pthread_cond_broadcast(&conn->wake_cond);
        pthread_mutex_unlock(&conn->priv_mutex);
        pthread_join(conn->mgr_thread, NULL);
    }
    if (conn->wake_cond_ok)
        pthread_cond_destroy(&conn->wake_cond);
    if (conn->notify_mutex_ok)
        pthread_mutex_destroy(&conn->notify_mutex);
    if (conn->port_mutex_ok)
        pthread_mutex_destroy(&conn->port_mutex);
    if (conn->priv_mutex_ok)
        pthread_mutex_destroy(&conn->priv_mutex);
    if (conn->fd >= 0)
        close(conn->fd);
    free(conn);
}

int libuart_status(struct uart_conn *conn)
{
    int state;

    // A null handle reads as Detecting.
    if (!conn)
        return UART_STATE_DETECTING;
    pthread_mutex_lock(&conn->priv_mutex);
    state = conn->state;
    pthread_mutex_unlock(&conn->priv_mutex);
    return state;
}

int libuart_get_baudrate(struct uart_conn *conn)
{
    return conn ? conn->baudrate : -1;
}

int libuart_set_max_baudrate(struct uart_conn *conn, int rate)
{
    int rc;

    if (!conn)
        return -1;
    // Holding the line keeps the speed from changing in the middle of a transfer or probe. Only
    // the host port changes, and baudrate is updated only on success.
    pthread_mutex_lock(&conn->port_mutex);
    rc = set_baudrate(conn->fd, rate);
    if (rc)
        qlog(LOG_ERROR, "Faild to set baudrate");
    else
        conn->baudrate = rate;
    pthread_mutex_unlock(&conn->port_mutex);
    return rc;
}

// A data transfer needs a Connected link; it then holds the line until it is done.
static int uart_take_port(struct uart_conn *conn, const char *func, const char *not_ready)
{
    // On success the caller holds port_mutex and must give it back through uart_give_port; on
    // failure nothing is held.
    if (!conn) {
        qlog_as(func, LOG_ERROR, "Connection is NULL");
        return -1;
    }
    if (libuart_status(conn) != UART_STATE_CONNECTED) {
        qlog_as(func, LOG_ERROR, "%s", not_ready);
        return -1;
    }
    pthread_mutex_lock(&conn->port_mutex);
    qlog_as(func, LOG_DEBUG, "Data thread got port access right");
    return 0;
}

static void uart_give_port(struct uart_conn *conn, const char *func, int state)
{
    qlog_as(func, LOG_DEBUG, "Data thread release port access right");
    uart_release_port(conn, state);
}

// Sends the mode byte and waits for the device's ACK; 0 or -1. Gives up at the deadline
// whatever the window says.
static int switch_to_mode(struct uart_conn *conn, uint8_t mode, int64_t deadline)
{
    const char *name = mode == UART_DC1 ? "DC1_SEND" : "DC2_RECV";
    int64_t start = now_ms();
    int restarts = 0;

    // Stale input is dropped once; each pass then gets a window of 2000 ms, capped by the
    // deadline.
    port_discard_input(conn->fd);
    for (;;) {
        int64_t window_end = start + UART_SWITCH_WINDOW_MS < deadline ? start + UART_SWITCH_WINDOW_MS
                                                                      : deadline;
        uint8_t b;
        int rc;

        // The mode byte is sent again every 10 ms while sending fails, until the window ends.
        while (port_send_byte(conn->fd, mode) != 1) {
            if (now_ms() > window_end) {
                qlog(LOG_ERROR, "Send %s failed. timeout.", name);
                return -1;
            }
            sleep_ms(UART_SWITCH_RESEND_PAUSE_MS);
        }
        if (now_ms() > window_end) {
            qlog(LOG_ERROR, "Read ACK for %s timeout", name);
            return -1;
        }
        // A window of silence starts a fresh window. These restarts are capped at
        // UART_SWITCH_MAX_RESTARTS, a count shared with the SIG_A case. A hang-up or the deadline
        // ends with -1.
        rc = port_read(conn->fd, &b, 1, UART_SWITCH_WINDOW_MS, window_end);
        if (rc != 1) {
            qlog(LOG_ERROR, "Failed to read ACK for %s", name);
            if (rc < 0 || restarts++ >= UART_SWITCH_MAX_RESTARTS || now_ms() >= deadline)
                return -1;
            start = now_ms();
            continue;
        }
        if (b == UART_ACK) {
            qlog(LOG_DEBUG, "Got ACK, for %s", name);
            return 0;
        }
        // SIG_A is answered with ACK, as the manager does, and the mode byte is sent again in a
        // new window.
        if (b == UART_SIG_A) {
            qlog(LOG_DEBUG, "Expect Got ACK, But Got SIG_A");
            port_send_byte(conn->fd, UART_ACK);
            if (restarts++ >= UART_SWITCH_MAX_RESTARTS || now_ms() >= deadline)
                return -1;
            start = now_ms();
            continue;
        }
        if (b == UART_CAN) {
            qlog(LOG_DEBUG, "Got CAN, for %s", name);
            return -1;
        }
        // Any other byte is skipped. Reading goes on without a resend until ACK, CAN, a hang-up or
        // the end of the window.
        for (;;) {
            if (now_ms() >= window_end) {
                qlog(LOG_ERROR, "Read ACK for %s timeout", name);
                return -1;
            }
            rc = port_read(conn->fd, &b, 1, UART_SWITCH_WINDOW_MS, window_end);
            if (rc < 0)
                return -1;
            if (rc != 1)
                continue;
            if (b == UART_ACK) {
                qlog(LOG_DEBUG, "Got ACK, for %s", name);
                return 0;
            }
            if (b == UART_CAN) {
                qlog(LOG_DEBUG, "Got CAN, for %s", name);
                return -1;
            }
        }
    }
}

// A long frame is STX, block, inverted block, exactly UART_LONG_FRAME_PAYLOAD bytes and the CRC,
// high byte first. A short frame adds a length byte after the inverted block: 3 bytes in block 1
// give SOH, 0x01, 0xFE, 0x03, the 3 bytes and 2 CRC bytes, 9 in all. The CRC covers only the
// payload.
static int pack_frame(uint8_t *frame, uint8_t blk, const uint8_t *data, int len)
{
    int pos = 0;
    uint16_t crc = libuart_crc16(data, len);

    qlog(LOG_DEBUG, "blk no %d", blk);
    frame[pos++] = len == UART_LONG_FRAME_PAYLOAD ? UART_STX : UART_SOH;
    frame[pos++] = blk;
    frame[pos++] = (uint8_t)~blk;
    if (len != UART_LONG_FRAME_PAYLOAD)
        frame[pos++] = (uint8_t)len;
    memcpy(frame + pos, data, len);
    pos += len;
    frame[pos++] = (uint8_t)(crc >> 8);
    frame[pos++] = (uint8_t)crc;
    return pos;
}

// Returns -1 when the link is not Connected. Otherwise it returns the bytes the device
// acknowledged, fewer than n after any failure.
int libuart_send(struct uart_conn *conn, const uint8_t *data, int n)
{
    uint8_t frame[UART_LONG_FRAME_SIZE];
    int state = UART_STATE_CONNECTED;
    int sent = 0;
    int bad_replies = 0;

    if (uart_take_port(conn, __func__, "Connection is not ready"))
        return -1;
    if (switch_to_mode(conn, UART_DC1, NO_DEADLINE)) {
        qlog(LOG_DEBUG, "Switch to send mode failed");
        state = UART_STATE_DETECTING;
        goto out;
    }
    port_discard_input(conn->fd);
    while (sent < n) {
        int left = n - sent;
        // Long frames go while at least one long payload remains, then short frames of at most
        // UART_SHORT_FRAME_MAX_PAYLOAD. So one long payload plus 10 bytes goes as a long frame and
        // a 10-byte short frame, when 10 is within the short maximum.
        int chunk = left >= UART_LONG_FRAME_PAYLOAD ? UART_LONG_FRAME_PAYLOAD
                    : left > UART_SHORT_FRAME_MAX_PAYLOAD ? UART_SHORT_FRAME_MAX_PAYLOAD
                                                          : left;
        int len = pack_frame(frame, conn->send_blk, data + sent, chunk);

        // Any reply other than ACK sends the same frame again with the same block number.
        for (;;) {
            uint8_t reply;

            if (port_send(conn->fd, frame, len) != len) {
                state = UART_STATE_DETECTING;
                goto out;
            }
            if (port_read_byte(conn->fd, &reply, UART_FRAME_REPLY_TIMEOUT_MS) != 1) {
                qlog(LOG_ERROR, "Waiting resp timeout, switch to detecting state.");
                state = UART_STATE_DETECTING;
                goto out;
            }
            if (reply == UART_ACK)
                break;
            qlog(LOG_DEBUG, "Got 0x%02x for blk %d", reply, conn->send_blk);
            // Passing the limit ends the call with the state left Connected and the acknowledged
            // count returned.
            if (++bad_replies > UART_SEND_MAX_BAD_REPLIES)
                goto out;
        }
        qlog(LOG_DEBUG, "Got ACK");
        sent += chunk;
        // Block numbers run 1 to 255 and skip 0, the same 255-to-1 step that recv_long_frame_data
        // accepts.
        conn->send_blk = conn->send_blk == 255 ? 1 : conn->send_blk + 1;
        uart_touch(conn);
    }

// A failure that set Detecting makes the manager probe the link again once the line is free.
out:
    uart_give_port(conn, __func__, state);
    return sent;
}

// Keeps what fits of an accepted payload: the caller's buffer bounds every frame.
static int store_payload(struct uart_conn *conn, uint8_t blk, uint8_t *dst, int room,
                         const uint8_t *payload, int len)
{
    // A truncated frame still counts as received: its block number is recorded, so a resend of it
    // is dropped.
    int keep = len < room ? len : room;

    conn->first_recv = 0;
    conn->last_recv_blk = blk;
    if (keep < len)
        qlog_as("libuart_recv", LOG_DEBUG, "frame of %d bytes, room for %d", len, room);
    memcpy(dst, payload, keep);
    return keep;
}

// Answers a complete frame: ACK when the check value matches, NAK otherwise.
static int check_frame_crc(int fd, const char *func, const uint8_t *payload, int len)
{
    // The two bytes after the payload hold the CRC, high byte first, so payload must hold len + 2
    // bytes. Every valid frame gets an ACK, duplicates included, so a sender whose ACK was lost
    // can move on.
    uint16_t got = (uint16_t)(payload[len] << 8 | payload[len + 1]);
    uint16_t crc = libuart_crc16(payload, len);

    if (crc != got) {
        port_send_byte(fd, UART_NAK);
        qlog_as(func, LOG_ERROR, "CRC16 error, 0x%x != 0x%x", crc, got);
        return -1;
    }
    port_send_byte(fd, UART_ACK);
    return 0;
}

// Reads the rest of an SOH frame: block, inverted block, length, then that many payload bytes and
// 2 CRC bytes. A short or malformed part is drained and NAKed through port_resync and gives 0.
// Returns the bytes stored in dst.
static int recv_short_frame_data(struct uart_conn *conn, uint8_t *dst, int room, int expect,
                                 int total, int64_t deadline)
{
    uint8_t head[3];
    // Room for the largest length byte, 255, plus the CRC.
    uint8_t body[255 + 2];
    uint8_t blk;
    int len;
    int rc;
    int stored = 0;

    rc = port_read(conn->fd, head, 3, UART_FRAME_BYTE_TIMEOUT_MS, deadline);
    if (rc != 3) {
        qlog(LOG_ERROR, "read head: ret should be 3 = %d\n", rc);
        port_resync(conn->fd, deadline);
        return 0;
    }
    blk = head[0];
    if ((uint8_t)~head[1] != blk) {
        qlog(LOG_ERROR, "blk no error blk1 %d blk2 %d", blk, (uint8_t)~head[1]);
        port_resync(conn->fd, deadline);
        return 0;
    }
    len = head[2];
    rc = port_read(conn->fd, body, len + 2, UART_FRAME_BYTE_TIMEOUT_MS, deadline);
    if (rc != len + 2) {
        qlog(LOG_ERROR, "Read data error, len %d != %d", rc, len + 2);
        port_resync(conn->fd, deadline);
        return 0;
    }
    if (check_frame_crc(conn->fd, __func__, body, len) == 0) {
        // Any number other than the last stored one is accepted, not only the next: after block 7,
        // a resent 7 is acknowledged and dropped, while 9 is stored.
        if (conn->first_recv || blk != conn->last_recv_blk) {
            stored = store_payload(conn, blk, dst, room, body, len);
        } else {
            qlog(LOG_DEBUG, "blk no blk1 %d blk2 %d", blk, (uint8_t)~head[1]);
            qlog(LOG_DEBUG, "nextblk %d blk2 %d", (uint8_t)(conn->last_recv_blk + 1), blk);
            qlog(LOG_DEBUG, "is first_recv_blk %d", conn->first_recv);
            qlog(LOG_DEBUG, "Repeat data or error dat, skip it");
        }
    }
    qlog(LOG_DEBUG, "read short frame done.");
    qlog(LOG_DEBUG, "expect %d, total %d, new %d\n", expect, total + stored, stored);
    return stored;
}

// Like the short case but with a fixed payload and no length byte.
static int recv_long_frame_data(struct uart_conn *conn, uint8_t *dst, int room, int expect,
                                int total, int64_t deadline)
{
    uint8_t head[2];
    uint8_t body[UART_LONG_FRAME_PAYLOAD + 2];
    uint8_t blk;
    uint8_t next;
    int rc;
    int stored = 0;

    if (port_read(conn->fd, head, 2, UART_FRAME_BYTE_TIMEOUT_MS, deadline) != 2) {
        qlog(LOG_ERROR, "Read blk no failed.");
        port_resync(conn->fd, deadline);
        return 0;
    }
    blk = head[0];
    if ((uint8_t)~head[1] != blk) {
        qlog(LOG_ERROR, "blk no error blk1 %d blk2 %d", blk, (uint8_t)~head[1]);
        port_resync(conn->fd, deadline);
        return 0;
    }
    rc = port_read(conn->fd, body, sizeof(body), UART_FRAME_BYTE_TIMEOUT_MS, deadline);
    if (rc != (int)sizeof(body)) {
        qlog(LOG_ERROR, "Read data error, len %d != %d", rc, (int)sizeof(body));
        port_resync(conn->fd, deadline);
        return 0;
    }
    if (check_frame_crc(conn->fd, __func__, body, UART_LONG_FRAME_PAYLOAD) == 0) {
        // Stricter than short frames: only the next number, 1 after 255, or the first frame is
        // stored. With last 7, block 8 is stored while 7 or 9 is acknowledged and dropped. next
        // wraps as a byte, so after 255 both 0 and 1 pass.
        next = (uint8_t)(conn->last_recv_blk + 1);
        // A sender that never uses block 0 goes from 255 to 1.
        if (conn->first_recv || blk == next || (conn->last_recv_blk == 255 && blk == 1))
            stored = store_payload(conn, blk, dst, room, body, UART_LONG_FRAME_PAYLOAD);
    }
    qlog(LOG_DEBUG, "read long frame done.");
    qlog(LOG_DEBUG, "expect %d, total %d, new %d\n", expect, total + stored, stored);
    return stored;
}

// Returns -1 when the link is not Connected. Otherwise it returns the bytes stored, at most n. One
// deadline covers the mode switch and every frame.
int libuart_recv(struct uart_conn *conn, uint8_t *buf, int n, int timeout_ms)
{
    // Every wait below ends by the deadline, however the device paces its bytes.
    int64_t deadline = now_ms() + timeout_ms;
    int state = UART_STATE_CONNECTED;
    int got = 0;

    if (uart_take_port(conn, __func__, "Connection is not ready yet."))
        return -1;
    if (switch_to_mode(conn, UART_DC2, deadline)) {
        qlog(LOG_DEBUG, "Switch to recv mode failed.");
        state = UART_STATE_DETECTING;
        goto out;
    }
    while (got < n) {
        uint8_t head;
        int rc;

        if (now_ms() > deadline) {
            qlog(LOG_ERROR, "Read data time out.");
            break;
        }
        // Waits 100 ms at a time for a frame's first byte; silence only loops back to the deadline
        // check.
        rc = port_read(conn->fd, &head, 1, UART_HEAD_WAIT_MS, deadline);
        if (rc < 0) {
            qlog(LOG_ERROR, "%s, the line hung up, got len %d", __func__, got);
            state = UART_STATE_DETECTING;
            break;
        }
        if (rc != 1) {
            qlog(LOG_DEBUG, "Recv.. read head failed. ret = %d", rc);
            continue;
        }
        // CAN ends the transfer with the state left Connected.
        if (head == UART_CAN) {
            qlog(LOG_INFO, "Got CAN from device.");
            break;
        }
        // SIG_A during a transfer is acknowledged, and the link is marked Detecting so the manager
        // probes it again.
        if (head == UART_SIG_A) {
            port_send_byte(conn->fd, UART_ACK);
            qlog(LOG_DEBUG, "%s, Got SIG A while reading data, got len %d", __func__, got);
            state = UART_STATE_DETECTING;
            break;
        }
        if (head == UART_SOH) {
            qlog(LOG_DEBUG, "Short frame incoming...");
            // Room is n - got, so no frame writes past buf.
            got += recv_short_frame_data(conn, buf + got, n - got, n, got, deadline);
        } else if (head == UART_STX) {
            qlog(LOG_DEBUG, "Long frame incoming...");
            got += recv_long_frame_data(conn, buf + got, n - got, n, got, deadline);
        } else {
            // Unknown bytes are ignored and the loop waits for the next one.
            qlog(LOG_DEBUG, "%s, got unknown 0x%02x", __func__, head);
        }
        // Every head byte read, valid or not, counts as activity for the manager's idle check.
        uart_touch(conn);
    }

out:
    uart_give_port(conn, __func__, state);
    return got;
}
