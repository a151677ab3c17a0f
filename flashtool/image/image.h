// Reading, showing and extracting packed images.
#pragma once

#include "image/image_format.h"

#include <stdint.h>
#include <stdio.h>

struct image_layout {
    struct image_header header;
    uint8_t *meta;  // the component table, count records of FWC_META_SIZE bytes
    uint32_t count;
};

// Opens an image for reading; logs "Cannot open file %s" under `who` on failure.
FILE *libqzvimg_open(const char *path, const char *who);
// Length of the open file in bytes.
uint64_t libqzvimg_file_length(FILE *f);

// Reads and checks the header and reads the component table; messages go under `who`.
// check_length also requires the file to be exactly as long as the header says.
// 0 on success (free the table with libqzvimg_free_layout), -1 on failure.
int libqzvimg_read_layout(FILE *f, const char *who, int check_length,
                          struct image_layout *layout);
void libqzvimg_free_layout(struct image_layout *layout);

// Record i of the table, copied out so that its text fields are always terminated.
struct fwc_record {
    struct fwc_meta meta;
    char name[IMAGE_TEXT_LEN + 1];
    char attr[FWC_ATTR_LEN + 1];
};
void libqzvimg_get_record(const struct image_layout *layout, uint32_t i, struct fwc_record *rec);

// True when a component name is a file name in the current folder and nothing else.
int libqzvimg_is_plain_file_name(const char *name);

// True when the attribute text contains "run", "Run" or "RUN".
int check_is_executable_fwc(const char *attr);

int image_display_info(const char *path);
int image_extract(const char *path);
