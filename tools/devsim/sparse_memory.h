// The device's RAM: a 32-bit address space that only costs what was written to it.
// Bytes never written read as zero.
#pragma once

#include "wire.h"

#include <map>
#include <memory>

namespace devsim {

class SparseMemory {
public:
    // Both fail (false) for a range that runs past the end of the 32-bit address space
    // or would grow the written pages beyond the limit.
    bool write(uint32_t address, const uint8_t *data, size_t len);
    bool read(uint32_t address, size_t len, Bytes *out) const;

    size_t bytes_in_use() const { return pages_.size() * kPageSize; }

    static constexpr size_t kPageSize = 64 * 1024;
    static constexpr size_t kLimit = size_t(512) << 20;

private:
    static bool in_range(uint32_t address, size_t len);
    std::map<uint32_t, std::unique_ptr<uint8_t[]>> pages_;
};

} // namespace devsim
