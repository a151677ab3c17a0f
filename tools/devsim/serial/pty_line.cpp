/*
 * Opens a pseudo-terminal pair, holds the slave side open in raw mode, and reports the output
 * speed currently set on the line as a plain bit/s number. A failure in any setup step leaves
 * master_ at -1, so ok() turns false, and the errno text stays in error_. The destructor closes
 * only the descriptors that were opened.
 */
#include "pty_line.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace devsim {

PtyLine::PtyLine()
{
    char name[128];
    struct termios tio;

    // If any setup step fails, the master is closed again, so a failed object never owns a
    // descriptor.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) || unlockpt(master_) ||
        ptsname_r(master_, name, sizeof(name))) {
        error_ = std::string("pseudo-terminal: ") + strerror(errno);
        if (master_ >= 0)
            close(master_);
        master_ = -1;
        return;
    }
    slave_path_ = name;
    // The slave is opened only to hold the line up; if this open fails, the master still works and
    // no raw mode is applied.
    slave_keepalive_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw until the host sets the line up itself: no echo of the host's first bytes.
    if (slave_keepalive_ >= 0 && tcgetattr(slave_keepalive_, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(slave_keepalive_, TCSANOW, &tio);
    }
    // A nonblocking master makes read and write return EAGAIN instead of stalling the caller's
    // thread.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyLine::~PtyLine()
{
    if (slave_keepalive_ >= 0)
        close(slave_keepalive_);
    if (master_ >= 0)
        close(master_);
}

int PtyLine::host_rate() const
{
    static const struct {
        speed_t speed;
        int rate;
    } rates[] = {
        {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
        {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
        {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
        {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
        {B3500000, 3500000}, {B4000000, 4000000},
    };
    struct termios tio;

    if (tcgetattr(master_, &tio))
        return 0;
    speed_t speed = cfgetospeed(&tio);
    // A speed missing from the table, such as B4800, gives 0, the same as a failed tcgetattr.
    for (const auto &r : rates)
        if (r.speed == speed)
            return r.rate;
    return 0;
}

} // namespace devsim
