// The serial receiver: the device's bytes, after it has answered the probe and the switch
// to sending, reach libuart_recv through a socket pair, and the line hangs up after them.
#include "transport/uart.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

static void ignore_state(int)
{
}

// Enough for several long frames; a receive asks for this much.
static const int kAsk = 4096;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        abort();
    fcntl(sv[0], F_SETFL, O_NONBLOCK);

    // ACK for the manager's first probe and for the switch to sending, then the input.
    std::vector<uint8_t> line = {UART_ACK, UART_ACK};
    line.insert(line.end(), data, data + size);
    // The socket buffer holds far more than the longest input; the host writes little.
    if (write(sv[1], line.data(), line.size()) != (ssize_t)line.size())
        abort();
    shutdown(sv[1], SHUT_WR);
    // The device reads what the host answers (ACK and NAK), or the socket would fill up and
    // every answer would wait for room.
    std::thread device_reads([fd = sv[1]] {
        char answers[4096];
        while (read(fd, answers, sizeof(answers)) > 0) {
        }
    });

    struct uart_conn *conn = libuart_open_fd(sv[0], ignore_state);
    if (conn) {
        std::vector<uint8_t> buf(kAsk);
        if (libuart_status(conn) == UART_STATE_CONNECTED)
            libuart_recv(conn, buf.data(), kAsk, 2000);
        libuart_close(conn);
    }
    device_reads.join(); // ends once the host's end is closed
    close(sv[1]);
    return 0;
}
