// Serial link of morvast: framed blocks with CRC-16 and single-byte acknowledgements,
// kept alive by a connection-manager thread that probes the device with 'C'.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

enum uart_conn_state {
    UART_STATE_DETECTING = 0,
    UART_STATE_CONNECTED = 1,
};

// Control bytes on the line.
#define UART_SOH 0x01 // start of a short frame
#define UART_STX 0x02 // start of a long frame
#define UART_ACK 0x06
#define UART_NAK 0x15
#define UART_CAN 0x18
#define UART_DC1 0x11 // device receives from the host next
#define UART_DC2 0x12 // device sends to the host next
#define UART_PROBE 0x43 // 'C'
#define UART_SIG_A 0x41 // 'A', the device asks for attention

#define UART_SHORT_FRAME_MAX_PAYLOAD 176
#define UART_LONG_FRAME_PAYLOAD 1024
#define UART_FRAME_OVERHEAD 5 // head, block number, its complement, two check bytes
#define UART_LONG_FRAME_SIZE (UART_LONG_FRAME_PAYLOAD + UART_FRAME_OVERHEAD)
#define UART_SHORT_FRAME_SIZE(n) ((n) + UART_FRAME_OVERHEAD + 1)

#define UART_DEFAULT_BAUDRATE 115200

// Bounds on waits that would otherwise have none.
#define UART_SWITCH_MAX_RESTARTS 2 // mode byte sent at most 3 times per switch
#define UART_FRAME_REPLY_TIMEOUT_MS 2000 // reply byte after a sent frame
#define UART_FRAME_BYTE_TIMEOUT_MS 500 // silence allowed inside a started frame
#define UART_WRITE_TIMEOUT_MS 1000 // a full output queue that does not drain
#define UART_OPEN_SETTLE_MAX_MS 300 // wait for the manager's first probe at opening

typedef void (*uart_state_cb)(int state);

struct uart_conn;

// Last state reported to the command line; written by the state callback from either
// thread, read by the main thread without a lock.
extern std::atomic<int> g_uart_conn_state;

struct uart_conn *libuart_open(const char *port, uart_state_cb cb);
// The same on a line that is already open and set up: a non-blocking descriptor below
// FD_SETSIZE (a terminal, or any stream socket), closed by libuart_close, or here when the
// connection cannot be made.
struct uart_conn *libuart_open_fd(int fd, uart_state_cb cb);
void libuart_close(struct uart_conn *conn);
int libuart_status(struct uart_conn *conn);

// Payload bytes acknowledged by the device (n on full success), -1 when the link is not
// there or not Connected.
int libuart_send(struct uart_conn *conn, const uint8_t *data, int n);
// Payload bytes received within timeout_ms (never more than n), -1 when the link is not
// there or not Connected. Returns by timeout_ms after the call, plus the write of at most
// one acknowledgement byte, however the device paces or floods the line; at once when
// the line hangs up.
int libuart_recv(struct uart_conn *conn, uint8_t *buf, int n, int timeout_ms);

int libuart_get_baudrate(struct uart_conn *conn);
// Whether this host can program a serial port to the rate.
int libuart_rate_supported(int rate);
// Programs the port with rate and records it; 0 or -1.
int libuart_set_max_baudrate(struct uart_conn *conn, int rate);
// Line-speed detection: finds a rate the device answers at, programs and records it.
int uart_set_default_baudrate(struct uart_conn *conn);

// CRC-16/XMODEM of a frame's payload.
uint16_t libuart_crc16(const uint8_t *data, size_t len);
