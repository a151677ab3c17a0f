// Image components for tests: data that differs from component to component and from byte
// to byte, so that a piece in the wrong place shows.
#pragma once

#include "imgpack.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

std::vector<uint8_t> pattern(size_t n, uint8_t seed);
// A component of size pattern bytes loaded at 0x80000000, its partition the name's last part.
imgpack::Component image_component(const std::string &name, const std::string &attr, size_t size, uint8_t seed);
// spl (executable), env, os, rodata and data: the five parts the GUI follows.
std::vector<imgpack::Component> full_image();

} // namespace testsupport
