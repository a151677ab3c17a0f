// devsim-uart: a simulated upgrade device at the far end of a pseudo-terminal, in this
// process, and a command run against it in a child process. "{}" in the command's
// arguments becomes the serial port's name (also in DEVSIM_UART_PORT). Exits with the
// command's status. Without a command it prints the port's name and serves until killed.
#include "device_dump.h"
#include "program_support.h"
#include "serial_frontend.h"

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace devsim;

namespace {

// Set by on_signal and read by the serving loop in main. sig_atomic_t makes the write from a
// signal handler well defined.
volatile sig_atomic_t g_stop;

void usage(FILE *out)
{
    fprintf(out,
            "Usage: devsim-uart [options] [-- command [arguments...]]\n"
            "Runs command against a simulated upgrade device on a pseudo-terminal; {} in\n"
            "the arguments stands for the terminal's name (also in DEVSIM_UART_PORT).\n"
            "Device:\n"
            "  -s, --stage N              boot stage at start (default 0, the Boot ROM)\n"
            "      --next-stage N         stage an executable component starts (default 1)\n"
            "      --rom-block N          block size in stage 0 (default 512)\n"
            "      --loader-block N       block size in later stages (default 4096)\n"
            "      --jump-first           start an executable component without answering its\n"
            "                             data phase (default: answer it, then start it before\n"
            "                             its status wrapper goes out)\n"
            "      --restart-ms N         time off the line when it starts a component (default 100)\n"
            "      --keep-after-reset     stay on the line after the shell command reset\n"
            "      --rate N               line speed it starts at (default 115200)\n"
            "      --any-rate             answer at whatever line speed the host set\n"
            "      --burn-result N[:NAME] report burn result N (nothing burned) for NAME or all\n"
            "      --run-result N[:NAME]  report run result N for NAME or all\n"
            "      --slow MS              answers to read requests come MS milliseconds late\n"
            "      --log-claim N          announces a device log of N bytes whatever it holds\n"
            "Line faults:\n"
            "      --silent               read everything, answer nothing\n"
            "      --bad-crc N            the next N frames to the host carry a wrong check value\n"
            "      --repeat-frame N       N frames to the host are sent twice with one number\n"
            "      --skip-block N         N frames to the host skip a block number\n"
            "      --attention-on-switch N  answer N mode bytes with 'A'\n"
            "      --cancel-on-switch N   answer N mode bytes with CAN\n"
            "      --attention-in-receive N  start N replies with 'A' instead of a frame\n"
            "      --nak N                answer N good frames from the host with NAK\n"
            "Run:\n"
            "  -o, --dump DIR             afterwards write the device's flash, log and summary to DIR\n"
            "  -t, --timeout SEC          kill the command after SEC seconds (default 600)\n"
            "  -q, --quiet                no summary on standard error\n");
}

// Every "{}" in every argument is replaced with the port name before fork, so the child only has
// to exec. For example, "--port={}" becomes "--port=/dev/pts/3".
pid_t start_command(char **argv, const std::string &port)
{
    std::vector<std::string> args;
    for (char **a = argv; *a; a++) {
        std::string s = *a;
        for (size_t at; (at = s.find("{}")) != std::string::npos;)
            s.replace(at, 2, port);
        args.push_back(s);
    }
    const pid_t pid = fork();
    // The parent returns the child's pid, or -1 when fork failed.
    if (pid != 0)
        return pid;
    std::vector<char *> cargs;
    for (std::string &s : args)
        cargs.push_back(&s[0]);
    cargs.push_back(nullptr);
    // The port also goes into the environment, for commands that take it from there rather than
    // from "{}".
    setenv("DEVSIM_UART_PORT", port.c_str(), 1);
    // execvp searches PATH. If it returns at all, the exec failed, and the child exits with 127
    // through _exit so it does not flush stdio buffers copied from the parent.
    execvp(cargs[0], cargs.data());
    fprintf(stderr, "devsim-uart: cannot run %s: %s\n", cargs[0], strerror(errno));
    _exit(127);
}

// The handler only sets the flag. pause() in main returns once the signal has been handled, and
// the loop then checks the flag.
void on_signal(int)
{
    g_stop = 1;
}

} // namespace

int main(int argc, char **argv)
{
    // This program's own option values start at 256, which keeps them above every short option
    // letter and below DEVICE_OPTION_FIRST, where the shared device options begin.
    enum {
        OPT_JUMP_FIRST = 256, OPT_RATE, OPT_ANY_RATE, OPT_SILENT, OPT_BAD_CRC, OPT_REPEAT_FRAME,
        OPT_SKIP_BLOCK, OPT_ATTENTION_ON_SWITCH, OPT_CANCEL_ON_SWITCH, OPT_ATTENTION_IN_RECEIVE,
        OPT_NAK,
    };
    // The shared device entries come first and this program's own entries follow. getopt_long
    // needs the all-zero entry last.
    std::vector<struct option> options = device_options();
    options.insert(options.end(), {
        {"jump-first", no_argument, nullptr, OPT_JUMP_FIRST},
        {"rate", required_argument, nullptr, OPT_RATE},
        {"any-rate", no_argument, nullptr, OPT_ANY_RATE},
        {"silent", no_argument, nullptr, OPT_SILENT},
        {"bad-crc", required_argument, nullptr, OPT_BAD_CRC},
        {"repeat-frame", required_argument, nullptr, OPT_REPEAT_FRAME},
        {"skip-block", required_argument, nullptr, OPT_SKIP_BLOCK},
        {"attention-on-switch", required_argument, nullptr, OPT_ATTENTION_ON_SWITCH},
        {"cancel-on-switch", required_argument, nullptr, OPT_CANCEL_ON_SWITCH},
        {"attention-in-receive", required_argument, nullptr, OPT_ATTENTION_IN_RECEIVE},
        {"nak", required_argument, nullptr, OPT_NAK},
        {"dump", required_argument, nullptr, 'o'},
        {"timeout", required_argument, nullptr, 't'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    });

    DeviceConfig config;
    config.run_order = RunOrder::answer_first;
    SerialFaults faults;
    // A rate of 0 means "answer at any speed". --rate rejects 0, so only --any-rate sets it, and
    // whichever of the two comes last wins.
    unsigned long rate = 115200;
    std::string dump_dir;
    unsigned long timeout_s = 600;
    bool quiet = false;

    int opt;
    int longindex = -1;
    unsigned long n;
    bool ok = true;
    // "+": options end at the command, whose own options stay its own.
    while (ok && (opt = getopt_long(argc, argv, "+s:o:t:qh", options.data(), &longindex)) != -1) {
        switch (opt) {
        case OPT_JUMP_FIRST: config.run_order = RunOrder::jump_first; break;
        // Accepted speeds run from 1 to 4000000.
        case OPT_RATE: ok = parse_number(optarg, 4000000, &rate) && rate > 0; break;
        case OPT_ANY_RATE: rate = 0; break;
        case OPT_SILENT: faults.silent = true; break;
        case OPT_BAD_CRC: ok = parse_number(optarg, 1000000, &n); faults.bad_crc = int(n); break;
        case OPT_REPEAT_FRAME: ok = parse_number(optarg, 1000000, &n); faults.repeat_frame = int(n); break;
        case OPT_SKIP_BLOCK: ok = parse_number(optarg, 1000000, &n); faults.skip_block = int(n); break;
        case OPT_ATTENTION_ON_SWITCH:
            ok = parse_number(optarg, 1000000, &n);
            faults.attention_on_switch = int(n);
            break;
        case OPT_CANCEL_ON_SWITCH: ok = parse_number(optarg, 1000000, &n); faults.cancel_on_switch = int(n); break;
        case OPT_ATTENTION_IN_RECEIVE:
            ok = parse_number(optarg, 1000000, &n);
            faults.attention_in_receive = int(n);
            break;
        case OPT_NAK: ok = parse_number(optarg, 1000000, &n); faults.nak_host_frames = int(n); break;
        case 'o': dump_dir = optarg; break;
        // The timeout must be between 1 second and one day.
        case 't': ok = parse_number(optarg, 86400, &n) && n > 0; timeout_s = n; break;
        case 'q': quiet = true; break;
        case 'h': usage(stdout); return 0;
        default: {
            bool handled;
            // This branch also gets '?' for an unknown option and 's' for --stage. An unknown
            // option comes back with handled false, which makes ok false and ends the loop.
            ok = parse_device_option(opt, optarg, &config, &handled) && handled;
            break;
        }
        }
        // getopt_long has already reported a '?' itself, so only bad values get this message.
        if (!ok && opt != '?')
            fprintf(stderr, "devsim-uart: bad value \"%s\" for option %s\n", optarg ? optarg : "",
                    option_name(opt, longindex, options).c_str());
        // Resetting after each option means a later short option is not named by a stale long
        // index.
        longindex = -1;
    }
    if (optind < argc && !strcmp(argv[optind], "--"))
        optind++;
    if (!ok) {
        usage(stderr);
        return kExitSetupFailed;
    }

    // The pseudo-terminal is opened before the device is built. If opening fails, the program
    // exits with 125.
    PtyLine line;
    if (!line.ok()) {
        fprintf(stderr, "devsim-uart: %s\n", line.error().c_str());
        return kExitSetupFailed;
    }
    UpgradeDevice device(config);
    UpgradeDeviceLink link(device);
    SerialFrontEnd front_end(line, link);
    // The line rate, the faults and payload keeping are all set on the front end before start().
    front_end.set_device_rate(int(rate));
    front_end.inject(faults);
    front_end.keep_payloads(false);
    front_end.start();

    int status = 0;
    if (optind < argc) {
        // The child receives the terminal's slave path as the port name.
        const pid_t child = start_command(argv + optind, line.slave_path());
        if (child < 0) {
            fprintf(stderr, "devsim-uart: fork: %s\n", strerror(errno));
            return kExitSetupFailed;
        }
        // Resource use is not needed here, so usage is null. A timeout gives status 124.
        status = wait_command(child, unsigned(timeout_s), nullptr, "devsim-uart");
    } else {
        signal(SIGINT, on_signal);
        signal(SIGTERM, on_signal);
        // Serve mode prints only the port name on standard output. The flush lets a reader on a
        // pipe see it at once.
        printf("%s\n", line.slave_path().c_str());
        fflush(stdout);
        while (!g_stop)
            pause();
    }
    front_end.stop(); // the device is ours alone from here

    // The trace is taken after stop(), so its counts are final.
    const SerialTrace trace = front_end.trace();
    const DeviceRecord &record = device.record();
    if (!quiet) {
        fprintf(stderr,
                "devsim-uart: device on %s: stage %u, rate %d, %zu components, %zu protocol errors, "
                "%zu line errors\n",
                line.slave_path().c_str(), device.stage(), front_end.device_rate(), record.components.size(),
                record.errors.size(), trace.errors.size());
        for (const std::string &e : record.errors)
            fprintf(stderr, "devsim-uart:   %s\n", e.c_str());
        for (const std::string &e : trace.errors)
            fprintf(stderr, "devsim-uart:   line: %s\n", e.c_str());
    }
    if (!dump_dir.empty()) {
        // These key and value lines about the serial line are added to the device's own dump.
        const DumpLines serial_lines = {
            {"port", line.slave_path()},
            {"line_rate", std::to_string(front_end.device_rate())},
            {"line_in_bytes", std::to_string(trace.bytes_from_host)},
            {"line_out_bytes", std::to_string(trace.bytes_to_host)},
            {"host_frames", std::to_string(trace.host_frames.size())},
            {"device_frames", std::to_string(trace.device_frames.size())},
            {"line_errors", std::to_string(trace.errors.size())},
            {"off_line", std::to_string(trace.off_line)},
        };
        std::string error;
        if (!write_device_dump(dump_dir, device, serial_lines, &error)) {
            fprintf(stderr, "devsim-uart: dump failed: %s\n", error.c_str());
            // A failed dump exits with 125 in place of the command's status.
            return kExitSetupFailed;
        }
    }
    // This is the command's status, or 0 after serve mode ends on a signal.
    return status;
}
