/*
 * Implements morvast's command words. Each handler gets the command word in argv[0] and its
 * arguments after it, reads addresses and lengths with morvast_parse_number, and talks to the open
 * device through the qzvupg_cmd_* calls. Bulk reads, writes and dumps move data in PIECE_SIZE
 * pieces through one heap buffer, advancing the device address by each piece. morvast_find_cmd
 * picks a handler by a linear scan of the word table. The listing opens each enumerated USB device
 * in turn, checks its hardware-information record and prints the devices whose record checks out.
 */
#include "cli/commands.h"

#include "cli/log.h"
#include "cli/user_files.h"
#include "protocol/qzvupg_cmd.h"
#include "transport/le32.h"
#include "transport/upg_usb.h"
#include "upgrade/image_upgrade.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

// Bulk transfers are cut into 1 MiB pieces, so 2.5 MiB goes over as 1 MiB, 1 MiB and 0.5 MiB.
#define PIECE_SIZE (1024 * 1024)
#define SHELL_TEXT_MAX 128

// "0x10" and "16" both give 16, while "010" is decimal 10, not octal. strtoul stops at the first
// character that is not a digit, so "12ab" gives 12 and text with no digits gives 0. Values wider
// than 32 bits are cut by the cast.
uint32_t morvast_parse_number(const char *text)
{
    int hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    return (uint32_t)strtoul(text, NULL, hex ? 16 : 10);
}

// Arguments are address, path, then an optional skip and an optional length, both in bytes.
static int __cmd_write(struct upg_device *dev, int argc, char **argv)
{
    if (argc < 3) {
        qlog(LOG_ERROR, "Invalid arguments.\n");
        return -1;
    }
    uint32_t addr = morvast_parse_number(argv[1]);
    const char *path = argv[2];

    FILE *f = qzvupg_open_file(path);
    if (!f) {
        qlog(LOG_ERROR, "Cannot open file %s\n", qzvupg_printable(path).c_str());
        return -1;
    }
    struct stat st;
    // If fstat fails the size counts as 0, so the skip test below refuses the file, just as it
    // refuses an empty file.
    uint64_t file_size = fstat(fileno(f), &st) == 0 ? (uint64_t)st.st_size : 0;
    uint32_t skip = argc > 3 ? morvast_parse_number(argv[3]) : 0;
    if (skip >= file_size) {
        qlog(LOG_ERROR, "Skip too much.\n");
        fclose(f);
        return -1;
    }
    // A given length may run past the end of the file. The loop then stops at the first empty read
    // instead of failing.
    uint64_t left = argc > 4 ? morvast_parse_number(argv[4]) : file_size - skip;

    uint8_t *buf = (uint8_t *)malloc(PIECE_SIZE);
    if (!buf) {
        qlog(LOG_ERROR, "malloc chunk buffer failed.\n");
        fclose(f);
        return -1;
    }

    int rc = 0;
    fseeko(f, skip, SEEK_SET);
    while (left > 0) {
        size_t want = left < PIECE_SIZE ? (size_t)left : PIECE_SIZE;
        size_t got = fread(buf, 1, want, f);
        // A short read is the end of the file only when the file says so.
        if (got < want && ferror(f)) {
            qlog(LOG_ERROR, "Read file %s failed: %s\n", qzvupg_printable(path).c_str(), strerror(errno));
            rc = -1;
            break;
        }
        if (got == 0)
            break;
        // The last piece may be shorter than PIECE_SIZE. The device address moves on by exactly
        // the bytes sent.
        int ret = qzvupg_cmd_write(dev, addr, buf, (uint32_t)got);
        if (ret < 0) {
            qlog(LOG_ERROR, "cmd write failed, return %d\n", ret);
            rc = ret;
            break;
        }
        addr += got;
        left -= got;
    }
    free(buf);
    fclose(f);
    return rc;
}

// Takes exactly an address and a 32-bit value, and sends the value to the device as one four-byte
// word.
static int __cmd_writel(struct upg_device *dev, int argc, char **argv)
{
    uint8_t word[4];

    if (argc != 3) {
        qlog(LOG_ERROR, "Invalid arguments.\n");
        exit(1);
    }
    uint32_t addr = morvast_parse_number(argv[1]);
    uint32_t value = morvast_parse_number(argv[2]);
    put_le32(word, value);
    int ret = qzvupg_cmd_write(dev, addr, word, sizeof(word));
    return ret < 0 ? ret : 0;
}

// Arguments are address, byte count and output path. The output file is created or emptied through
// qzvupg_create_file with no file to protect.
static int __cmd_read(struct upg_device *dev, int argc, char **argv)
{
    if (argc != 4) {
        qlog(LOG_ERROR, "Invalid arguments.\n");
        return -1;
    }
    uint32_t addr = morvast_parse_number(argv[1]);
    uint32_t left = morvast_parse_number(argv[2]);
    const char *path = argv[3];

    FILE *f = qzvupg_create_file(path, NULL);
    if (!f) {
        qlog(LOG_ERROR, "Open file %s failed: %s\n", qzvupg_printable(path).c_str(), qzvupg_file_error(errno));
        return -1;
    }
    uint8_t *buf = (uint8_t *)malloc(PIECE_SIZE);
    if (!buf) {
        qlog(LOG_ERROR, "malloc chunk buffer failed.\n");
        fclose(f);
        return -1;
    }

    int rc = 0;
    while (left > 0) {
        uint32_t piece = left < PIECE_SIZE ? left : PIECE_SIZE;
        int ret = qzvupg_cmd_read(dev, addr, buf, piece);
        // A zero or negative reply ends the transfer and becomes the return code.
        if (ret <= 0) {
            qlog(LOG_ERROR, "Read data from usbupg device failed.\n");
            rc = ret;
            break;
        }
        if (fwrite(buf, 1, piece, f) != piece) {
            qlog(LOG_ERROR, "Write file %s failed: %s\n", qzvupg_printable(path).c_str(), strerror(errno));
            rc = -1;
            break;
        }
        addr += piece;
        left -= piece;
    }
    free(buf);
    // Buffered data may first reach the disk at fclose, so a failed close counts as a write error,
    // but only if nothing failed before it.
    if (fclose(f) != 0 && rc == 0) {
        qlog(LOG_ERROR, "Write file %s failed: %s\n", qzvupg_printable(path).c_str(), strerror(errno));
        rc = -1;
    }
    return rc;
}

// Prints the word as "aaaaaaaa:  vvvvvvvv", both in eight hex digits.
static int __cmd_readl(struct upg_device *dev, int argc, char **argv)
{
    uint8_t word[4];

    if (argc != 2) {
        qlog(LOG_ERROR, "Invalid arguments.\n");
        return -1;
    }
    uint32_t addr = morvast_parse_number(argv[1]);
    if (qzvupg_cmd_read(dev, addr, word, sizeof(word)) != (int)sizeof(word)) {
        qlog(LOG_ERROR, "Read from usbupg device failed\n");
        return -1;
    }
    uint32_t value = get_le32(word);
    printf("%08x:  %08x\n", addr, value);
    fflush(stdout);
    return 0;
}

// Only the first argument is used, as the address to execute; any further words are ignored.
static int __cmd_exec(struct upg_device *dev, int argc, char **argv)
{
    if (argc < 2) {
        qlog(LOG_ERROR, "Invalid arguments.\n");
        return -1;
    }
    return qzvupg_cmd_exec(dev, morvast_parse_number(argv[1]));
}

static int __cmd_hexdump(struct upg_device *dev, int argc, char **argv)
{
    if (argc != 3) {
        qlog(LOG_ERROR, "Invalid arguments.\n");
        return -1;
    }
    uint32_t addr = morvast_parse_number(argv[1]);
    uint32_t len = morvast_parse_number(argv[2]);
    uint8_t *buf = (uint8_t *)malloc(PIECE_SIZE);
    if (!buf) {
        qlog(LOG_ERROR, "malloc chunk buffer failed.\n");
        return -1;
    }

    int rc = 0;
    // The dump position i counts from the start of the whole range, not of the piece, so the
    // 16-byte lines carry on across piece boundaries.
    for (uint32_t done = 0; done < len && rc == 0;) {
        uint32_t piece = len - done < PIECE_SIZE ? len - done : PIECE_SIZE;
        int ret = qzvupg_cmd_read(dev, addr + done, buf, piece);
        if (ret <= 0) {
            qlog(LOG_ERROR, "Read data from usbupg device failed.\n");
            rc = ret;
            break;
        }
        for (uint32_t k = 0; k < piece; k++) {
            uint32_t i = done + k;
            // Each line starts with its address, and an extra space follows every fourth byte, so
            // a line reads as four groups of four.
            if (i % 16 == 0) {
                if (i != 0)
                    printf("\n");
                printf("%08x:  ", addr + i);
            } else if (i % 4 == 0) {
                printf(" ");
            }
            printf("%02x ", buf[k]);
        }
        done += piece;
    }
    // When len is a multiple of 16, one more line shows just the end address. For 32 bytes at
    // 0x1000 the lines start with 00001000, then 00001010, then a bare "00001020:". For len 0,
    // only that bare line appears.
    if (rc == 0) {
        printf("\n");
        if (len % 16 == 0)
            printf("%08x:  \n", addr + len);
    }
    fflush(stdout);
    free(buf);
    return rc;
}

// Joins the words with single spaces into a text that is not NUL-terminated and sends it with its
// length. For example, "ls -l" is sent as "ls -l " with length 6.
static int __cmd_run_shell_cmd(struct upg_device *dev, int argc, char **argv)
{
    char text[SHELL_TEXT_MAX];
    size_t len = 0;

    if (argc < 2) {
        qlog(LOG_ERROR, "Invalid arguments.\n");
        return -1;
    }
    // every word is followed by one space, so the text ends with a space
    for (int i = 1; i < argc; i++) {
        size_t word = strlen(argv[i]);
        // The trailing space counts toward the 128-byte limit, so the joined words can fill at
        // most 127 bytes.
        if (len + word + 1 > sizeof(text)) {
            qlog(LOG_ERROR, "Shell command is longer than %d bytes.\n", SHELL_TEXT_MAX);
            return -1;
        }
        memcpy(text + len, argv[i], word);
        len += word;
        text[len++] = ' ';
    }
    return qzvupg_cmd_run_shell_str(dev, text, (uint32_t)len);
}

static int __cmd_upgrade_image(struct upg_device *dev, int argc, char **argv)
{
    if (argc < 2) {
        qlog(LOG_ERROR, "Invalid arguments.\n");
        return -1;
    }
    // The image path is required. The optional second word is passed through, or NULL when it is
    // absent.
    return image_do_upgrade(dev, argv[1], argc > 2 ? argv[2] : NULL);
}

static const struct morvast_cmd __cmds[] = {
    {"write", __cmd_write},
    {"writel", __cmd_writel},
    {"read", __cmd_read},
    {"readl", __cmd_readl},
    {"exec", __cmd_exec},
    {"hexdump", __cmd_hexdump},
    {"shcmd", __cmd_run_shell_cmd},
    {"image", __cmd_upgrade_image},
};

// Only an exact, case-sensitive match of the whole word selects a handler.
morvast_cmd_handler morvast_find_cmd(const char *word)
{
    for (const struct morvast_cmd &cmd : __cmds)
        if (!strcmp(cmd.word, word))
            return cmd.handler;
    return NULL;
}

int __get_device_info(struct upg_device *dev, uint8_t *hwinfo)
{
    // A record counts as valid only if the query returns 0 and the record's first six bytes are
    // "HWINFO".
    if (qzvupg_cmd_get_hwinfo(dev, hwinfo) != 0 || memcmp(hwinfo, "HWINFO", 6))
        return -1;
    return 0;
}

void morvast_print_hwinfo(const uint8_t *hwinfo)
{
    int stage = hwinfo[HWINFO_STAGE];
    int flags = hwinfo[HWINFO_FLAGS];

    // Any stage other than the boot ROM or storage R/W stage is printed as Bootloader.
    if (stage == STAGE_BOOT_ROM)
        printf("\t- Boot stage: Boot ROM\n");
    else if (stage == STAGE_STORAGE_RW)
        printf("\t- Boot stage: Storage R/W Mode\n");
    else
        printf("\t- Boot stage: Bootloader\n");
    printf("\t- Stage: %d\n", stage);
    printf("\t- Secure boot: %d\n", flags & 1);
    // These print the masked bit as it stands, so a set encrypt flag shows as 2 and a set
    // anti-rollback flag shows as 4.
    printf("\t- Encrypt boot: %d\n", flags & 2);
    printf("\t- Anti-rollback: %d\n", flags & 4);
    printf("\t- Boot device1: %d\n", hwinfo[HWINFO_BOOT_DEV1]);
    printf("\t- Boot device2: %d\n\n", hwinfo[HWINFO_BOOT_DEV2]);
}

void __get_usbupg_device_list(void)
{
    const struct upg_usb_dev_entry *list;
    uint8_t hwinfo[HWINFO_SIZE];

    int count = upg_usb_dev_get_list(&list);
    if (count <= 0) {
        qlog(LOG_ERROR, "No usbupg device is found.\n");
        return;
    }
    // The count includes devices that are skipped below because they fail to open or return no
    // valid record.
    printf("\nThere are %d USB device in list:\n\n", count);
    for (int i = 0; i < count; i++) {
        const struct upg_usb_dev_entry *e = &list[i];
        struct upg_device *dev = upg_usb_dev_open(e->busnum, e->portnum);
        if (!dev)
            continue;
        if (__get_device_info(dev, hwinfo) == 0) {
            upg_usb_print_bus_port(e->busnum, e->portnum);
            printf("\n\t- Device %d, Class %d\n", e->devaddr, e->devclass);
            morvast_print_hwinfo(hwinfo);
        }
        upg_usb_dev_close(dev);
    }
    fflush(stdout);
}
