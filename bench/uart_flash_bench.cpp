// Flashing over the serial line: what goes over the wire per byte of component data, next
// to the least the framing allows, and what the tool costs in CPU time. morvast runs as a
// child process against the simulated device on a pty.
//
//   uart_flash_bench [MiB]     (default 4)
#include "imgpack.h"
#include "serial_frontend.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace devsim;

namespace {

// A long frame carries 1024 payload bytes in 1029 wire bytes, 5 of framing; these set the best
// ratio the framing allows.
constexpr double kLongPayload = 1024.0;
constexpr double kLongWire = 1029.0;

std::vector<uint8_t> random_bytes(size_t n)
{
    // A fixed seed gives the same bytes on every run; each byte is the low 8 bits of one mt19937
    // output.
    std::mt19937 gen(12345);
    std::vector<uint8_t> v(n);
    std::generate(v.begin(), v.end(), [&gen] { return uint8_t(gen()); });
    return v;
}

// status stays -1 when fork or wait4 fails or the child did not exit normally.
struct ToolRun {
    int status = -1;
    double wall_s = 0;
    double user_s = 0;
    double sys_s = 0;
};

ToolRun run_tool(const std::vector<std::string> &args)
{
    ToolRun run;
    fflush(stdout); // or the child would print our buffer once more
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // The tool's stdout is thrown away; 126 and 127 tell a failed redirect from a failed exec,
        // and both make run_scenario report a failed flash.
        if (!freopen("/dev/null", "w", stdout))
            _exit(126);
        // execv does not search PATH, so args[0] must be a path to the tool.
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid)
        return run;
    run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.user_s = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
    run.sys_s = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

size_t frame_payload(const FrameRecord &f)
{
    // A frame whose head byte is 0x02 counts 1024 payload bytes; any other counts its wire length
    // less 6.
    return f.head == 0x02 ? 1024 : f.wire_len - 6;
}

struct Scenario {
    const char *name;
    uint8_t stage;
    size_t component_size;
};

bool run_scenario(const Scenario &sc, const std::string &morvast, const std::string &dir)
{
    std::vector<imgpack::Component> components{
        {"image.target.os", "os", "", 0, random_bytes(sc.component_size)}};
    const std::string image = dir + "/bench.img";
    std::string error;
    if (!imgpack::write_file(image, {"quenlor", "Kv031", "1.0.0", "emmc", "0"}, components, &error)) {
        fprintf(stderr, "uart_flash_bench: %s\n", error.c_str());
        return false;
    }

    DeviceConfig config;
    config.stage = sc.stage;
    PtyLine line;
    if (!line.ok()) {
        fprintf(stderr, "uart_flash_bench: %s\n", line.error().c_str());
        return false;
    }
    UpgradeDevice device(config);
    UpgradeDeviceLink link(device);
    SerialFrontEnd front_end(line, link);
    front_end.keep_payloads(false);
    front_end.set_device_rate(115200);
    front_end.start();

    ToolRun run = run_tool({morvast, "-u", line.slave_path(), "-b", "921600", "image", image});
    // Stopped once the tool has exited, so the trace read next is complete.
    front_end.stop();
    const SerialTrace t = front_end.trace();
    const DeviceRecord &rec = device.record();
    // Besides the exit status, the flashed bytes must equal the random component exactly.
    if (run.status != 0 || rec.flash.count("image.target.os") == 0 ||
        rec.flash.at("image.target.os") != components[0].data) {
        fprintf(stderr, "uart_flash_bench: %s: the flash failed (status %d)\n", sc.name, run.status);
        return false;
    }

    // Component bytes as the device received them (filler to whole blocks included).
    const double data = double(rec.components.at(0).received);
    uint64_t host_frame_wire = 0, host_frame_payload = 0, dev_frame_wire = 0, dev_frame_payload = 0;
    for (const FrameRecord &f : t.host_frames) {
        host_frame_wire += f.wire_len;
        host_frame_payload += frame_payload(f);
    }
    for (const FrameRecord &f : t.device_frames) {
        dev_frame_wire += f.wire_len;
        dev_frame_payload += frame_payload(f);
    }
    uint64_t switches = 0, probes = 0;
    // Control bytes 0x11 and 0x12 count as mode switches and 'C' as probes; each is charged two
    // bytes below.
    for (uint8_t b : t.host_controls) {
        switches += b == 0x11 || b == 0x12;
        probes += b == 'C';
    }
    const double line_bytes = double(t.bytes_from_host + t.bytes_to_host);
    // Wire bytes less payload bytes, over frames in both directions.
    const double framing = double(host_frame_wire - host_frame_payload + dev_frame_wire - dev_frame_payload);
    const double frame_acks = double(t.host_frames.size() + t.device_frames.size());
    const double switch_bytes = 2.0 * switches; // mode byte and its ACK
    const double probe_bytes = 2.0 * probes;    // 'C' and its answer
    // Frame payload that is not component data.
    const double other_payload = double(host_frame_payload + dev_frame_payload) - data;
    // 1029/1024 + 1/1024 = 1030/1024, about 1.00586 line bytes per data byte.
    const double best = kLongWire / kLongPayload + 1.0 / kLongPayload; // long frames and one ACK each

    printf("\n%s: %.2f MiB component, stage %u, %zu frames to the device, %zu from it\n", sc.name,
           data / 1048576.0, sc.stage, t.host_frames.size(), t.device_frames.size());
    printf("  line bytes per data byte   %.5f   (best the framing allows %.5f, +%.3f%%)\n",
           line_bytes / data, best, (line_bytes / data / best - 1.0) * 100.0);
    printf("  of which, per data byte:   framing %.5f  frame ACKs %.5f  mode switches %.5f\n",
           framing / data, frame_acks / data, switch_bytes / data);
    printf("                             wrappers and command packets %.5f  probes %.5f\n",
           other_payload / data, probe_bytes / data);
    printf("  tool: %.2f s wall, %.3f s user, %.3f s system CPU (%.1f ms CPU per MiB)\n", run.wall_s,
           run.user_s, run.sys_s, (run.user_s + run.sys_s) * 1000.0 / (data / 1048576.0));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // A non-number reads as 0 and gets the usage message.
    const double mib = argc > 1 ? atof(argv[1]) : 4.0;
    if (mib <= 0) {
        fprintf(stderr, "usage: uart_flash_bench [MiB]\n");
        return 2;
    }
    // mkdtemp fills in the XXXXXX in place, so the name must be a writable array.
    char dir[] = "/tmp/uart_flash_bench.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("uart_flash_bench: mkdtemp");
        return 1;
    }
    const size_t size = size_t(mib * 1048576.0);
    const Scenario scenarios[] = {
        {"bootloader (64 KiB packets)", 1, size},
        {"Boot ROM (2 KiB packets)", 0, size},
    };
    bool ok = true;
    for (const Scenario &sc : scenarios)
        ok = run_scenario(sc, MORVAST_PATH, dir) && ok;
    // Only bench.img is left in the folder, so removing it lets rmdir succeed.
    std::string cleanup = std::string(dir) + "/bench.img";
    unlink(cleanup.c_str());
    rmdir(dir);
    return ok ? 0 : 1;
}
