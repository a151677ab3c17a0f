#include "imgpack.h"

#include "image/image_format.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace imgpack {

uint32_t crc32(const uint8_t *data, size_t len, uint32_t crc)
{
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

    crc = ~crc;
    for (size_t i = 0; i < len; i++)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Copies text into a fixed field, keeping room for the terminating zero byte.
static void put_text(char *field, size_t field_len, const std::string &text, const char *what)
{
    if (text.size() >= field_len)
        throw std::invalid_argument(std::string(what) + " \"" + text + "\" is longer than " +
                                    std::to_string(field_len - 1) + " bytes");
    memcpy(field, text.c_str(), text.size() + 1);
}

std::vector<uint8_t> build(const Header &header, const std::vector<Component> &components)
{
    image_header head;
    memset(&head, 0, sizeof(head));
    memcpy(head.magic, IMAGE_MAGIC, sizeof(IMAGE_MAGIC));
    put_text(head.platform, sizeof(head.platform), header.platform, "platform");
    put_text(head.product, sizeof(head.product), header.product, "product");
    put_text(head.version, sizeof(head.version), header.version, "version");
    put_text(head.media_type, sizeof(head.media_type), header.media_type, "media type");
    put_text(head.media_id, sizeof(head.media_id), header.media_id, "media id");

    uint64_t meta_size = uint64_t(components.size()) * FWC_META_SIZE;
    uint64_t data_offset = IMAGE_HEADER_SIZE + meta_size;
    uint64_t file_size = 0;
    for (const Component &c : components)
        file_size += c.data.size();
    if (data_offset + file_size > UINT32_MAX)
        throw std::invalid_argument("image would be larger than 4 GiB");

    head.meta_offset = IMAGE_HEADER_SIZE;
    head.meta_size = uint32_t(meta_size);
    head.file_offset = uint32_t(data_offset);
    head.file_size = uint32_t(file_size);

    std::vector<uint8_t> image(data_offset + file_size);
    memcpy(image.data(), &head, sizeof(head));

    uint64_t offset = data_offset;
    for (size_t i = 0; i < components.size(); i++) {
        const Component &c = components[i];
        fwc_meta meta;
        memset(&meta, 0, sizeof(meta));
        memcpy(meta.magic, "FWC", 4);
        put_text(meta.name, sizeof(meta.name), c.name, "component name");
        put_text(meta.partition, sizeof(meta.partition), c.partition, "partition");
        put_text(meta.attr, sizeof(meta.attr), c.attr, "attribute");
        meta.offset = uint32_t(offset);
        meta.size = uint32_t(c.data.size());
        meta.crc = crc32(c.data.data(), c.data.size());
        meta.ram = c.ram;
        memcpy(image.data() + IMAGE_HEADER_SIZE + i * FWC_META_SIZE, &meta, sizeof(meta));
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
    ok = (fclose(f) == 0) && ok;
    if (!ok)
        *error = "cannot write " + path + ": " + strerror(errno);
    return ok;
}

} // namespace imgpack
