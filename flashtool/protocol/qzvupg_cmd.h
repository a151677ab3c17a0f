// The upgrade protocol: a 16-byte "UPGC" command header, argument and data packets, and
// usually a 16-byte response header with answer data.
// Results: 0 (or a byte count where noted) on success, -1 on any transport or answer
// failure, -3 for a missing device or buffer, -4 before a component record was accepted.
#pragma once

#include "transport/upg_device.h"

#include <stdint.h>

#define UPGC_MAGIC 0x43475055u // "UPGC"
#define UPGC_HEADER_SIZE 16
#define UPGC_RESP_SIZE 16
#define HWINFO_SIZE 108
#define HWINFO_STAGE 40
#define HWINFO_FLAGS 41
#define HWINFO_BOOT_DEV1 42
#define HWINFO_BOOT_DEV2 43
#define UPG_CFG_BLOCK_SIZE 32

#define STAGE_BOOT_ROM 0
#define STAGE_STORAGE_RW 2

enum qzvupg_cmd_code {
    QZVUPG_CMD_GET_HWINFO = 0x00,
    QZVUPG_CMD_WRITE = 0x02,
    QZVUPG_CMD_READ = 0x03,
    QZVUPG_CMD_EXEC = 0x04,
    QZVUPG_CMD_RUN_SHELL = 0x05,
    QZVUPG_CMD_SET_UPG_CFG = 0x0A,
    QZVUPG_CMD_SET_UPG_END = 0x0B,
    QZVUPG_CMD_GET_LOG_SIZE = 0x0C,
    QZVUPG_CMD_GET_LOG_DATA = 0x0D,
    QZVUPG_CMD_SET_FWC_META = 0x10,
    QZVUPG_CMD_GET_BLOCK_SIZE = 0x11,
    QZVUPG_CMD_FWC_DATA_START = 0x12,
    QZVUPG_CMD_GET_FWC_CRC = 0x13,
    QZVUPG_CMD_GET_FWC_BURN_RESULT = 0x14,
    QZVUPG_CMD_GET_FWC_RUN_RESULT = 0x15,
    QZVUPG_CMD_SET_UART_ARGS = 0x19,
};

// Clear the component-record mark (library start and end).
void qzvupg_app_proto_init(void);
void qzvupg_app_proto_exit(void);

// The command header for a command code and the byte count that follows it.
void qzvupg_cmd_build_header(uint8_t header[UPGC_HEADER_SIZE], uint8_t code, uint32_t data_length);

int qzvupg_cmd_get_hwinfo(struct upg_device *dev, uint8_t hwinfo[HWINFO_SIZE]);
int qzvupg_cmd_write(struct upg_device *dev, uint32_t addr, const uint8_t *data, uint32_t n);
int qzvupg_cmd_read(struct upg_device *dev, uint32_t addr, uint8_t *buf, uint32_t n);
int qzvupg_cmd_exec(struct upg_device *dev, uint32_t addr);
int qzvupg_cmd_run_shell_str_ext(struct upg_device *dev, const char *text, uint32_t n,
                                 int with_status);
int qzvupg_cmd_run_shell_str(struct upg_device *dev, const char *text, uint32_t n);
int qzvupg_cmd_set_upg_cfg(struct upg_device *dev, const uint8_t cfg[UPG_CFG_BLOCK_SIZE]);
int qzvupg_cmd_set_upg_end(struct upg_device *dev, const uint8_t end[UPG_CFG_BLOCK_SIZE]);
int qzvupg_cmd_get_log_size(struct upg_device *dev);
int qzvupg_cmd_get_log_data(struct upg_device *dev, uint8_t *buf, uint32_t n);
int qzvupg_cmd_set_fwc_meta(struct upg_device *dev, const uint8_t *meta);
int qzvupg_cmd_get_block_size(struct upg_device *dev);
int qzvupg_cmd_send_fwc_data_start(struct upg_device *dev, uint32_t total);
int qzvupg_cmd_send_fwc_data_update(struct upg_device *dev, const uint8_t *data, uint32_t n);
int qzvupg_cmd_send_fwc_data_final(struct upg_device *dev);
int qzvupg_cmd_get_fwc_crc(struct upg_device *dev, uint32_t *crc);
int qzvupg_cmd_get_fwc_burn_result(struct upg_device *dev, uint32_t *result);
int qzvupg_cmd_get_fwc_run_result(struct upg_device *dev, uint32_t *result);
int qzvupg_cmd_set_uart_args(struct upg_device *dev, uint32_t baudrate);
