/*
 * Runs the tool once: registers the log sink, reads the invoking user's rights, parses the options
 * into local flags and this file's device globals, and answers -i, -e and -l at once. Otherwise it
 * hands the chosen settings to the libraries, initialises them with libqzvupg_init and looks up
 * the command word. It then opens either the serial port or the USB device, runs the command's
 * handler on it and closes the device. finish shuts the library down and closes the log file on
 * the way out.
 */
#include "cli/morvast.h"

#include "cli/commands.h"
#include "cli/getopt.h"
#include "cli/log.h"
#include "cli/log_sink.h"
#include "cli/user_files.h"
#include "image/image.h"
#include "protocol/qzvupg_cmd.h"
#include "transport/uart_dev.h"
#include "transport/upg_lib.h"
#include "transport/upg_trans.h"
#include "transport/upg_usb.h"
#include "upgrade/image_upgrade.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define MORVAST_VERSION "V1.4.8"
#define UART_PORT_NAME_MAX 127
// A command waits 49 x 100 ms for the serial link to connect.
#define UART_CONNECT_POLLS 49
#define UART_CONNECT_POLL_MS 100
// -l waits for the device's first answer as long, in finer steps.
#define UART_INFO_POLLS 500
#define UART_INFO_POLL_MS 10

// Without -d these defaults reach upg_usb_dev_open unchanged: bus UPG_BUS_ANY and a port path of
// zeros.
static uint8_t __busnum = UPG_BUS_ANY;
static uint8_t __portnum[UPG_PORT_PATH_LEN];
static char g_uart_port[UART_PORT_NAME_MAX + 1];

// Each long name returns the same character as its short form in the option string given to
// opt_getopt_long; the zero entry ends the table.
static const struct opt_long long_options[] = {
    {"help", opt_no_argument, 'h'},
    {"imagefile", opt_required_argument, 'i'},
    {"extract", opt_required_argument, 'e'},
    {"list", opt_no_argument, 'l'},
    {"dev", opt_required_argument, 'd'},
    {"uart", opt_required_argument, 'u'},
    {"baudrate", opt_required_argument, 'b'},
    {"verbose", opt_no_argument, 'v'},
    {"log", opt_no_argument, 'g'},
    {"progress", opt_no_argument, 'p'},
    {NULL, 0, 0},
};

static void usage(void)
{
    const char *prog = "morvast";

    printf("\nQuenlor Upgrade Command Line Tool\n\n");
    printf("%s, built on %s %s\n\n", MORVAST_VERSION, __DATE__, __TIME__);
    printf("Usage: %s options command arguments...\n", prog);
    printf("  -h, --help                             Show this help.\n"
           "  -i, --imagefile <image file>           Parse a image file\n"
           "  -e, --extract <image file>             Extract firmware components from image file\n"
           "  -l, --list                             List all connected devices.\n"
           "  -d, --dev bus:portnum                  Use specific usb upgrade device\n"
           "  -p, --progress                         Print burn progress\n"
           "  -u, --uart COM<ID>                     Use specific uart upgrade com port\n"
           "  -b, --baudrate <baud rate>             Set the maximum transmission baud rate\n"
           "  -v, --verbose                          Show the verbose log\n"
           "  -g, --log                              Show the device log\n"
           "                                         Default use the first device in the list.\n"
           "  write <address> <file> [skip] [len]    Download file's content to device memory.\n"
           "  read <address> <length> <file>         Read device memory to file in byte.\n"
           "  writel <address> <value>               Write long(32-bit) value to address.\n"
           "  readl <address>                        Read long(32-bit) value at address.\n"
           "  exec <address>                         Execute firmware at address.\n"
           "  hexdump <address> <length>             Hex dump memory area.\n"
           "  shcmd \"u-boot shell string\"          Run U-Boot shell command.\n"
           "  image <file> [fwc list]                Upgrade QZV image file to device.\n");
    printf("                                         e.g.: %s image xx.img\n", prog);
    printf("                                         e.g.: %s image xx.img kernel,rootfs\n", prog);
    printf("  log                                    Show the device log.\n");
    printf("                                         Component name get by command: %s -i <img file>\n",
           prog);
    printf("\nExample:\n");
    printf("  %s -l\n", prog);
    printf("  %s write 0x12345678 fw.bin\n", prog);
    printf("  %s -d 1:1-2-3 write 0x12345678 fw.bin\n\n", prog);
    fflush(stdout);
}

// "-d 1:1-2-3": bus 1, port path 1, 2, 3.
static void __set_usbupg_device(const char *arg)
{
    const char *colon = strchr(arg, ':');
    int count = 0;

    // A path longer than USB allows would silently select another device.
    if (colon) {
        // There is one more number than there are dashes: "1:1-2-3" has two dashes, so count is 3.
        for (const char *p = colon + 1; *p; p++)
            count += *p == '-';
        count++;
    }
    // Without a colon, or with more numbers than __portnum holds, the run ends here.
    if (!colon || count > UPG_PORT_PATH_LEN) {
        qlog(LOG_ERROR, "busnum:portnum format error.\n");
        exit(1);
    }

    // strtoul stops at the colon, so "1:1-2-3" gives bus 1.
    __busnum = (uint8_t)strtoul(arg, NULL, 10);
    memset(__portnum, 0, sizeof(__portnum));
    const char *p = colon + 1;
    for (int i = 0; i < count; i++) {
        // Each strtoul stops at the next dash, and strchr then steps past it, so "1-2-3" fills 1,
        // 2, 3 and leaves the rest of __portnum zero.
        __portnum[i] = (uint8_t)strtoul(p, NULL, 10);
        p = strchr(p, '-');
        if (!p)
            break;
        p++;
    }
}

static void uart_connection_event_cb(int state)
{
    // The UART layer reports each link state here; wait_uart_connected reads the stored value.
    g_uart_conn_state = state;
}

// Polls the link state the callback keeps; 1 once the link is connected.
static int wait_uart_connected(int polls, int poll_ms)
{
    // Returns at once when already connected; otherwise it waits at most polls × poll_ms, 49 × 100
    // ms or 500 × 10 ms, about 5 s.
    for (int i = 0; g_uart_conn_state != UART_STATE_CONNECTED && i < polls; i++)
        usleep((useconds_t)poll_ms * 1000);
    return g_uart_conn_state == UART_STATE_CONNECTED;
}

// -u with -l: the hardware information of the device on the serial port.
static void __get_uartupg_device_info(const char *port)
{
    uint8_t hwinfo[HWINFO_SIZE];
    struct upg_device *dev = upg_uart_dev_open(port, uart_connection_event_cb);

    if (!dev) {
        qlog(LOG_ERROR, "Failed to open upgdevice.\n");
        return;
    }
    if (!wait_uart_connected(UART_INFO_POLLS, UART_INFO_POLL_MS)) {
        qlog(LOG_ERROR, "No uart device connected: g_uart_conn_state = %d.\n",
             g_uart_conn_state.load());
    } else if (__get_device_info(dev, hwinfo) != 0) {
        qlog(LOG_ERROR, "Failed to get hardware info.\n");
    } else {
        printf("\nDevice with port %s:\n", qzvupg_printable(port).c_str());
        morvast_print_hwinfo(hwinfo);
        fflush(stdout);
    }
    // Once opened, the device is closed on every path.
    upg_uart_dev_close(dev);
}

// Shuts the upgrade library down and closes the log file, then passes result on as the exit
// status.
static int finish(int result)
{
    libqzvupg_exit();
    morvast_close_log_file();
    return result;
}

int morvast(int argc, char **argv)
{
    struct opt_state st;
    uint32_t max_baudrate = 115200;
    int want_help = 0, want_list = 0, dev_chosen = 0, uart_chosen = 0, baud_given = 0;
    int verbose = 0, show_dev_log = 0;
    int c;

    // optind starts at 1 here, before the first opt_getopt_long call.
    opt_reset(&st);
    qzvupg_log_hook_register(log_message);
    // Before any file is opened: under sudo every open takes the invoking user's rights.
    if (qzvupg_invoker_init() != 0)
        return 1;

    if (argc == 1) {
        usage();
        return 0;
    }

    // Unknown options and options missing their value come back as '?', which the default case
    // turns into the help text.
    while ((c = opt_getopt_long(argc, argv, "hi:e:lgvpd:u:b:", long_options, NULL, &st)) != -1) {
        switch (c) {
        case 'b':
            // A value above INT32_MAX is refused below before the cast to int could change it.
            max_baudrate = (uint32_t)strtoul(st.optarg, NULL, 10);
            // Checked before anything is sent: the device would be told a speed that
            // this side then cannot follow.
            if (max_baudrate > INT32_MAX || !libuart_rate_supported((int)max_baudrate)) {
                qlog(LOG_ERROR, "Baud rate %s is not supported.\n", qzvupg_printable(st.optarg).c_str());
                return finish(1);
            }
            baud_given = 1;
            break;
        case 'd':
            __set_usbupg_device(st.optarg);
            dev_chosen = 1;
            break;
        case 'u':
            // snprintf cuts a longer port name to 127 characters.
            snprintf(g_uart_port, sizeof(g_uart_port), "%s", st.optarg);
            uart_chosen = 1;
            break;
        case 'l':
            want_list = 1;
            break;
        case 'g':
            show_dev_log = 1;
            break;
        case 'p':
            libqzvimg_set_progress(1);
            break;
        case 'v':
            verbose = 1;
            // The log file opens at once, so it also takes the messages logged while the remaining
            // options are read.
            morvast_open_log_file();
            break;
        case 'i':
            // -i and -e must stand alone: "morvast -i x.img" has argc 3, and anything else is
            // refused.
            if (argc != 3) {
                qlog_as("__cmd_image_info", LOG_ERROR, "Invalid arguments.\n");
                return finish(0);
            }
            printf("Image file: %s\n", qzvupg_printable(st.optarg).c_str());
            image_display_info(st.optarg);
            return finish(0);
        case 'e':
            if (argc != 3) {
                qlog_as("__cmd_image_extract", LOG_ERROR, "Invalid arguments.\n");
                return finish(0);
            }
            printf("Extracting from image file: %s\n", qzvupg_printable(st.optarg).c_str());
            // A script must not take a half-done extraction for a finished one.
            return finish(image_extract(st.optarg) == 0 ? 0 : 1);
        default:
            want_help = 1;
            break;
        }
    }

    // "morvast ?", a lone argument beginning with '?', shows the help too.
    if (argc == 2 && argv[1][0] == '?') {
        usage();
        return finish(0);
    }
    libqzvimg_set_max_baudrate(max_baudrate);
    // -d picks a USB device while -u and -b concern the serial link, so they cannot be combined.
    if (dev_chosen && (uart_chosen || baud_given)) {
        qlog(LOG_ERROR, "Wrong options combination.\n");
        usage();
        return finish(0);
    }
    if (want_help) {
        usage();
        return finish(0);
    }
    if (verbose) {
        libqzvupg_set_verbose(1);
        libqzvimg_set_verbose(1);
    }
    if (show_dev_log)
        libqzvimg_set_device_log(1);

    // Serial transfers use the default packet size and the short timeout, both set before
    // libqzvupg_init.
    if (uart_chosen) {
        qzvupg_set_trans_pkt_size(TRANS_PKT_SIZE_DEFAULT);
        qzvupg_set_transfer_timeout(TRANS_TIMEOUT_SHORT);
    }
    libqzvupg_init();
    if (want_list) {
        if (uart_chosen)
            __get_uartupg_device_info(g_uart_port);
        else
            __get_usbupg_device_list();
        return finish(0);
    }

    // Options only and no command word: nothing else to do.
    if (st.optind >= argc)
        return 0;

    // With the options moved to the front, optind indexes the command word, which the handler gets
    // as its argv[0]. For "morvast -d 1:1 write 0x10 fw.bin", argc is 6 and optind 3, so the
    // handler sees write, 0x10 and fw.bin with a count of 3.
    const char *word = argv[st.optind];
    morvast_cmd_handler handler = morvast_find_cmd(word);
    if (!handler) {
        printf("\nCommand '%s' not found!\n\n", qzvupg_printable(word).c_str());
        fflush(stdout);
        return finish(-1);
    }

    if (uart_chosen) {
        struct upg_device *dev = upg_uart_dev_open(g_uart_port, uart_connection_event_cb);
        if (!dev) {
            qlog(LOG_ERROR, "Open upg device failed, h = 0x%x\n", 0);
            return finish(0);
        }
        // The link gets up to 49 × 100 ms to connect before the command is given up.
        if (!wait_uart_connected(UART_CONNECT_POLLS, UART_CONNECT_POLL_MS)) {
            qlog(LOG_ERROR, "No uart device connected: g_uart_conn_state = %d.\n",
                 g_uart_conn_state.load());
            upg_uart_dev_close(dev);
            return finish(0);
        }
        // The command's own result becomes the exit status.
        int result = handler(dev, argc - st.optind, argv + st.optind);
        upg_uart_dev_close(dev);
        return finish(result);
    }

    // Without -u, the command runs on the USB device picked by -d or by the defaults.
    struct upg_device *dev = upg_usb_dev_open(__busnum, __portnum);
    if (!dev) {
        qlog(LOG_ERROR, "Open upg device failed.\n");
        exit(1);
    }
    int result = handler(dev, argc - st.optind, argv + st.optind);
    upg_usb_dev_close(dev);
    return finish(result);
}
