/*
 * Builds the upgrade protocol's commands and runs them over the packet transport. Every command
 * opens with a 16-byte header holding the magic, protocol and version bytes, the command code, the
 * count of bytes that follow and a sum check. Argument and data packets follow. Most commands then
 * read a 16-byte response header, whose status and length decide whether answer data is read.
 * Private helpers cover the shapes that recur: read exchanges, 32-byte block settings and bare
 * queries answered by one 32-bit value. One file-wide mark gates the component data calls and the
 * result queries; only an accepted component record sets it, and only init and exit clear it.
 */
#include "protocol/qzvupg_cmd.h"

#include "cli/log.h"
#include "transport/le32.h"
#include "image/image_format.h"
#include "transport/upg_trans.h"

#include <string.h>
#include <unistd.h>

// Set once the device accepted a component record; the data phase and the result
// queries make no sense before that.
static int __fwc_meta_sent;

// The two fields of the 16-byte response header that callers use: the status byte at offset 7,
// which must be 0 for success, and the answer length in bytes 8 to 11.
struct upgc_resp {
    uint8_t status;
    uint32_t data_length;
};

void qzvupg_app_proto_init(void)
{
    // Clearing the mark makes the component data calls and result queries return -4 until
    // qzvupg_cmd_set_fwc_meta succeeds again.
    __fwc_meta_sent = 0;
}

void qzvupg_app_proto_exit(void)
{
    __fwc_meta_sent = 0;
}

// Byte layout: 0-3 magic, 4 protocol, 5 version, 6 code, 7 zero, 8-11 the count of following
// bytes, 12-15 the check.
void qzvupg_cmd_build_header(uint8_t header[UPGC_HEADER_SIZE], uint8_t code, uint32_t data_length)
{
    memset(header, 0, UPGC_HEADER_SIZE);
    put_le32(header, UPGC_MAGIC);
    header[4] = 0x01; // protocol
    header[5] = 0x01; // version
    header[6] = code;
    put_le32(header + 8, data_length);
    // The check is the 32-bit sum, wrapping on overflow, of the first three little-endian words.
    // For code 0x02 with 8 following bytes it is 0x43475055 + 0x00020101 + 0x00000008 =
    // 0x4349515E.
    put_le32(header + 12, get_le32(header) + get_le32(header + 4) + get_le32(header + 8));
}

static int send_header(struct upg_device *dev, uint8_t code, uint32_t data_length)
{
    uint8_t header[UPGC_HEADER_SIZE];
    qzvupg_cmd_build_header(header, code, data_length);
    // Returns the transport's count, so callers compare it with UPGC_HEADER_SIZE rather than with
    // 0.
    return qzvupg_trans_send_pkt(dev, header, UPGC_HEADER_SIZE);
}

static int send_u32(struct upg_device *dev, uint32_t value)
{
    uint8_t buf[4];
    put_le32(buf, value);
    return qzvupg_trans_send_pkt(dev, buf, sizeof(buf));
}

// Data goes in packets of exactly the write packet size and one shorter last packet.
// Returns the bytes the device acknowledged.
static uint32_t send_data(struct upg_device *dev, const uint8_t *data, uint32_t n)
{
    // With a 512-byte write packet size and n of 1200, the packets are 512, 512 and 176 bytes.
    uint32_t pkt = qzvupg_get_trans_pkt_wsize();
    uint32_t done = 0;
    while (done < n) {
        int len = (int)(n - done < pkt ? n - done : pkt);
        // A short or failed packet ends the loop. The count then stops at the last whole packet,
        // and callers see the loss by comparing it with n.
        if (qzvupg_trans_send_pkt(dev, data + done, len) != len)
            break;
        done += len;
    }
    return done;
}

// Mirrors send_data with the read packet size. It stops at the first packet that arrives short and
// returns the bytes received so far; n of 0 reads nothing.
static uint32_t recv_data(struct upg_device *dev, uint8_t *buf, uint32_t n)
{
    uint32_t pkt = qzvupg_get_trans_pkt_rsize();
    uint32_t done = 0;
    while (done < n) {
        int len = (int)(n - done < pkt ? n - done : pkt);
        if (qzvupg_trans_recv_pkt(dev, buf + done, len) != len)
            break;
        done += len;
    }
    return done;
}

// Sends the command header; logs under `who` when it did not go out whole.
static int send_command(const char *who, int level, struct upg_device *dev, uint8_t code,
                        uint32_t data_length)
{
    // level lets a caller log a failed header at debug rather than error; qzvupg_cmd_get_hwinfo
    // uses LOG_DEBUG.
    int rc = send_header(dev, code, data_length);
    if (rc != UPGC_HEADER_SIZE) {
        qzvupg_log_msg(level, who, __LINE__, "Send command failed. ret = %d, siz = %d", rc,
                       UPGC_HEADER_SIZE);
        return -1;
    }
    return 0;
}

// Returns the transport result: UPGC_RESP_SIZE when a header arrived.
static int recv_resp(struct upg_device *dev, struct upgc_resp *resp)
{
    // resp is written only when all 16 bytes came, so callers must check the result before reading
    // it.
    uint8_t buf[UPGC_RESP_SIZE];
    int rc = qzvupg_trans_recv_pkt(dev, buf, UPGC_RESP_SIZE);
    if (rc == UPGC_RESP_SIZE) {
        resp->status = buf[7];
        resp->data_length = get_le32(buf + 8);
    }
    return rc;
}

// Receives the response header; logs under `who` when none came.
static int recv_response(const char *who, struct upg_device *dev, struct upgc_resp *resp)
{
    int rc = recv_resp(dev, resp);
    if (rc != UPGC_RESP_SIZE) {
        qlog_as(who, LOG_ERROR, "Read RESP failed. ret = %d, siz = %d", rc, UPGC_RESP_SIZE);
        return -1;
    }
    return 0;
}

static int recv_u32(struct upg_device *dev, uint32_t *value)
{
    uint8_t buf[4];
    int rc = qzvupg_trans_recv_pkt(dev, buf, sizeof(buf));
    if (rc == (int)sizeof(buf))
        *value = get_le32(buf);
    return rc;
}

// Sends a header with no data. The response must carry status 0 and exactly HWINFO_SIZE bytes,
// which are then read as a single packet rather than through recv_data; hwinfo must hold 108
// bytes.
int qzvupg_cmd_get_hwinfo(struct upg_device *dev, uint8_t hwinfo[HWINFO_SIZE])
{
    struct upgc_resp resp;
    int rc;

    if (!dev || !hwinfo)
        return -3;
    if (send_command(__func__, LOG_DEBUG, dev, QZVUPG_CMD_GET_HWINFO, 0) != 0)
        return -1;
    if (recv_response(__func__, dev, &resp) != 0)
        return -1;
    if (resp.status != 0 || resp.data_length != HWINFO_SIZE) {
        qlog(LOG_ERROR, "RESP data is size is not correct.");
        return -1;
    }
    rc = qzvupg_trans_recv_pkt(dev, hwinfo, HWINFO_SIZE);
    if (rc != HWINFO_SIZE) {
        qlog(LOG_ERROR, "Read data failed. ret = %d, siz = %d", rc, HWINFO_SIZE);
        return -1;
    }
    return 0;
}

// The header's count covers the 8 argument bytes plus the data, so writing 1000 bytes announces
// 1008. Address and length go as one 8-byte packet, the data goes in write-size packets, and one
// response after all of it confirms the write. Returns n on success.
int qzvupg_cmd_write(struct upg_device *dev, uint32_t addr, const uint8_t *data, uint32_t n)
{
    struct upgc_resp resp;
    uint8_t args[8];
    int rc;

    if (!dev || !data)
        return -3;
    if (send_command(__func__, LOG_ERROR, dev, QZVUPG_CMD_WRITE, 8 + n) != 0)
        return -1;
    put_le32(args, addr);
    put_le32(args + 4, n);
    rc = qzvupg_trans_send_pkt(dev, args, sizeof(args));
    if (rc != (int)sizeof(args)) {
        qlog(LOG_ERROR, "Send ARGS failed. ret = %d, siz = %d", rc, (int)sizeof(args));
        return -1;
    }
    uint32_t sent = send_data(dev, data, n);
    if (sent != n) {
        qlog(LOG_ERROR, "Send out data length is not expected. ret = %d", (int)sent);
        return -1;
    }
    if (recv_response(__func__, dev, &resp) != 0)
        return -1;
    if (resp.status != 0) {
        qlog(LOG_ERROR, "RESP status is not ok");
        return -1;
    }
    return (int)n;
}

// Read and log data share one exchange: arguments, a header announcing n bytes, the bytes.
static int read_exchange(const char *who, struct upg_device *dev, uint8_t code,
                         const uint8_t *args, int args_len, uint8_t *buf, uint32_t n)
{
    // Unlike a write, the header counts only the argument bytes. The data comes back after a
    // response with status 0 and a length equal to n, and is then read in read-size packets.
    // Returns n on success.
    struct upgc_resp resp;
    if (send_command(who, LOG_ERROR, dev, code, args_len) != 0)
        return -1;
    if (qzvupg_trans_send_pkt(dev, args, args_len) != args_len) {
        qlog_as(who, LOG_ERROR, "Send args failed.");
        return -1;
    }
    if (recv_response(who, dev, &resp) != 0)
        return -1;
    if (resp.status != 0) {
        qlog_as(who, LOG_ERROR, "RESP status is not ok.");
        return -1;
    }
    // Any other length is refused before a single answer byte is read, so buf is never written
    // past n bytes.
    if (resp.data_length != n) {
        qlog_as(who, LOG_ERROR, "RESP data length is not matched.");
        return -1;
    }
    uint32_t got = recv_data(dev, buf, n);
    if (got != n) {
        qlog_as(who, LOG_ERROR, "Recv data length is not expected. ret = %d", (int)got);
        return -1;
    }
    return (int)n;
}

int qzvupg_cmd_read(struct upg_device *dev, uint32_t addr, uint8_t *buf, uint32_t n)
{
    uint8_t args[8];

    if (!dev || !buf)
        return -3;
    put_le32(args, addr);
    put_le32(args + 4, n);
    return read_exchange(__func__, dev, QZVUPG_CMD_READ, args, sizeof(args), buf, n);
}

int qzvupg_cmd_get_log_data(struct upg_device *dev, uint8_t *buf, uint32_t n)
{
    uint8_t args[4];

    if (!dev || !buf)
        return -3;
    put_le32(args, n);
    return read_exchange(__func__, dev, QZVUPG_CMD_GET_LOG_DATA, args, sizeof(args), buf, n);
}

// Reads the response without logging: 0 only for a whole header with status 0, -1 for a short read
// or any other status.
static int expect_ok_resp(struct upg_device *dev)
{
    struct upgc_resp resp;
    return recv_resp(dev, &resp) == UPGC_RESP_SIZE && resp.status == 0 ? 0 : -1;
}

// A header announcing 4 bytes, then the address as one 32-bit packet; unlike most commands,
// failures here are not logged.
int qzvupg_cmd_exec(struct upg_device *dev, uint32_t addr)
{
    if (!dev)
        return -3;
    if (send_header(dev, QZVUPG_CMD_EXEC, 4) != UPGC_HEADER_SIZE || send_u32(dev, addr) != 4)
        return -1;
    return expect_ok_resp(dev);
}

// The text travels as one packet after its 32-bit length, so the header announces n + 4. With
// with_status at 0, the call returns once the text is out and reads no response.
int qzvupg_cmd_run_shell_str_ext(struct upg_device *dev, const char *text, uint32_t n,
                                 int with_status)
{
    if (!dev || !text)
        return -3;
    // Text longer than one write packet is refused with -1 before anything is sent.
    if (n > (uint32_t)qzvupg_get_trans_pkt_wsize())
        return -1;
    if (send_header(dev, QZVUPG_CMD_RUN_SHELL, n + 4) != UPGC_HEADER_SIZE ||
        send_u32(dev, n) != 4 ||
        qzvupg_trans_send_pkt(dev, (const uint8_t *)text, n) != (int)n)
        return -1;
    return with_status ? expect_ok_resp(dev) : 0;
}

int qzvupg_cmd_run_shell_str(struct upg_device *dev, const char *text, uint32_t n)
{
    return qzvupg_cmd_run_shell_str_ext(dev, text, n, 1);
}

// Configuration and end share one exchange: the block length, then the 32-byte block.
static int send_cfg_block(const char *who, struct upg_device *dev, uint8_t code,
                          const uint8_t block[UPG_CFG_BLOCK_SIZE])
{
    // Both block commands announce 4 + 32 = 36 bytes: the length word 32, then the block as one
    // packet, then a response that must carry status 0.
    struct upgc_resp resp;

    if (!dev || !block)
        return -3;
    if (send_command(who, LOG_ERROR, dev, code, 4 + UPG_CFG_BLOCK_SIZE) != 0)
        return -1;
    if (send_u32(dev, UPG_CFG_BLOCK_SIZE) != 4) {
        qlog_as(who, LOG_ERROR, "Send args failed.");
        return -1;
    }
    if (qzvupg_trans_send_pkt(dev, block, UPG_CFG_BLOCK_SIZE) != UPG_CFG_BLOCK_SIZE) {
        qlog_as(who, LOG_ERROR, "Send data failed.");
        return -1;
    }
    if (recv_response(who, dev, &resp) != 0)
        return -1;
    if (resp.status != 0) {
        qlog_as(who, LOG_ERROR, "RESP status is not ok.");
        return -1;
    }
    return 0;
}

int qzvupg_cmd_set_upg_cfg(struct upg_device *dev, const uint8_t cfg[UPG_CFG_BLOCK_SIZE])
{
    return send_cfg_block(__func__, dev, QZVUPG_CMD_SET_UPG_CFG, cfg);
}

int qzvupg_cmd_set_upg_end(struct upg_device *dev, const uint8_t end[UPG_CFG_BLOCK_SIZE])
{
    return send_cfg_block(__func__, dev, QZVUPG_CMD_SET_UPG_END, end);
}

// Log size and block size: a bare header answered by one 32-bit number.
static int query_u32(const char *who, const char *what_failed, struct upg_device *dev,
                     uint8_t code)
{
    // Sends a header with no data and expects a response with status 0 and length 4, then one
    // 32-bit packet. That value itself is the return.
    struct upgc_resp resp;
    uint32_t value;

    if (!dev)
        return -3;
    if (send_command(who, LOG_ERROR, dev, code, 0) != 0)
        return -1;
    if (recv_response(who, dev, &resp) != 0)
        return -1;
    if (resp.status != 0 || resp.data_length != 4) {
        qlog_as(who, LOG_ERROR, "RESP datga length is not expected. ret = %d",
                UPGC_RESP_SIZE);
        return -1;
    }
    if (recv_u32(dev, &value) != 4) {
        qlog_as(who, LOG_ERROR, "%s", what_failed);
        return -1;
    }
    return (int)value;
}

int qzvupg_cmd_get_log_size(struct upg_device *dev)
{
    return query_u32(__func__, "Read log size failed.", dev, QZVUPG_CMD_GET_LOG_SIZE);
}

int qzvupg_cmd_get_block_size(struct upg_device *dev)
{
    return query_u32(__func__, "Read block size failed.", dev, QZVUPG_CMD_GET_BLOCK_SIZE);
}

// The 512-byte record goes as one packet. Only a status-0 answer sets the mark, which then stays
// set for later components until init or exit clears it.
int qzvupg_cmd_set_fwc_meta(struct upg_device *dev, const uint8_t *meta)
{
    struct upgc_resp resp;

    if (!dev || !meta)
        return -3;
    if (send_command(__func__, LOG_ERROR, dev, QZVUPG_CMD_SET_FWC_META, FWC_META_SIZE) != 0)
        return -1;
    if (qzvupg_trans_send_pkt(dev, meta, FWC_META_SIZE) != FWC_META_SIZE) {
        qlog(LOG_ERROR, "Send data failed.");
        return -1;
    }
    if (recv_response(__func__, dev, &resp) != 0)
        return -1;
    if (resp.status != 0) {
        qlog(LOG_ERROR, "RESP status is not ok.");
        return -1;
    }
    __fwc_meta_sent = 1;
    return 0;
}

// Sends only the header announcing total and reads no response. The bytes follow through
// qzvupg_cmd_send_fwc_data_update, and qzvupg_cmd_send_fwc_data_final reads the answer.
int qzvupg_cmd_send_fwc_data_start(struct upg_device *dev, uint32_t total)
{
    qlog(LOG_DEBUG, "%s, total length 0x%x", __func__, total);
    if (!dev)
        return -3;
    if (!__fwc_meta_sent)
        return -4;
    if (send_command(__func__, LOG_ERROR, dev, QZVUPG_CMD_FWC_DATA_START, total) != 0)
        return -1;
    return 0;
}

// Sends bare data packets, with no header and no response, so it can be called many times between
// start and final. Returns n when every packet went out whole.
int qzvupg_cmd_send_fwc_data_update(struct upg_device *dev, const uint8_t *data, uint32_t n)
{
    qlog(LOG_DEBUG, "%s, data length 0x%x", __func__, n);
    if (!dev || !data)
        return -3;
    if (!__fwc_meta_sent)
        return -4;
    uint32_t sent = send_data(dev, data, n);
    if (sent != n) {
        qlog(LOG_ERROR, "Send out data length is not expected. ret = %d", (int)sent);
        return -1;
    }
    return (int)n;
}

// Reads the single response that closes the data phase; a missing response is logged only at info
// level and gives -1.
int qzvupg_cmd_send_fwc_data_final(struct upg_device *dev)
{
    struct upgc_resp resp;

    qlog(LOG_DEBUG, "%s", __func__);
    if (!dev) {
        qlog(LOG_ERROR, "Invalid handle.");
        return -3;
    }
    if (!__fwc_meta_sent) {
        qlog(LOG_ERROR, "FWC Meta is not sent.");
        return -4;
    }
    if (recv_resp(dev, &resp) != UPGC_RESP_SIZE) {
        qlog(LOG_INFO, "no resp");
        return -1;
    }
    if (resp.status != 0) {
        qlog(LOG_ERROR, "Recv resp status is not ok.");
        return -1;
    }
    return 0;
}

// Check value, burn result and run result: a bare header answered by one 32-bit value.
static int query_fwc_value(const char *who, const char *what, struct upg_device *dev,
                           uint8_t code, uint32_t *value)
{
    // value is zeroed once the arguments pass, and recv_u32 writes it only after four whole bytes,
    // so every later failure leaves 0 in it.
    struct upgc_resp resp;
    int rc;

    qlog_as(who, LOG_DEBUG, "%s", who);
    if (!dev || !value) {
        qlog_as(who, LOG_ERROR, "Invalid parameter.");
        return -3;
    }
    *value = 0;
    if (!__fwc_meta_sent) {
        qlog_as(who, LOG_ERROR, "FWC Meta is not sent.");
        return -4;
    }
    rc = send_header(dev, code, 0);
    if (rc != UPGC_HEADER_SIZE) {
        qlog_as(who, LOG_ERROR, "Send command failed. ret = %d", rc);
        qlog_as(who, LOG_ERROR, "Send command failed. ret = %d, siz = %d", rc, UPGC_HEADER_SIZE);
        return -1;
    }
    rc = recv_resp(dev, &resp);
    if (rc != UPGC_RESP_SIZE) {
        qlog_as(who, LOG_ERROR, "Recv resp failed, expect %d, got %d", UPGC_RESP_SIZE, rc);
        return -1;
    }
    if (resp.data_length != 4) {
        qlog_as(who, LOG_ERROR, "RESP data length is not 4, got %d", (int)resp.data_length);
        return -1;
    }
    rc = recv_u32(dev, value);
    if (rc != 4) {
        qlog_as(who, LOG_ERROR, "Recv %s failed, expect 4, got %d", what, rc);
        return -1;
    }
    return 0;
}

int qzvupg_cmd_get_fwc_crc(struct upg_device *dev, uint32_t *crc)
{
    return query_fwc_value(__func__, "CRC", dev,
                           QZVUPG_CMD_GET_FWC_CRC, crc);
}

int qzvupg_cmd_get_fwc_burn_result(struct upg_device *dev, uint32_t *result)
{
    return query_fwc_value(__func__, "Result", dev,
                           QZVUPG_CMD_GET_FWC_BURN_RESULT, result);
}

int qzvupg_cmd_get_fwc_run_result(struct upg_device *dev, uint32_t *result)
{
    return query_fwc_value(__func__, "Result", dev,
                           QZVUPG_CMD_GET_FWC_RUN_RESULT, result);
}

// Only the device is told the new rate and must answer with status 0; the host port's speed is
// left unchanged here.
int qzvupg_cmd_set_uart_args(struct upg_device *dev, uint32_t baudrate)
{
    struct upgc_resp resp;

    if (!dev)
        return -3;
    if (send_command(__func__, LOG_ERROR, dev, QZVUPG_CMD_SET_UART_ARGS, 4) != 0)
        return -1;
    if (send_u32(dev, baudrate) != 4) {
        qlog(LOG_ERROR, "Send data failed.");
        return -1;
    }
    if (recv_response(__func__, dev, &resp) != 0)
        return -1;
    if (resp.status != 0) {
        qlog(LOG_ERROR, "RESP status is not ok.");
        return -1;
    }
    // the device switches its line speed after answering
    sleep(1);
    return 0;
}
