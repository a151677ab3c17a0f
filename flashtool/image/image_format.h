// On-disk layout of a packed image: a 2048-byte header, a table of 512-byte component
// records right after it, and the components' data wherever the records point.
// All numbers are little-endian; text fields end with a zero byte inside their field.
#pragma once

#include <stdint.h>

#define IMAGE_MAGIC "QZV.FW"
#define IMAGE_MAGIC_CMP_LEN 7 // the magic and its terminating zero byte
#define IMAGE_HEADER_SIZE 2048
#define FWC_META_SIZE 512
#define IMAGE_TEXT_LEN 64
#define FWC_ATTR_LEN 360

#pragma pack(push, 1)
struct image_header {
    char magic[8];
    char platform[IMAGE_TEXT_LEN];
    char product[IMAGE_TEXT_LEN];
    char version[IMAGE_TEXT_LEN];
    char media_type[IMAGE_TEXT_LEN];
    uint8_t reserved0[4];
    char media_id[IMAGE_TEXT_LEN];
    uint32_t meta_offset;
    uint32_t meta_size;
    uint32_t file_offset;
    uint32_t file_size;
    uint32_t ex_flag;
    uint32_t ex_offset;
    uint32_t ex_size;
    uint8_t reserved1[1688];
};

struct fwc_meta {
    char magic[8];
    char name[IMAGE_TEXT_LEN];
    char partition[IMAGE_TEXT_LEN];
    uint32_t offset;
    uint32_t size;
    uint32_t crc;
    uint32_t ram;
    char attr[FWC_ATTR_LEN];
};
#pragma pack(pop)

static_assert(sizeof(struct image_header) == IMAGE_HEADER_SIZE, "image header layout");
static_assert(sizeof(struct fwc_meta) == FWC_META_SIZE, "component record layout");
