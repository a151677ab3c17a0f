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
    c.partition = name.substr(name.rfind('.') + 1);
    c.attr = attr;
    c.ram = 0x80000000;
    c.data = pattern(size, seed);
    return c;
}

} // namespace testsupport
