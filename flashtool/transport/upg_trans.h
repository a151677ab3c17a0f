// Packet layer: every packet travels between a 31-byte command wrapper and a 13-byte
// status wrapper, over USB or the serial link.
#pragma once

#include "transport/upg_device.h"

#include <stddef.h>
#include <stdint.h>

#define CBW_SIZE 31
#define CSW_SIZE 13
#define CBW_SIGNATURE 0x43425355u // "USBC"
#define CSW_SIGNATURE 0x53425355u // "USBS"
#define CBW_FLAG_OUT 0x00
#define CBW_FLAG_IN 0x80
#define CBW_CMD_OUT 0x01
#define CBW_CMD_IN 0x02

#define TRANS_PKT_SIZE_DEFAULT 2048
#define TRANS_PKT_SIZE_LARGE 65536
#define TRANS_TIMEOUT_DEFAULT 60000
#define TRANS_TIMEOUT_SHORT 2000

// Length on success, 0 on failure.
int qzvupg_trans_send_pkt(struct upg_device *dev, const uint8_t *data, int len);
int qzvupg_trans_send_pkt_no_csw(struct upg_device *dev, const uint8_t *data, int len);
int qzvupg_trans_recv_pkt(struct upg_device *dev, uint8_t *buf, int len);

void qzvupg_set_trans_pkt_size(int size);
void qzvupg_set_trans_pkt_rsize(int size);
void qzvupg_set_trans_pkt_wsize(int size);
int qzvupg_get_trans_pkt_rsize(void);
int qzvupg_get_trans_pkt_wsize(void);
void qzvupg_set_transfer_timeout(int ms);
int qzvupg_get_transfer_timeout(void);

void qzvupg_trans_reset_pkt_number(void);

// The 31-byte command wrapper for a packet of len bytes in the given direction.
void qzvupg_trans_build_cbw(uint8_t cbw[CBW_SIZE], uint32_t tag, uint32_t len, int to_device);
