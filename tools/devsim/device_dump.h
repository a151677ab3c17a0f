// Writes what a simulated device received into a folder (replacing what was there), for
// tests and for people:
//   flash/<component>   burned components, exactly as received (size bytes)
//   loaded/<component>  executable components it started
//   shell/<n>           the text of each shell command, raw
//   events.txt          the device log, one event a line
//   summary.txt         "key value" lines: stage, errors, tag_gaps, components, ... plus
//                       whatever the front end adds
#pragma once

#include "upgrade_device.h"

#include <string>
#include <utility>
#include <vector>

namespace devsim {

using DumpLines = std::vector<std::pair<std::string, std::string>>;

bool write_device_dump(const std::string &dir, const UpgradeDevice &device, const DumpLines &extra,
                       std::string *error);

// The pieces of a dump, for front ends that write their own: a folder (it may exist), a
// file with exactly these bytes, "key value" lines, bytes as lowercase hexadecimal.
bool make_dump_dir(const std::string &path, std::string *error);
bool write_dump_file(const std::string &path, const void *data, size_t len, std::string *error);
bool write_dump_lines(const std::string &path, const DumpLines &lines, std::string *error);
std::string dump_hex(const Bytes &bytes);

} // namespace devsim
