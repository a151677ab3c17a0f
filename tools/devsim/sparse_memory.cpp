/*
 * Keeps a 32-bit address space as 64 KiB pages in a map keyed by each page's base address,
 * allocating a zeroed page only when a write first touches it. Both write and read walk the range
 * page by page, so one call may span many pages.
 */
#include "sparse_memory.h"

#include <algorithm>
#include <cstring>

namespace devsim {

bool SparseMemory::in_range(uint32_t address, size_t len)
{
    // The sum is taken in 64 bits, so address 0xFFFFFFFF with len 1 ends exactly at 2^32 and
    // passes, while len 2 fails.
    return uint64_t(address) + len <= (uint64_t(1) << 32);
}

bool SparseMemory::write(uint32_t address, const uint8_t *data, size_t len)
{
    if (!in_range(address, len))
        return false;
    uint64_t at = address;
    const uint64_t end = at + len;
    while (at < end) {
        // Example: address 0x1FFF8, len 16 gives base 0x10000, offset 0xFFF8 and n 8, then base
        // 0x20000, offset 0 and n 8.
        const uint32_t base = uint32_t(at - at % kPageSize);
        const size_t offset = size_t(at - base);
        const size_t n = size_t(std::min<uint64_t>(end - at, kPageSize - offset));
        // operator[] inserts a null entry first, so bytes_in_use() already counts this page; the
        // entry is erased again if the limit refuses it.
        auto &page = pages_[base];
        if (!page) {
            if (bytes_in_use() > kLimit) {
                pages_.erase(base);
                // Bytes already copied into earlier pages of this call stay written.
                return false;
            }
            page.reset(new uint8_t[kPageSize]());
        }
        memcpy(page.get() + offset, data, n);
        data += n;
        at += n;
    }
    return true;
}

bool SparseMemory::read(uint32_t address, size_t len, Bytes *out) const
{
    if (!in_range(address, len))
        return false;
    // Zero-filling first makes pages never written read as zero.
    out->assign(len, 0);
    uint64_t at = address;
    const uint64_t end = at + len;
    uint8_t *dst = out->data();
    while (at < end) {
        const uint32_t base = uint32_t(at - at % kPageSize);
        const size_t offset = size_t(at - base);
        const size_t n = size_t(std::min<uint64_t>(end - at, kPageSize - offset));
        auto it = pages_.find(base);
        if (it != pages_.end())
            memcpy(dst, it->second.get() + offset, n);
        dst += n;
        at += n;
    }
    return true;
}

} // namespace devsim
