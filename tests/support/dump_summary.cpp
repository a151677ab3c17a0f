/*
 * Splits each summary line at its first space into key and value; a key's values stay in file
 * order.
 */
#include "dump_summary.h"

#include "process.h"

#include <sstream>

namespace testsupport {

Summary read_summary(const std::string &path)
{
    Summary m;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        // A line without a space becomes a key with an empty value, and "a b c" gives key "a",
        // value "b c".
        m.emplace(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
    }
    return m;
}

std::string summary_value(const Summary &summary, const std::string &key)
{
    auto it = summary.find(key);
    return it == summary.end() ? "(none)" : it->second;
}

} // namespace testsupport
