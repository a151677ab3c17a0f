#include "upgrade/image_upgrade.h"

#include "cli/log.h"
#include "image/image.h"
#include "protocol/qzvupg_cmd.h"
#include "transport/uart_dev.h"
#include "transport/upg_lib.h"
#include "transport/upg_trans.h"
#include "transport/upg_usb.h"

#include <libusb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#define CHUNK_LIMIT (1024 * 1024)
// Storage blocks are at most a few MiB. A larger claim is a confused device, and every
// component would be padded to that size.
#define FWC_BLOCK_SIZE_MAX (16 * 1024 * 1024)
// A device log is boot text of a few KiB; a larger claim is not a log.
#define DEVICE_LOG_MAX (1024 * 1024)
#define PING_TRIES 10
#define RECONNECT_TRIES 10
#define RECONNECT_PAUSE_SEC 2
#define LINK_WAIT_MS 3000
#define LINK_POLL_MS 1000

static int g_verbose;
static int g_progress;
static int g_show_dev_log;
static uint32_t __max_baudrate = 115200;

static double __total_file_size;
static double __total_burn_size;
// Set once the device was met past its Boot ROM and the link was set up for that stage.
static int __in_uboot;

void libqzvimg_set_verbose(int verbose)
{
    g_verbose = verbose;
}

void libqzvimg_set_progress(int progress)
{
    g_progress = progress;
}

void libqzvimg_set_device_log(int show)
{
    g_show_dev_log = show;
}

void libqzvimg_set_max_baudrate(uint32_t baudrate)
{
    __max_baudrate = baudrate;
}

uint32_t libqzvimg_get_max_baudrate(void)
{
    return __max_baudrate;
}

int libqzvimg_parse_selection(const char *list, struct fwc_selection *sel)
{
    const size_t prefix_len = strlen(FWC_NAME_PREFIX);

    sel->count = 0;
    for (const char *p = list; *p;) {
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len > 0) {
            if (sel->count == FWC_LIST_MAX) {
                qlog(LOG_ERROR, "Error, more than %d components in list.", FWC_LIST_MAX);
                return -1;
            }
            if (prefix_len + len > FWC_NAME_MAX) {
                qlog(LOG_ERROR, "Error, component name %s is too long.", qzvupg_printable(p, len).c_str());
                return -1;
            }
            char *name = sel->names[sel->count++];
            memcpy(name, FWC_NAME_PREFIX, prefix_len);
            memcpy(name + prefix_len, p, len);
            name[prefix_len + len] = '\0';
        }
        p += len + (end ? 1 : 0);
    }
    return 0;
}

int libqzvimg_is_selected(const struct fwc_selection *sel, const char *name)
{
    if (!sel || sel->count == 0 || strncmp(name, "image.target", strlen("image.target")))
        return 1;
    for (int i = 0; i < sel->count; i++)
        if (!strcmp(sel->names[i], name))
            return 1;
    return 0;
}

uint32_t libqzvimg_chunk_size(uint32_t block_size)
{
    if (block_size > CHUNK_LIMIT)
        return block_size;
    return CHUNK_LIMIT - CHUNK_LIMIT % block_size;
}

static double now_seconds(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return tv.tv_sec + tv.tv_usec / 1000000.0;
}

static void print_progress(void)
{
    if (g_progress)
        qlog_line("Progress: %%%.2f", __total_burn_size / __total_file_size * 100.0);
}

static int is_vanished_usb_error(int err)
{
    return err == LIBUSB_ERROR_IO || err == LIBUSB_ERROR_NO_DEVICE || err == LIBUSB_ERROR_PIPE;
}

int __ping_device(struct upg_device *dev)
{
    uint8_t hwinfo[HWINFO_SIZE];
    int link_mode = libqzvupg_get_link_mode(dev);
    int rc = -1;

    if (link_mode == UPG_LINK_UART)
        upg_uart_dev_set_default_baudrate(dev);

    for (int attempt = 1;; attempt++) {
        rc = qzvupg_cmd_get_hwinfo(dev, hwinfo);
        if (rc == 0)
            break;
        if (link_mode == UPG_LINK_UART) {
            qlog(LOG_DEBUG, "The last Uart error: [%d]", rc);
        } else {
            int err = upg_usb_dev_get_last_error(dev);
            qlog(LOG_DEBUG, "The last USB error: [%d] %s", err, libusb_strerror(err));
            if (is_vanished_usb_error(err))
                return err;
            // A device that answers wrongly leaves no USB error; never report that as 0.
            if (err != 0)
                rc = err;
        }
        if (attempt == PING_TRIES)
            return rc;
        sleep(1);
        qlog(LOG_INFO, "Ping device ... %d", attempt);
    }
    qlog(LOG_DEBUG, "Get hwinfo ok");

    int stage = hwinfo[HWINFO_STAGE];
    if (stage != STAGE_BOOT_ROM && !__in_uboot) {
        uint8_t cfg[UPG_CFG_BLOCK_SIZE] = {0};
        rc = qzvupg_cmd_set_upg_cfg(dev, cfg);
        if (rc != 0) {
            qlog(LOG_ERROR, "Set upg cfg failed.\n");
            return rc;
        }
    }

    if (stage == STAGE_BOOT_ROM) {
        qzvupg_set_trans_pkt_size(TRANS_PKT_SIZE_DEFAULT);
        qzvupg_set_transfer_timeout(TRANS_TIMEOUT_SHORT);
        return 0;
    }
    if (link_mode == UPG_LINK_UART && upg_uart_dev_get_baudrate(dev) != (int)__max_baudrate) {
        rc = qzvupg_cmd_set_uart_args(dev, __max_baudrate);
        if (rc != 0) {
            qlog(LOG_ERROR, "Set UART args failed.\n");
            return rc;
        }
        rc = upg_uart_dev_set_baudrate(dev, (int)__max_baudrate);
        if (rc != 0) {
            qlog(LOG_ERROR, "Set max baudrate failed.\n");
            return rc;
        }
    }
    qzvupg_set_trans_pkt_size(TRANS_PKT_SIZE_LARGE);
    qzvupg_set_transfer_timeout(TRANS_TIMEOUT_DEFAULT);
    __in_uboot = 1;
    return 0;
}

void show_device_log(struct upg_device *dev)
{
    int size = qzvupg_cmd_get_log_size(dev);
    if (size <= 0)
        return;
    if (size > DEVICE_LOG_MAX) {
        qlog(LOG_ERROR, "Device log size %d is above %d, not read.\n", size, DEVICE_LOG_MAX);
        return;
    }
    char *text = (char *)calloc(1, (size_t)size + 1);
    if (!text) {
        qlog(LOG_ERROR, "Malloc buffer failed.\n");
        return;
    }
    qzvupg_cmd_get_log_data(dev, (uint8_t *)text, size);
    printf("v_______________________ Device log ___________________________v\n");
    printf("%s", text);
    printf("^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n");
    fflush(stdout);
    free(text);
}

// Messages of a component transfer, whichever step writes them.
#define fwc_log(level, ...) qlog_as("__do_fwc_upgrade", (level), __VA_ARGS__)

// Sends one chunk, or the last piece: len bytes of the image, then zero bytes up to
// padded_len. Whatever the block size, it goes through the buffer in pieces of at most
// buf_size bytes, a multiple of the packet size, so the packets on the wire are those of
// one send of the whole. The line is printed once the first piece is in hand.
static int send_piece(struct upg_device *dev, FILE *img, uint8_t *buf, uint32_t buf_size,
                      uint32_t len, uint32_t padded_len, const char *line)
{
    for (uint32_t done = 0; done < padded_len;) {
        uint32_t n = padded_len - done < buf_size ? padded_len - done : buf_size;
        uint32_t data = done >= len ? 0 : len - done < n ? len - done : n;
        if (fread(buf, 1, data, img) != data) {
            fwc_log(LOG_ERROR, "Error, read fwc data failed.");
            return -1;
        }
        __total_burn_size += data;
        memset(buf + data, 0, n - data);
        if (done == 0)
            qlog_line("%s", line);
        if (qzvupg_cmd_send_fwc_data_update(dev, buf, n) != (int)n) {
            fwc_log(LOG_ERROR, "Error, send fwc data failed.");
            return -1;
        }
        done += n;
    }
    print_progress();
    return 0;
}

// The data phase: whole chunks, then the rest padded to the block size.
static int stream_fwc_data(struct upg_device *dev, FILE *img, const struct fwc_meta *meta,
                           uint32_t block_size)
{
    uint32_t chunk = libqzvimg_chunk_size(block_size);
    uint32_t full_chunks = meta->size / chunk;
    uint32_t rest = meta->size % chunk;
    uint32_t padded_rest = (uint32_t)(((uint64_t)rest + block_size - 1) / block_size * block_size);
    // Never more memory than the padded component needs, and never more than one limit.
    uint64_t padded_total = (uint64_t)full_chunks * chunk + padded_rest;
    uint32_t buf_size = padded_total < CHUNK_LIMIT ? (uint32_t)padded_total : CHUNK_LIMIT;
    char line[64];

    uint8_t *buf = (uint8_t *)malloc(buf_size ? buf_size : 1);
    if (!buf) {
        fwc_log(LOG_ERROR, "Error, malloc failed.");
        return -1;
    }
    fwc_log(LOG_DEBUG, "chunksize %d, blksiz %d", (int)chunk, (int)block_size);

    int rc = -1;
    if (qzvupg_cmd_send_fwc_data_start(dev, meta->size) != 0) {
        fwc_log(LOG_ERROR, "Error, start to send fwc data failed.");
        goto out;
    }
    fseeko(img, meta->offset, SEEK_SET);
    for (uint32_t i = 0; i < full_chunks; i++) {
        if (chunk >= CHUNK_LIMIT)
            snprintf(line, sizeof(line), "Send the %d block, size %dMB", (int)i,
                     (int)(chunk / CHUNK_LIMIT));
        else
            snprintf(line, sizeof(line), "Send the %d block, size %dKB", (int)i, (int)(chunk / 1024));
        if (send_piece(dev, img, buf, buf_size, chunk, chunk, line) != 0)
            goto out;
    }
    if (rest) {
        snprintf(line, sizeof(line), "Send the last %d", (int)padded_rest);
        if (send_piece(dev, img, buf, buf_size, rest, padded_rest, line) != 0)
            goto out;
    }
    rc = 0;
out:
    free(buf);
    return rc;
}

// The device's own verdict on a written component: its check value, burn and run results.
static int check_fwc_results(struct upg_device *dev, const struct fwc_meta *meta)
{
    uint32_t value;

    if (qzvupg_cmd_get_fwc_crc(dev, &value) != 0) {
        fwc_log(LOG_ERROR, "Error, get fwc crc failed. expect 0x%X, got 0x%X", meta->crc, value);
        return -1;
    }
    fwc_log(LOG_DEBUG, "FWC CRC is OK");
    int rc = qzvupg_cmd_get_fwc_burn_result(dev, &value);
    if (rc != 0 || value != 0) {
        fwc_log(LOG_ERROR, "Error, FWC burn result %d failed. return %d", (int)value, rc);
        return -1;
    }
    fwc_log(LOG_DEBUG, "FWC burn result is OK");
    rc = qzvupg_cmd_get_fwc_run_result(dev, &value);
    if (rc != 0 || value != 0) {
        fwc_log(LOG_ERROR, "Error, FWC run result %d failed, return %d", (int)value, rc);
        return -1;
    }
    fwc_log(LOG_DEBUG, "FWC run result is OK");
    return 0;
}

// Sends one component. 0 when the transfer succeeded; *fwc_result tells the end
// command whether every answer was good (0) or the component started new code (-1).
// *started is set when the transfer failed because the device left to run the component.
static int __do_fwc_upgrade(struct upg_device *dev, FILE *img, const struct fwc_record *rec,
                            int *fwc_result, int *started)
{
    const struct fwc_meta *meta = &rec->meta;

    *fwc_result = -1;
    *started = 0;
    int rc = qzvupg_cmd_set_fwc_meta(dev, (const uint8_t *)meta);
    if (rc != 0) {
        qlog(LOG_ERROR, "Error, send fwc meta failed.");
        return rc;
    }
    int block_size = qzvupg_cmd_get_block_size(dev);
    if (block_size <= 0) {
        qlog(LOG_ERROR, "Error, get block size failed.");
        return -1;
    }
    if (block_size > FWC_BLOCK_SIZE_MAX) {
        qlog(LOG_ERROR, "Error, block size %d is above %d.", block_size, FWC_BLOCK_SIZE_MAX);
        return -1;
    }
    if (stream_fwc_data(dev, img, meta, (uint32_t)block_size) != 0)
        return -1;

    rc = qzvupg_cmd_send_fwc_data_final(dev);
    if (check_is_executable_fwc(rec->attr)) {
        if (rc != 0) {
            // the device jumped into the new code before it could answer
            qlog(LOG_INFO, "Switching to new stage, please ignore the log message.");
            *started = 1;
            return -1;
        }
        return 0;
    }
    if (rc != 0) {
        qlog(LOG_ERROR, "Send fwc final data failed. ret %d", rc);
        return -1;
    }
    if (check_fwc_results(dev, meta) != 0)
        return -1;
    *fwc_result = 0;
    return 0;
}

// Only the serial link reports a connection state that can come back: 0 once it is
// connected, -1 when it is not within timeout_ms.
static int __wait_uart_device_connect(struct upg_device *dev, int timeout_ms)
{
    for (int waited = 0, count = 0;; waited += LINK_POLL_MS) {
        if (upg_uart_dev_status(dev) == UART_STATE_CONNECTED)
            return 0;
        if (waited >= timeout_ms)
            return -1;
        qlog(LOG_DEBUG, "Waiting... %d\n", ++count);
        usleep(LINK_POLL_MS * 1000);
    }
}

// The link's own last error: the libusb result, or the serial step that failed.
static int link_last_error(struct upg_device *dev, int link_mode)
{
    return link_mode == UPG_LINK_UART ? upg_uart_dev_get_last_error(dev)
                                      : upg_usb_dev_get_last_error(dev);
}

struct upgrade_run {
    struct upg_device *dev;         // the device talked to now
    struct upg_device *reconnected; // opened here after the device re-enumerated
    int link_mode;
    uint64_t byte_total;            // bytes of the components handled
};

// The USB device dropped off the bus (typically an executable component started the
// next boot stage): find it again at the same bus and port path.
static int reconnect_usb(struct upgrade_run *run)
{
    uint8_t busnum;
    uint8_t ports[UPG_PORT_PATH_LEN];
    uint8_t hwinfo[HWINFO_SIZE];
    struct upg_device *found = NULL;

    int rc = upg_usb_dev_get_number(run->dev, &busnum, ports);
    if (rc != 0)
        return rc;
    if (g_verbose) {
        upg_usb_print_bus_port(busnum, ports);
        qlog_line(" maybe was disconnected!");
    }

    for (int attempt = 0; attempt < RECONNECT_TRIES && !found; attempt++) {
        if (attempt > 0)
            sleep(RECONNECT_PAUSE_SEC);
        if (g_verbose) {
            printf("%d. Try to scan ", attempt);
            upg_usb_print_bus_port(busnum, ports);
            qlog_line("...");
        }
        struct upg_device *dev = upg_usb_dev_open(busnum, ports);
        if (dev && qzvupg_cmd_get_hwinfo(dev, hwinfo) == 0)
            found = dev;
        else
            upg_usb_dev_close(dev);
    }
    if (!found) {
        qlog_as("image_do_upgrade_inner", LOG_ERROR, "No device is connected");
        return -1;
    }

    upg_usb_print_bus_port(busnum, ports);
    qlog_line(" connected");
    upg_usb_dev_close(run->reconnected);
    run->reconnected = found;
    run->dev = found;
    if (g_show_dev_log)
        show_device_log(run->dev);
    return 0;
}

// The serial link lost the device: wait until the connection manager sees it again.
static int wait_uart_link_back(struct upgrade_run *run)
{
    if (__wait_uart_device_connect(run->dev, LINK_WAIT_MS) != 0) {
        qlog_as("image_do_upgrade_inner", LOG_ERROR, "No device is connected");
        return -1;
    }
    qlog_line(" connected");
    if (g_show_dev_log)
        show_device_log(run->dev);
    return 0;
}

// After a failed transfer: 0 to go on with the next component, 1 to send the same
// component again, anything else ends the run with that result.
static int recover(struct upgrade_run *run, int resent, int started)
{
    int uart = run->link_mode == UPG_LINK_UART;
    int came_back = 0;

    if (!uart && is_vanished_usb_error(upg_usb_dev_get_last_error(run->dev))) {
        int rc = reconnect_usb(run);
        if (rc != 0)
            return rc;
        came_back = 1;
    } else if (uart && (started || upg_uart_dev_get_last_error(run->dev) == UPG_UART_ERR_CSW)) {
        // The status never came: the device went on into the code it was sent and comes
        // back on the same serial link.
        int rc = wait_uart_link_back(run);
        if (rc != 0)
            return rc;
        came_back = 1;
    }
    // Done only when the component itself sent the device away to run it; one that
    // was cut off on its way never arrived and goes again.
    if (came_back && started)
        return 0;

    if (resent) {
        qlog_as("image_do_upgrade_inner", LOG_ERROR, "Error, fwc upgrade failed., last error %d",
                link_last_error(run->dev, run->link_mode));
        return -1;
    }
    if (!came_back) {
        qlog_as("image_do_upgrade_inner", LOG_INFO, "Try to recovery the connection ...");
        if (__wait_uart_device_connect(run->dev, LINK_WAIT_MS) != 0) {
            qlog_as("image_do_upgrade_inner", LOG_ERROR, "No device is connected");
            return -1;
        }
    }
    int rc = __ping_device(run->dev);
    if (rc != 0) {
        qlog_as("image_do_upgrade_inner", LOG_INFO, "Connection recovery failed ...");
        return rc;
    }
    qlog_as("image_do_upgrade_inner", LOG_INFO, "Resend firmware component.");
    return 1;
}

// The device check before a component. A device that answered for its executable
// component and then left to run it is found again here, just as one that left without
// answering is found again after its transfer.
static int check_device(struct upgrade_run *run, int after_started_component)
{
    int rc = __ping_device(run->dev);
    if (rc != 0 && after_started_component && run->link_mode != UPG_LINK_UART &&
        is_vanished_usb_error(rc)) {
        rc = reconnect_usb(run);
        if (rc == 0)
            rc = __ping_device(run->dev);
    }
    return rc;
}

static int image_do_upgrade_inner(struct upgrade_run *run, FILE *img,
                                  const struct fwc_selection *sel)
{
    struct image_layout layout;
    int last_fwc_result = 0;
    int started_new_code = 0; // the last component handled was executable and was accepted
    int rc = 0;

    if (libqzvimg_read_layout(img, __func__, 1, &layout) != 0)
        return -1;
    __total_file_size = layout.header.file_size;
    __total_burn_size = 0;

    for (uint32_t i = 0; i < layout.count; i++) {
        struct fwc_record rec;
        libqzvimg_get_record(&layout, i, &rec);

        if (check_device(run, started_new_code) != 0) {
            qlog(LOG_ERROR, "Error, device is disconnect");
            rc = -1;
            break;
        }
        started_new_code = 0;
        if (!libqzvimg_is_selected(sel, rec.name))
            continue;

        run->byte_total += rec.meta.size;
        int resent = 0;
        int next;
        do {
            qlog_line("\nUpgrade fwc: %s, size %d ...", qzvupg_printable(rec.name).c_str(), (int)rec.meta.size);
            int started;
            int ret = __do_fwc_upgrade(run->dev, img, &rec, &last_fwc_result, &started);
            if (ret == 0) {
                if (g_show_dev_log)
                    show_device_log(run->dev);
                started_new_code = last_fwc_result != 0;
                next = 0;
                break;
            }
            qlog(LOG_DEBUG, "__do_fwc_upgrade ret %d", ret);
            next = recover(run, resent, started);
            resent = 1;
        } while (next == 1);
        if (next != 0) {
            rc = next;
            break;
        }
    }

    uint8_t end[UPG_CFG_BLOCK_SIZE] = {0};
    end[0] = (rc == 0 && last_fwc_result == 0) ? 1 : 0;
    qzvupg_cmd_set_upg_end(run->dev, end);
    libqzvimg_free_layout(&layout);
    return rc;
}

int image_do_upgrade(struct upg_device *dev, const char *path, const char *fwc_list)
{
    struct fwc_selection sel;
    struct upgrade_run run = {dev, NULL, libqzvupg_get_link_mode(dev), 0};
    double start = 0;
    int rc = -1;

    if (fwc_list && libqzvimg_parse_selection(fwc_list, &sel) != 0)
        goto done;

    {
        FILE *img = libqzvimg_open(path, "image_do_upgrade_inner");
        if (img) {
            qlog_line("\nThe Image file: %s, size %u", qzvupg_printable(path).c_str(),
                      (uint32_t)libqzvimg_file_length(img));
            start = now_seconds();
            rc = image_do_upgrade_inner(&run, img, fwc_list ? &sel : NULL);
            fclose(img);
        }
    }
    if (g_show_dev_log)
        show_device_log(run.dev);
    upg_usb_dev_close(run.reconnected);

done:
    if (rc == 0) {
        double secs = now_seconds() - start;
        double bytes = (double)run.byte_total;
        qlog_line("\nBurn %s successfully!", qzvupg_printable(path).c_str());
        qlog_line("Used time: %.1f sec, Speed: %.2f B/s %.2f KB/s %.2f MB/s", secs, bytes / secs,
                  bytes / 1024 / secs, bytes / 1024 / 1024 / secs);
    } else {
        qlog_as("image_do_upgrade_inner", LOG_ERROR, "Burn %s failed!, ret %d", qzvupg_printable(path).c_str(), rc);
    }
    return rc;
}
