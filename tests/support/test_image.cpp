/*
 * Builds repeatable test payloads: pattern mixes each byte's position with a seed, image_component
 * wraps one pattern as an imgpack component, and full_image lists five components of differing
 * sizes.
 */
#include "test_image.h"

namespace testsupport {

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t((i * 131 + seed) ^ (i >> 11));
    return b;
}

imgpack::Component image_component(const std::string &name, const std::string &attr, size_t size, uint8_t seed)
{
    imgpack::Component c;
    c.name = name;
    // "image.target.spl" gives "spl"; a name with no dot gives the whole name, since rfind's npos
    // plus one wraps to 0.
    c.partition = name.substr(name.rfind('.') + 1);
    c.attr = attr;
    c.ram = 0x80000000;
    c.data = pattern(size, seed);
    return c;
}

std::vector<imgpack::Component> full_image()
{
    return {image_component("image.target.spl", "run", 3000, 1), image_component("image.target.env", "", 4096, 2),
            image_component("image.target.os", "", 300000, 3),
            image_component("image.target.rodata", "", 65536 + 7, 4),
            image_component("image.target.data", "", 70000, 5)};
}

} // namespace testsupport
