// Reading the summary.txt of a simulated device's dump ("key value" lines).
#pragma once

#include <map>
#include <string>

namespace testsupport {

using Summary = std::multimap<std::string, std::string>;

// Key -> values in file order; empty when the file is missing.
Summary read_summary(const std::string &path);
// The first value of key, or "(none)".
std::string summary_value(const Summary &summary, const std::string &key);

} // namespace testsupport
