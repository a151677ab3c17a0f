// Builds packed images from component data: for tests, the demo and the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace imgpack {

struct Header {
    std::string platform;
    std::string product;
    std::string version;
    std::string media_type;
    std::string media_id;
};

struct Component {
    std::string name;      // e.g. "image.target.os"
    std::string partition; // interpreted by the device only
    std::string attr;      // "run" somewhere in it marks an executable component
    uint32_t ram = 0;
    std::vector<uint8_t> data;
};

// CRC-32 (IEEE 802.3, reflected, as zlib computes it): the check value a component record
// carries and the device recomputes over the bytes it received. Pass the previous result
// as `crc` to continue over several pieces.
uint32_t crc32(const uint8_t *data, size_t len, uint32_t crc = 0);

// The whole image: header, component table right after it, then the components' data
// back to back in table order.
std::vector<uint8_t> build(const Header &header, const std::vector<Component> &components);

// Writes build() to path; false with a reason in *error when it cannot.
bool write_file(const std::string &path, const Header &header,
                const std::vector<Component> &components, std::string *error);

} // namespace imgpack
