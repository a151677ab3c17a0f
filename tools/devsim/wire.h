// Byte layouts the upgrade device speaks: the command/status wrappers around every packet
// and the command and response headers inside them. All numbers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace devsim {

using Bytes = std::vector<uint8_t>;

inline uint32_t get_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

// Command wrapper (31 bytes) and status wrapper (13 bytes).
constexpr size_t kCbwSize = 31;
constexpr size_t kCswSize = 13;
constexpr uint32_t kCbwSignature = 0x43425355; // "USBC"
constexpr uint32_t kCswSignature = 0x53425355; // "USBS"
constexpr uint8_t kCbwFlagsToDevice = 0x00;
constexpr uint8_t kCbwFlagsFromDevice = 0x80;
constexpr uint8_t kCbwOpToDevice = 0x01;
constexpr uint8_t kCbwOpFromDevice = 0x02;

enum CswStatus : uint8_t {
    kCswPassed = 0,
    kCswFailed = 1,
    kCswPhaseError = 2,
};

// Command header (16 bytes), answered by a response header of the same shape.
constexpr size_t kHeaderSize = 16;
constexpr uint32_t kHeaderMagic = 0x43475055; // "UPGC"
constexpr uint8_t kHeaderProtocol = 0x01;
constexpr uint8_t kHeaderVersion = 0x01;

enum Command : uint8_t {
    kCmdGetHwinfo = 0x00,
    kCmdWriteMemory = 0x02,
    kCmdReadMemory = 0x03,
    kCmdExec = 0x04,
    kCmdShell = 0x05,
    kCmdSetUpgCfg = 0x0A,
    kCmdSetUpgEnd = 0x0B,
    kCmdGetLogSize = 0x0C,
    kCmdGetLogData = 0x0D,
    kCmdSetFwcMeta = 0x10,
    kCmdGetBlockSize = 0x11,
    kCmdFwcDataStart = 0x12,
    kCmdGetFwcCrc = 0x13,
    kCmdGetBurnResult = 0x14,
    kCmdGetRunResult = 0x15,
    kCmdSetUartArgs = 0x19,
};

// Response status values this device uses (0 is success, the host treats the rest alike).
enum ResponseStatus : uint8_t {
    kRespOk = 0,
    kRespFailed = 1,
    kRespRejected = 0xFF, // the command itself was malformed
};

constexpr size_t kHwinfoSize = 108;
constexpr size_t kFwcRecordSize = 512;
constexpr size_t kUpgBlockSize = 32; // configuration and end blocks

// Offsets inside a 512-byte component record.
constexpr size_t kFwcNameOffset = 8;
constexpr size_t kFwcPartitionOffset = 72;
constexpr size_t kFwcTextLen = 64;
constexpr size_t kFwcSizeOffset = 140;
constexpr size_t kFwcCrcOffset = 144;
constexpr size_t kFwcRamOffset = 148;
constexpr size_t kFwcAttrOffset = 152;
constexpr size_t kFwcAttrLen = 360;

inline uint32_t header_checksum(const uint8_t *h)
{
    return get_le32(h) + get_le32(h + 4) + get_le32(h + 8);
}

} // namespace devsim
