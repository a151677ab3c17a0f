/*
 * Writes a simulated upgrade device's record into a folder tree. write_device_dump clears the
 * folder, writes burned and loaded components through write_components, then each shell command as
 * a numbered file, then the event log, and last a summary of "key value" lines with the caller's
 * extra lines appended. Every helper reports failure by returning false and filling *error. The
 * first failure stops the dump and leaves the files written so far in place.
 */
#include "device_dump.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace devsim {

bool make_dump_dir(const std::string &path, std::string *error)
{
    // An existing path counts as success even when it is a plain file; a later write inside it
    // then fails instead.
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST)
        return true;
    *error = "cannot create " + path + ": " + strerror(errno);
    return false;
}

bool write_dump_file(const std::string &path, const void *data, size_t len, std::string *error)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        *error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    // fclose runs even after a short write so the handle is always released, and its result counts
    // too because buffered bytes only reach the file there.
    bool ok = fwrite(data, 1, len, f) == len;
    ok = fclose(f) == 0 && ok;
    if (!ok)
        *error = "cannot write " + path + ": " + strerror(errno);
    return ok;
}

bool write_dump_lines(const std::string &path, const DumpLines &lines, std::string *error)
{
    // Keys and values are written unescaped, so a value holding a newline spreads over several
    // lines of the file.
    std::string text;
    for (const auto &kv : lines)
        text += kv.first + " " + kv.second + "\n";
    return write_dump_file(path, text.data(), text.size(), error);
}

std::string dump_hex(const Bytes &bytes)
{
    std::string s;
    // Two hex digits and the terminating zero; bytes 0x0a 0xff give "0aff".
    char two[3];
    for (uint8_t c : bytes) {
        snprintf(two, sizeof two, "%02x", c);
        s += two;
    }
    return s;
}

namespace {

// Component names come from images: keep them inside their folder.
std::string file_name(const std::string &name)
{
    // "." and ".." would name the folder itself or its parent, so ".." becomes "_..", and "a/b"
    // becomes "a_b" to keep every file directly in its folder.
    if (name == "." || name == "..")
        return "_" + name;
    std::string s = name;
    for (char &c : s)
        if (c == '/')
            c = '_';
    return s;
}

bool write_components(const std::string &dir, const std::map<std::string, Bytes> &components, std::string *error)
{
    // The folder is created even for an empty map, so flash/ and loaded/ always exist in a dump.
    if (!make_dump_dir(dir, error))
        return false;
    for (const auto &kv : components)
        if (!write_dump_file(dir + "/" + file_name(kv.first), kv.second.data(), kv.second.size(), error))
            return false;
    return true;
}

} // namespace

bool write_device_dump(const std::string &dir, const UpgradeDevice &device, const DumpLines &extra,
                       std::string *error)
{
    const DeviceRecord &r = device.record();
    std::error_code ec;
    // The error_code overload reports failure instead of throwing; a folder that does not exist
    // yet is not an error.
    std::filesystem::remove_all(dir, ec); // nothing left from an earlier run
    if (ec) {
        *error = "cannot clear " + dir + ": " + ec.message();
        return false;
    }
    // The top folder has to exist before its subfolders; the short-circuit stops at the first
    // failure.
    if (!make_dump_dir(dir, error) || !write_components(dir + "/flash", r.flash, error) ||
        !write_components(dir + "/loaded", r.loaded, error) || !make_dump_dir(dir + "/shell", error))
        return false;
    // Shell commands are named 0, 1, ... in the order the device recorded them.
    for (size_t i = 0; i < r.shell_commands.size(); i++)
        if (!write_dump_file(dir + "/shell/" + std::to_string(i), r.shell_commands[i].data(), r.shell_commands[i].size(),
                        error))
            return false;

    std::string events;
    for (const std::string &e : r.events)
        events += e + "\n";
    if (!write_dump_file(dir + "/events.txt", events.data(), events.size(), error))
        return false;

    // Counts come first, then one line per stage, component, address, block, baud rate and error,
    // so repeated keys such as "component" keep the record's order.
    DumpLines lines = {
        {"stage", std::to_string(device.stage())},
        {"errors", std::to_string(r.errors.size())},
        {"tag_gaps", std::to_string(r.tag_gaps)},
        {"wrappers", std::to_string(r.wrappers)},
        {"components", std::to_string(r.components.size())},
        {"shell_commands", std::to_string(r.shell_commands.size())},
    };
    std::string stages;
    for (uint8_t s : r.stages)
        stages += (stages.empty() ? "" : ",") + std::to_string(s);
    lines.push_back({"stages", stages});
    for (const ComponentResult &c : r.components) {
        char buf[512];
        // Lines longer than the 512-byte buffer are cut by snprintf.
        snprintf(buf, sizeof buf, "%s size %u received %llu data_ok %d crc_ok %d burn %u run %u stage %u",
                 c.name.c_str(), c.size, (unsigned long long)c.received, c.data_ok, c.crc_ok, c.burn_result,
                 c.run_result, c.stage);
        lines.push_back({"component", buf});
    }
    for (uint32_t a : r.exec_addresses)
        lines.push_back({"exec", std::to_string(a)});
    for (const Bytes &b : r.cfg_blocks)
        lines.push_back({"cfg", dump_hex(b)});
    for (const Bytes &b : r.end_blocks)
        lines.push_back({"end", dump_hex(b)});
    for (uint32_t baud : r.uart_baudrates)
        lines.push_back({"uart", std::to_string(baud)});
    for (const std::string &e : r.errors)
        lines.push_back({"error", e});
    // The caller's lines go last and may repeat keys already written above.
    lines.insert(lines.end(), extra.begin(), extra.end());

    return write_dump_lines(dir + "/summary.txt", lines, error);
}

} // namespace devsim
