// Writing a packed image into the device, component by component.
#pragma once

#include "transport/upg_device.h"

#include <stdint.h>

#define FWC_LIST_MAX 32
#define FWC_NAME_MAX 63
#define FWC_NAME_PREFIX "image.target."

struct fwc_selection {
    int count;
    char names[FWC_LIST_MAX][FWC_NAME_MAX + 1];
};

// "os,data" -> image.target.os, image.target.data; empty tokens are skipped.
// -1 (with a message) for more than FWC_LIST_MAX names or a name that cannot fit.
int libqzvimg_parse_selection(const char *list, struct fwc_selection *sel);
// Whether a component of this name is written under the selection (NULL: all are).
int libqzvimg_is_selected(const struct fwc_selection *sel, const char *name);

// The piece size for streaming a component to a device with the given block size.
uint32_t libqzvimg_chunk_size(uint32_t block_size);

// 0 on success, else -1 or the error that stopped the device check.
int image_do_upgrade(struct upg_device *dev, const char *path, const char *fwc_list);

int __ping_device(struct upg_device *dev);
void show_device_log(struct upg_device *dev);

void libqzvimg_set_verbose(int verbose);
void libqzvimg_set_progress(int progress);
void libqzvimg_set_device_log(int show);
void libqzvimg_set_max_baudrate(uint32_t baudrate);
uint32_t libqzvimg_get_max_baudrate(void);
