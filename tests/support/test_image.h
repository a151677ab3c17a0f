// Component data for packed test images: a known pattern, and the five parts the GUI follows.
#pragma once

#include "imgpack.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// n bytes that differ from position to position and from seed to seed.
std::vector<uint8_t> pattern(size_t n, uint8_t seed);
// A component of pattern data, its partition named after the last part of its name.
imgpack::Component component(const std::string &name, const std::string &attr, size_t size, uint8_t seed);
// spl (executable), env, os, rodata and data.
std::vector<imgpack::Component> full_image();

} // namespace testsupport
