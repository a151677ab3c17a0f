// Flashes a large image with the real morvast through the emulated USB bus (devsim-usb) and
// reports wall time, morvast's own CPU time per MiB, the device side's CPU time per MiB and
// the bytes that crossed the bus per payload byte.
//
//   usb_flash_bench [MiB]     (default 64)
#include "imgpack.h"
#include "process.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::read_file;

// Reads "key value" lines, so "wall_s 1.25" becomes {"wall_s", 1.25}. Lines that do not parse are
// skipped, and emplace keeps the first value of a repeated key.
std::map<std::string, double> key_values(const std::string &text)
{
    std::map<std::string, double> m;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key;
        double value;
        if (fields >> key >> value)
            m.emplace(key, value);
    }
    return m;
}

double children_cpu_seconds()
{
    struct rusage ru;
    // RUSAGE_CHILDREN covers children that have ended and been waited for, plus their descendants
    // that were waited for in turn. The difference around run_process therefore includes
    // devsim-usb and the morvast it ran.
    getrusage(RUSAGE_CHILDREN, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::vector<uint8_t> filler(size_t n, uint8_t seed)
{
    std::vector<uint8_t> b(n);
    uint32_t x = 0x9E3779B9u ^ seed;
    for (size_t i = 0; i < n; i++) {
        // A linear congruential step whose top byte is kept, because the low bits of such a
        // generator repeat quickly. Each seed gives its own repeatable data.
        x = x * 1664525u + 1013904223u;
        b[i] = uint8_t(x >> 24);
    }
    return b;
}

struct Scenario {
    const char *name;
    std::vector<std::string> devsim;
    std::vector<imgpack::Component> components;
};

bool run(const Scenario &s, const std::string &work)
{
    const std::string image = work + "/bench.img";
    const std::string dump = work + "/dump";
    std::string error;
    if (!imgpack::write_file(image, imgpack::Header(), s.components, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    // The scenario's devsim-usb options go before "--". Everything after "--" is the morvast
    // command line that devsim-usb runs.
    std::vector<std::string> argv = {DEVSIM_USB_PATH, "-q", "-o", dump, "-t", "900"};
    argv.insert(argv.end(), s.devsim.begin(), s.devsim.end());
    argv.insert(argv.end(), {"--", MORVAST_PATH, "image", image});

    const double cpu_before = children_cpu_seconds();
    testsupport::ProcessOptions opts;
    opts.timeout_ms = 960 * 1000;
    const testsupport::ProcessResult r = testsupport::run_process(argv, opts);
    const double cpu_all = children_cpu_seconds() - cpu_before;

    auto command = key_values(read_file(dump + "/command.txt"));
    auto device = key_values(read_file(dump + "/dev0/summary.txt"));
    uint64_t payload = 0;
    // The run counts as intact only if morvast exits 0, prints "successfully!", and every
    // component reads back byte-for-byte. Components marked "run" are checked from loaded/, the
    // rest from flash/.
    bool intact = r.exit_status == 0 && r.out.find("successfully!") != std::string::npos;
    for (const imgpack::Component &c : s.components) {
        payload += c.data.size();
        const bool executable = c.attr.find("run") != std::string::npos;
        const std::string got = read_file(dump + (executable ? "/dev0/loaded/" : "/dev0/flash/") + c.name);
        intact = intact && got == std::string(c.data.begin(), c.data.end());
    }
    if (!intact) {
        fprintf(stderr, "%s: the flash does not hold the image (exit %d)\n%s\n%s\n", s.name, r.exit_status,
                r.out.c_str(), r.err.c_str());
        return false;
    }
    const double mib = double(payload) / (1 << 20);
    // Missing keys read as 0, because operator[] inserts them.
    const double morvast_cpu = command["user_s"] + command["sys_s"];
    const double bus = device["bus_out_bytes"] + device["bus_in_bytes"];
    // Device CPU is the total child CPU minus morvast's own. For example, 3.0 s total and 1.0 s
    // for morvast over 64 MiB gives (3.0 − 1.0) · 1000 / 64 = 31.25 ms/MiB. Bus bytes per payload
    // byte show protocol overhead, and max_rss_kb/1024 gives MiB.
    printf("%-28s %7.1f %8.2f %8.1f %10.2f %10.2f %8.4f %9.0f %9.0f %8.0f\n", s.name, mib, command["wall_s"],
           mib / command["wall_s"], morvast_cpu * 1000 / mib, (cpu_all - morvast_cpu) * 1000 / mib,
           bus / double(payload), device["urbs"], device["ioctls"], command["max_rss_kb"] / 1024);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // Text that strtoul cannot read gives 0, which prints the usage message.
    const unsigned mib = argc > 1 ? unsigned(strtoul(argv[1], nullptr, 10)) : 64;
    if (mib == 0) {
        fprintf(stderr, "usage: %s [MiB]\n", argv[0]);
        return 2;
    }
    testsupport::TempDir work;
    auto component = [](const char *name, const char *attr, size_t size, uint8_t seed) {
        imgpack::Component c;
        c.name = name;
        c.partition = "bench";
        c.attr = attr;
        c.data = filler(size, seed);
        return c;
    };
    // For example, 64 MiB becomes 67,108,864 bytes.
    const size_t big = size_t(mib) << 20;
    const Scenario scenarios[] = {
        {"bootloader, 64 KiB packets", {"-s", "1"}, {component("image.target.os", "", big, 1)}},
        {"stage switch, then os", {}, {component("image.target.spl", "run", 64 * 1024, 2),
                                       component("image.target.os", "", big, 3)}},
        {"hid, bootloader", {"-s", "1", "-i", "hid"}, {component("image.target.os", "", big, 4)}},
        {"boot rom, 2 KiB packets", {}, {component("image.target.data", "", std::min<size_t>(big, 8u << 20), 5)}},
    };
    printf("%-28s %7s %8s %8s %10s %10s %8s %9s %9s %8s\n", "scenario", "MiB", "wall s", "MiB/s", "tool ms/MiB",
           "dev ms/MiB", "bus/byte", "URBs", "ioctls", "tool MiB");
    // The first scenario that fails ends the program with status 1.
    for (const Scenario &s : scenarios)
        if (!run(s, work.path()))
            return 1;
    return 0;
}
