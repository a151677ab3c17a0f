/*
 * Reads an image laid out as a fixed header, then a table of fixed-size component records, then
 * the components' bytes at the offsets those records give. image_display_info and image_extract
 * both open the file and read the layout with libqzvimg_read_layout. They walk the records through
 * libqzvimg_get_record and release the table with libqzvimg_free_layout. The first prints every
 * header and record field as one escaped line each; the second copies each component into a file
 * of the current folder named after it.
 */
#include "image/image.h"

#include "cli/log.h"
#include "cli/user_files.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#define COPY_BUF_SIZE 2048

FILE *libqzvimg_open(const char *path, const char *who)
{
    FILE *f = qzvupg_open_file(path);
    if (!f)
        qlog_as(who, LOG_ERROR, "Cannot open file %s", qzvupg_printable(path).c_str());
    return f;
}

// The read position is put back afterwards; a failed ftello gives 0.
uint64_t libqzvimg_file_length(FILE *f)
{
    off_t here = ftello(f);
    fseeko(f, 0, SEEK_END);
    off_t len = ftello(f);
    fseeko(f, here, SEEK_SET);
    return len < 0 ? 0 : (uint64_t)len;
}

int libqzvimg_read_layout(FILE *f, const char *who, int check_length,
                          struct image_layout *layout)
{
    struct image_header *h = &layout->header;

    // Until meta is allocated the layout stays zeroed, so a failure before then leaves nothing to
    // free.
    memset(layout, 0, sizeof(*layout));
    fseeko(f, 0, SEEK_SET);
    if (fread(h, 1, sizeof(*h), f) != sizeof(*h))
        return -1;

    // Only the first IMAGE_MAGIC_CMP_LEN bytes of the magic are compared.
    if (memcmp(h->magic, IMAGE_MAGIC, IMAGE_MAGIC_CMP_LEN)) {
        qlog_as(who, LOG_ERROR, "Error, not supportted image file.");
        return -1;
    }

    if (check_length) {
        // Only display asks for this check. The first size is widened to 64 bits so that the sum
        // is taken in 64 bits.
        uint64_t expected = (uint64_t)h->meta_size + h->file_size + h->ex_size + IMAGE_HEADER_SIZE;
        if (expected != (uint32_t)libqzvimg_file_length(f)) {
            qlog_as(who, LOG_ERROR, "Error, file size is illegal.");
            return -1;
        }
    }

    // The table can be no longer than the file: never allocate for a size it cannot hold.
    if (h->meta_size > libqzvimg_file_length(f) - IMAGE_HEADER_SIZE) {
        qlog_as(who, LOG_ERROR, "Error, read meta data failed.");
        return -1;
    }
    // At least one byte is allocated, so an empty table still gets a pointer and NULL means only a
    // failed allocation.
    layout->meta = (uint8_t *)malloc(h->meta_size ? h->meta_size : 1);
    if (!layout->meta) {
        qlog_as(who, LOG_ERROR, "Error, malloc for meta failed.");
        return -1;
    }
    fseeko(f, IMAGE_HEADER_SIZE, SEEK_SET);
    if (fread(layout->meta, 1, h->meta_size, f) != h->meta_size) {
        qlog_as(who, LOG_ERROR, "Error, read meta data failed.");
        libqzvimg_free_layout(layout);
        return -1;
    }
    // Only whole records count: a table of three records and five spare bytes gives 3.
    layout->count = h->meta_size / FWC_META_SIZE;
    return 0;
}

void libqzvimg_free_layout(struct image_layout *layout)
{
    free(layout->meta);
    layout->meta = NULL;
    layout->count = 0;
}

void libqzvimg_get_record(const struct image_layout *layout, uint32_t i, struct fwc_record *rec)
{
    // i must be below layout->count. name and attr get a terminating zero of their own, so the
    // fields in meta may fill their width entirely.
    memcpy(&rec->meta, layout->meta + (size_t)i * FWC_META_SIZE, FWC_META_SIZE);
    memcpy(rec->name, rec->meta.name, IMAGE_TEXT_LEN);
    rec->name[IMAGE_TEXT_LEN] = '\0';
    memcpy(rec->attr, rec->meta.attr, FWC_ATTR_LEN);
    rec->attr[FWC_ATTR_LEN] = '\0';
}

int check_is_executable_fwc(const char *attr)
{
    // A substring test, so any attribute containing run, Run or RUN counts, for example "autorun".
    return strstr(attr, "run") || strstr(attr, "Run") || strstr(attr, "RUN");
}

// Text fields are printed only up to their field's end, terminated or not, and never as more
// than the one line they stand in.
#define FIELD(f) qzvupg_printable((f), sizeof(f)).c_str()

int image_display_info(const char *path)
{
    struct image_layout layout;
    FILE *f = libqzvimg_open(path, __func__);
    if (!f)
        return -1;
    if (libqzvimg_read_layout(f, __func__, 1, &layout) != 0) {
        fclose(f);
        return -1;
    }

    const struct image_header *h = &layout.header;
    printf("Image header:\n");
    printf("\tmagic      : %s\n", FIELD(h->magic));
    printf("\tplatform   : %s\n", FIELD(h->platform));
    printf("\tproduct    : %s\n", FIELD(h->product));
    printf("\tversion    : %s\n", FIELD(h->version));
    printf("\tmedia type : %s\n", FIELD(h->media_type));
    printf("\tmedia id   : %s\n", FIELD(h->media_id));
    printf("\tmeta offset: 0x%X\n", h->meta_offset);
    printf("\tmeta size  : 0x%X\n", h->meta_size);
    printf("\tfile offset: 0x%X\n", h->file_offset);
    printf("\tfile size  : 0x%X\n", h->file_size);
    printf("\tex flag    : 0x%X\n", h->ex_flag);
    printf("\tex offset  : 0x%X\n", h->ex_offset);
    printf("\tex size    : 0x%X\n", h->ex_size);

    for (uint32_t i = 0; i < layout.count; i++) {
        struct fwc_record rec;
        libqzvimg_get_record(&layout, i, &rec);
        const struct fwc_meta *m = &rec.meta;
        printf("FWC Info %d:\n", (int)i);
        printf("\tmagic      : %s\n", FIELD(m->magic));
        printf("\tname       : %s\n", FIELD(m->name));
        printf("\tpartition  : %s\n", FIELD(m->partition));
        printf("\toffset     : 0x%X\n", m->offset);
        printf("\tsize       : 0x%X\n", m->size);
        printf("\tCRC        : 0x%X\n", m->crc);
        printf("\tRAM        : 0x%X\n", m->ram);
        printf("\tAttributes : %s\n", FIELD(m->attr));
    }
    fflush(stdout);

    libqzvimg_free_layout(&layout);
    fclose(f);
    return 0;
}

// Accepts a name only if it stays in the current folder: non-empty, not . or .., and free of
// either slash, so "../boot" and "a/b" are refused.
int libqzvimg_is_plain_file_name(const char *name)
{
    return name[0] && strcmp(name, ".") && strcmp(name, "..") && !strchr(name, '/') &&
           !strchr(name, '\\');
}

// img_stat is the image's own file, which a component of the same name must not empty.
static int image_dump(FILE *img, const struct stat *img_stat, const struct fwc_record *rec)
{
    uint8_t buf[COPY_BUF_SIZE];
    const char *cause = NULL;
    FILE *out = NULL;

    // Passing the image's own stat makes a component named like the image fail with EEXIST instead
    // of emptying it.
    if (!libqzvimg_is_plain_file_name(rec->name))
        cause = "it names no file of this folder";
    else if (!(out = qzvupg_create_file(rec->name, img_stat)))
        cause = qzvupg_file_error(errno);
    if (cause) {
        qlog(LOG_ERROR, "Error, failed to create file %s: %s", qzvupg_printable(rec->name).c_str(), cause);
        return -1;
    }

    int rc = 0;
    uint32_t left = rec->meta.size;
    fseeko(img, rec->meta.offset, SEEK_SET);
    // Copies in 2048-byte pieces: a 5000-byte component takes 2048, 2048 and 904.
    while (left > 0) {
        size_t want = left < sizeof(buf) ? left : sizeof(buf);
        size_t got = fread(buf, 1, want, img);
        if (got > 0 && fwrite(buf, 1, got, out) != got) {
            qlog(LOG_ERROR, "Error, failed to write file %s", qzvupg_printable(rec->name).c_str());
            rc = -1;
            break;
        }
        left -= got;
        // A short read means the image ended early or the read failed; left is what was still
        // missing.
        if (got != want) {
            qlog(LOG_ERROR, "Error, image ends %u bytes before the end of %s", left,
                 qzvupg_printable(rec->name).c_str());
            rc = -1;
            break;
        }
    }
    // fclose writes out the buffered data, so its failure counts as a write failure, reported only
    // when nothing failed before.
    if (fclose(out) != 0 && rc == 0) {
        qlog(LOG_ERROR, "Error, failed to write file %s", qzvupg_printable(rec->name).c_str());
        rc = -1;
    }
    return rc;
}

int image_extract(const char *path)
{
    struct image_layout layout;
    FILE *f = libqzvimg_open(path, __func__);
    if (!f)
        return -1;
    if (libqzvimg_read_layout(f, __func__, 0, &layout) != 0) {
        fclose(f);
        return -1;
    }

    struct stat img_stat;
    // The image's device and inode are used to refuse a component named like it. Extraction does
    // not start if fstat fails and stops at the first component that fails.
    int rc = fstat(fileno(f), &img_stat);
    for (uint32_t i = 0; i < layout.count && rc == 0; i++) {
        struct fwc_record rec;
        libqzvimg_get_record(&layout, i, &rec);
        printf("  %-30s from 0x%x \tsize %u\n", qzvupg_printable(rec.name).c_str(), rec.meta.offset,
               rec.meta.size);
        fflush(stdout);
        rc = image_dump(f, &img_stat, &rec);
    }

    libqzvimg_free_layout(&layout);
    fclose(f);
    return rc;
}
