/*
 * Builds a packed firmware image in memory and writes it to disk. build() zero-fills a buffer,
 * writes a 2048-byte header and one 512-byte record per component, then appends each component's
 * data in table order. Each record holds that data's offset, size and crc32() check value.
 * write_file() runs build() and turns its std::invalid_argument, or any failure to open, write or
 * close the file, into false plus a message.
 */
#include "imgpack.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace imgpack {

uint32_t crc32(const uint8_t *data, size_t len, uint32_t crc)
{
    // The 256-entry lookup table is filled once, on the first call, by the lambda that initializes
    // the function-local static table_ready.
    static uint32_t table[256];
    static bool table_ready = [] {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        return true;
    }();
    (void)table_ready;

    // Inverting on entry and on exit lets a caller chain pieces: pass the previous result as crc
    // and get the CRC of the joined bytes; with no bytes and crc 0 the result is 0.
    crc = ~crc;
    for (size_t i = 0; i < len; i++)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

namespace {

// The packed image as its description lays it out, written down here on its own rather
// than taken from morvast's reader, so that a layout mistake in one shows against the other.
constexpr size_t kHeaderSize = 2048;
constexpr size_t kRecordSize = 512;
// Six characters plus the implicit terminator make 7 bytes, which passes put_text's check against
// the 8-byte field; the eighth byte stays zero from the buffer's fill.
constexpr char kMagic[] = "QZV.FW"; // followed by a zero byte in its 8-byte field

// Header fields: offset and size.
struct Field {
    size_t offset;
    size_t size;
};
constexpr Field kHeaderMagic{0, 8};
constexpr Field kPlatform{8, 64};
constexpr Field kProduct{72, 64};
constexpr Field kVersion{136, 64};
constexpr Field kMediaType{200, 64};
constexpr Field kMediaId{268, 64};
constexpr size_t kMetaOffsetAt = 332;
constexpr size_t kMetaSizeAt = 336;
constexpr size_t kFileOffsetAt = 340;
constexpr size_t kFileSizeAt = 344;

// Component record fields.
constexpr Field kRecordMagic{0, 8};
constexpr Field kName{8, 64};
constexpr Field kPartition{72, 64};
constexpr size_t kOffsetAt = 136;
constexpr size_t kSizeAt = 140;
constexpr size_t kCrcAt = 144;
constexpr size_t kRamAt = 148;
constexpr Field kAttr{152, 360};

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

// Copies text into a fixed field, keeping room for the terminating zero byte.
void put_text(uint8_t *base, Field field, const std::string &text, const char *what)
{
    // The text must be strictly shorter than the field so the copied terminator fits, so a 64-byte
    // field takes at most 63 bytes; bytes after it stay zero.
    if (text.size() >= field.size)
        throw std::invalid_argument(std::string(what) + " \"" + text + "\" is longer than " +
                                    std::to_string(field.size - 1) + " bytes");
    memcpy(base + field.offset, text.c_str(), text.size() + 1);
}

} // namespace

std::vector<uint8_t> build(const Header &header, const std::vector<Component> &components)
{
    // Sizes are summed in 64 bits so the 4 GiB check below sees the true total before anything is
    // cut to 32 bits; for example, two components give meta_size 1024 and data_offset 3072.
    const uint64_t meta_size = uint64_t(components.size()) * kRecordSize;
    const uint64_t data_offset = kHeaderSize + meta_size;
    uint64_t file_size = 0;
    for (const Component &c : components)
        file_size += c.data.size();
    if (data_offset + file_size > UINT32_MAX)
        throw std::invalid_argument("image would be larger than 4 GiB");

    // The zero fill is the padding for every text field and for the unused header bytes between
    // the fields.
    std::vector<uint8_t> image(data_offset + file_size, 0);
    uint8_t *head = image.data();
    put_text(head, kHeaderMagic, kMagic, "magic");
    put_text(head, kPlatform, header.platform, "platform");
    put_text(head, kProduct, header.product, "product");
    put_text(head, kVersion, header.version, "version");
    put_text(head, kMediaType, header.media_type, "media type");
    put_text(head, kMediaId, header.media_id, "media id");
    put_le32(head + kMetaOffsetAt, uint32_t(kHeaderSize));
    put_le32(head + kMetaSizeAt, uint32_t(meta_size));
    put_le32(head + kFileOffsetAt, uint32_t(data_offset));
    put_le32(head + kFileSizeAt, uint32_t(file_size));

    uint64_t offset = data_offset;
    for (size_t i = 0; i < components.size(); i++) {
        const Component &c = components[i];
        // Record i starts at 2048 + i * 512, so the table ends exactly at data_offset, where the
        // first component's data begins.
        uint8_t *record = image.data() + kHeaderSize + i * kRecordSize;
        put_text(record, kRecordMagic, "FWC", "record magic");
        put_text(record, kName, c.name, "component name");
        put_text(record, kPartition, c.partition, "partition");
        put_text(record, kAttr, c.attr, "attribute");
        put_le32(record + kOffsetAt, uint32_t(offset));
        put_le32(record + kSizeAt, uint32_t(c.data.size()));
        put_le32(record + kCrcAt, crc32(c.data.data(), c.data.size()));
        put_le32(record + kRamAt, c.ram);
        // Empty components get a record with size 0 and CRC 0, and no copy; offset does not move,
        // so the next component shares the same data offset.
        if (!c.data.empty())
            memcpy(image.data() + offset, c.data.data(), c.data.size());
        offset += c.data.size();
    }
    return image;
}

bool write_file(const std::string &path, const Header &header,
                const std::vector<Component> &components, std::string *error)
{
    std::vector<uint8_t> image;
    try {
        image = build(header, components);
    } catch (const std::invalid_argument &e) {
        *error = e.what();
        return false;
    }
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        *error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    bool ok = fwrite(image.data(), 1, image.size(), f) == image.size();
    // fclose runs even when fwrite came up short, and a failing close also fails the write, since
    // buffered bytes may only be flushed there.
    ok = (fclose(f) == 0) && ok;
    if (!ok)
        *error = "cannot write " + path + ": " + strerror(errno);
    return ok;
}

} // namespace imgpack
