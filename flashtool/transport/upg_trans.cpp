/*
 * Frames every upgrade packet as a command wrapper, then the data, then a status wrapper whose tag
 * must echo the command's, all carried by libusb_bulk_send and libusb_bulk_recv. Sends may skip
 * the status wrapper; receives always read it. The per-direction size limits, the transfer timeout
 * and the tag counter are file-wide state shared by every device, and
 * qzvupg_trans_reset_pkt_number restarts tags at 0. Any failure returns 0, and the link's
 * last_error tells why.
 */
#include "transport/upg_trans.h"

#include "cli/log.h"
#include "transport/upg_usb.h"

#include <string.h>

// Limits checked before any wrapper goes out: a send longer than the write size, or a receive
// longer than the read size, fails at once and uses no tag.
static int __usb_trans_pkt_wsize = TRANS_PKT_SIZE_DEFAULT;
static int __usb_trans_pkt_rsize = TRANS_PKT_SIZE_DEFAULT;
static int transfer_timeout = TRANS_TIMEOUT_DEFAULT;
// Tag of the next packet. Being static it starts at 0, and being unsigned it wraps to 0 after
// 0xFFFFFFFF.
static uint32_t __pkt_number;

void qzvupg_set_trans_pkt_size(int size)
{
    __usb_trans_pkt_wsize = size;
    __usb_trans_pkt_rsize = size;
}

void qzvupg_set_trans_pkt_rsize(int size)
{
    __usb_trans_pkt_rsize = size;
}

void qzvupg_set_trans_pkt_wsize(int size)
{
    __usb_trans_pkt_wsize = size;
}

int qzvupg_get_trans_pkt_rsize(void)
{
    return __usb_trans_pkt_rsize;
}

int qzvupg_get_trans_pkt_wsize(void)
{
    return __usb_trans_pkt_wsize;
}

void qzvupg_set_transfer_timeout(int ms)
{
    transfer_timeout = ms;
}

int qzvupg_get_transfer_timeout(void)
{
    return transfer_timeout;
}

void qzvupg_trans_reset_pkt_number(void)
{
    __pkt_number = 0;
}

static void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = v & 0xFF;
    p[1] = (v >> 8) & 0xFF;
    p[2] = (v >> 16) & 0xFF;
    p[3] = (v >> 24) & 0xFF;
}

static uint32_t get_le32(const uint8_t *p)
{
    // p[3] is widened to uint32_t first, because after plain int promotion a byte of 0x80 or more
    // shifted left by 24 would not fit in an int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24);
}

void qzvupg_trans_build_cbw(uint8_t cbw[CBW_SIZE], uint32_t tag, uint32_t len, int to_device)
{
    // The memset leaves bytes 16 to 30 zero, since only the one command byte at offset 15 is used.
    // Example: tag 5 and len 2048 give bytes 4-7 = 05 00 00 00 and bytes 8-11 = 00 08 00 00.
    memset(cbw, 0, CBW_SIZE);
    put_le32(cbw, CBW_SIGNATURE);
    put_le32(cbw + 4, tag);
    put_le32(cbw + 8, len);
    cbw[12] = to_device ? CBW_FLAG_OUT : CBW_FLAG_IN;
    cbw[13] = 0; // LUN
    cbw[14] = 1; // command block length
    cbw[15] = to_device ? CBW_CMD_OUT : CBW_CMD_IN;
}

static uint32_t next_tag(void)
{
    // Post-increment: the first packet after a reset carries tag 0 and the next one tag 1. Sends
    // and receives share this one counter.
    return __pkt_number++;
}

static int csw_matches(const uint8_t csw[CSW_SIZE], uint32_t tag)
{
    return get_le32(csw) == CSW_SIGNATURE && get_le32(csw + 4) == tag;
}

// Some devices put three zero bytes in front of the status wrapper; the wrapper's
// last three bytes then arrive in a transfer of their own.
static int usb_recv_csw(struct upg_device *dev, uint8_t csw[CSW_SIZE])
{
    // Trace of the shifted case: the 13 bytes read hold three zero bytes and then the first 10
    // wrapper bytes. memmove moves bytes 3-12 down to 0-9, and the extra 3-byte read fills bytes
    // 10-12.
    if (libusb_bulk_recv(dev, csw, CSW_SIZE) != CSW_SIZE)
        return 0;
    if (csw[0] == 0 && csw[1] == 0 && csw[2] == 0 && csw[3] == 0x55) {
        memmove(csw, csw + 3, CSW_SIZE - 3);
        if (libusb_bulk_recv(dev, csw + CSW_SIZE - 3, 3) != 3)
            return 0;
    }
    return CSW_SIZE;
}

static int send_pkt(struct upg_device *dev, const uint8_t *data, int len, int with_csw)
{
    uint8_t cbw[CBW_SIZE];
    uint8_t csw[CSW_SIZE];
    int rc;

    if (!dev)
        return 0;
    if (len > __usb_trans_pkt_wsize) {
        qlog(LOG_ERROR, "Data length is over size.");
        return 0;
    }

    // The tag is taken only after the size check, so a refused packet does not advance the
    // counter.
    uint32_t tag = next_tag();
    qzvupg_trans_build_cbw(cbw, tag, len, 1);

    qlog(LOG_DEBUG, "Send CBW, tag 0x%x", tag);
    rc = libusb_bulk_send(dev, cbw, CBW_SIZE);
    if (rc != CBW_SIZE) {
        qlog(LOG_ERROR, "CBW send error, %d", rc);
        return 0;
    }
    qlog(LOG_DEBUG, "  -> ok");

    qlog(LOG_DEBUG, "Send data, len %d", len);
    rc = libusb_bulk_send(dev, data, len);
    if (rc != len) {
        qlog(LOG_ERROR, "Send data error, %d", rc);
        return 0;
    }
    qlog(LOG_DEBUG, "  -> ok");

    // Without a status read, the packet counts as sent once its data is out; its tag is still used
    // up.
    if (!with_csw)
        return len;

    rc = usb_recv_csw(dev, csw);
    if (rc != CSW_SIZE) {
        qlog(LOG_WARN, "CSW tag 0x%x, size %d", tag, rc);
        return 0;
    }
    qlog(LOG_DEBUG, "Read CSW, tag 0x%x", get_le32(csw + 4));
    // Only the signature and the echoed tag are compared; no other byte of the status wrapper is
    // checked.
    if (!csw_matches(csw, tag)) {
        qlog(LOG_WARN, "CSW is not matched, Sig %#x, Tag got %#x, expect %#x", get_le32(csw),
             get_le32(csw + 4), tag);
        return 0;
    }
    return len;
}

int qzvupg_trans_send_pkt(struct upg_device *dev, const uint8_t *data, int len)
{
    return send_pkt(dev, data, len, 1);
}

int qzvupg_trans_send_pkt_no_csw(struct upg_device *dev, const uint8_t *data, int len)
{
    return send_pkt(dev, data, len, 0);
}

int qzvupg_trans_recv_pkt(struct upg_device *dev, uint8_t *buf, int len)
{
    uint8_t cbw[CBW_SIZE];
    uint8_t csw[CSW_SIZE];
    int rc;

    if (!dev || len > __usb_trans_pkt_rsize)
        return 0;

    uint32_t tag = next_tag();
    qzvupg_trans_build_cbw(cbw, tag, len, 0);

    qlog(LOG_DEBUG, "Send CBW, tag 0x%x", tag);
    rc = libusb_bulk_send(dev, cbw, CBW_SIZE);
    if (rc != CBW_SIZE) {
        qlog(LOG_ERROR, "CBW send error, %d", rc);
        return 0;
    }
    qlog(LOG_DEBUG, "  -> ok");

    qlog(LOG_DEBUG, "Recv data, len %d", len);
    rc = libusb_bulk_recv(dev, buf, len);
    if (rc != len) {
        qlog(LOG_ERROR, "Recv data error, %d", rc);
        return 0;
    }
    qlog(LOG_DEBUG, "  -> ok");

    // Unlike a send, the status here is read as one 13-byte transfer, without the three-byte shift
    // handling of usb_recv_csw.
    rc = libusb_bulk_recv(dev, csw, CSW_SIZE);
    if (rc != CSW_SIZE) {
        qlog(LOG_INFO, "no CSW. (rc = %d)", rc);
        return 0;
    }
    qlog(LOG_DEBUG, "Read CSW, tag 0x%x", get_le32(csw + 4));
    if (csw_matches(csw, tag))
        return len;

    // A device that lost track answers the status request with the data again.
    if (len >= CSW_SIZE && !memcmp(csw, buf, CSW_SIZE)) {
        qlog(LOG_INFO, "Not recv real CSW.");
        dev->last_error = -1;
    }
    return 0;
}
