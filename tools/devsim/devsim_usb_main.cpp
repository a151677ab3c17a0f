// devsim-usb: simulated upgrade devices and products in application mode on an emulated
// USB bus, in this process, and a command run against them in a child process
// (LD_PRELOAD as emulation_preload() makes it and UMOCKDEV_DIR pointing at the bus). Exits
// with the command's status.
#include "app_model.h"
#include "device_dump.h"
#include "program_support.h"
#include "usb_front_end.h"

#include <getopt.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace devsim;

namespace {

// Prints to stdout for --help and to stderr when the options are wrong.
void usage(FILE *out)
{
    fprintf(out,
            "Usage: devsim-usb [options] -- command [arguments...]\n"
            "Runs command against simulated upgrade devices and products in application\n"
            "mode on an emulated USB bus.\n"
            "Devices:\n"
            "  -a, --at BUS:PORTS         an upgrade device at this bus and port path\n"
            "                             (repeatable; default one at 1:1-2-3 unless there\n"
            "                             are models)\n"
            "      --none                 no device at all\n"
            "  -i, --identity bulk|hid    USB identity at start (default bulk)\n"
            "      --restart-identity bulk|hid\n"
            "                             identity after starting an executable component\n"
            "                             (default: the identity at start)\n"
            "  -s, --stage N              boot stage at start (default 0, the Boot ROM)\n"
            "      --next-stage N         stage an executable component starts (default 1)\n"
            "      --rom-block N          block size in stage 0 (default 512)\n"
            "      --loader-block N       block size in later stages (default 4096)\n"
            "      --answer-first         answer an executable component's data phase before\n"
            "                             starting it (default: start it without answering)\n"
            "      --restart-ms N         time off the bus when it starts a component (default 100)\n"
            "      --silence io|pipe|nodev\n"
            "                             how transfers fail while it does not answer (default io)\n"
            "      --keep-after-reset     stay on the bus after the shell command reset\n"
            "  -m, --ram ADDR:FILE        load FILE into the RAM of the devices at --at\n"
            "Products in application mode (models), each restarting as an upgrade device\n"
            "with the options above when it gets the update-mode HID report:\n"
            "  -M, --model VID:PID[@BUS:PORTS]\n"
            "                             a model (repeatable, hexadecimal identifiers;\n"
            "                             default places 1:1-2-3, 1:1-2-4, ...)\n"
            "      --model-ifaces LIST    its HID interfaces, for example 0 or 0,1 (default 0)\n"
            "      --back-as bulk|hid     the upgrade device's identity (default bulk)\n"
            "      --back-ms N            time off the bus before it is back (default 200)\n"
            "      --back-at BUS:PORTS    the model before it comes back at this bus and port\n"
            "                             path (default: its own); the hubs are there from\n"
            "                             the start\n"
            "      --restart-with N       the model before it and model N (counted from 0)\n"
            "                             restart together when either gets the report: two\n"
            "                             upgrade devices appear at once\n"
            "      --model-fault ignore|refuse-open|never-back\n"
            "                             ignore the report, refuse every open of its HID\n"
            "                             interfaces, or never come back\n"
            "Faults (every device):\n"
            "      --vanish TRIGGER[@MS]  leave the bus instead of answering that packet;\n"
            "                             back after MS milliseconds, else gone for good\n"
            "      --wrong-tag TRIGGER    answer that packet with another status tag\n"
            "      --stray-zeros TRIGGER  three zero bytes before that packet's status wrapper\n"
            "      --burn-result N[:NAME] report burn result N (nothing burned) for NAME or all\n"
            "      --run-result N[:NAME]  report run result N for NAME or all\n"
            "      --echo-read            memory reads send their data again instead of a status\n"
            "      --slow MS              answers to read requests come MS milliseconds late\n"
            "      --log-claim N          announces a device log of N bytes whatever it holds\n"
            "  TRIGGER: a command (hwinfo write read exec shell cfg end logsize logdata meta\n"
            "  blocksize datastart crc burn run uart, or its code like 0x14), data (a packet of\n"
            "  component data) or any (any packet to the device); :N for the Nth (default 1st),\n"
            "  :all for every one. Example: --vanish burn:2@300\n"
            "Run:\n"
            "  -o, --dump DIR             afterwards write each device's flash, log and summary\n"
            "                             to DIR/dev0, DIR/dev1, ..., each model's reports,\n"
            "                             log and summary to DIR/model0, ... (the upgrade\n"
            "                             devices it became in DIR/model0/upgrade1, ...), and\n"
            "                             the command's exit status, time and CPU use to\n"
            "                             DIR/command.txt\n"
            "  -t, --timeout SEC          kill the command after SEC seconds (default 600)\n"
            "  -q, --quiet                no summary on standard error\n");
}

// Leaves *out unchanged and returns false for any other text.
bool parse_identity(const char *text, UsbIdentity *out)
{
    if (!strcmp(text, "bulk"))
        *out = UsbIdentity::bulk;
    else if (!strcmp(text, "hid"))
        *out = UsbIdentity::hid;
    else
        return false;
    return true;
}

// Bytes written at address into the RAM of every --at device before it is plugged.
struct RamLoad {
    uint32_t address;
    Bytes data;
};

// Splits at the first colon, so "0x1000:img.bin" gives address 0x1000 and file "img.bin"; the
// address must fit 32 bits and the whole file is read, an empty file giving empty data.
bool parse_ram_load(const char *text, RamLoad *out)
{
    std::string s = text;
    const size_t colon = s.find(':');
    unsigned long address;
    if (colon == std::string::npos || !parse_number(s.substr(0, colon).c_str(), 0xFFFFFFFFul, &address))
        return false;
    std::ifstream in(s.substr(colon + 1), std::ios::binary);
    if (!in)
        return false;
    out->address = uint32_t(address);
    out->data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

pid_t start_command(char **argv)
{
    // Returns in the parent only, with the child's pid or -1; the child never returns from here.
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // The preload sleeps after every forwarded ioctl; the default 50 us timer slack would
    // dominate small transfers. The slack survives execve().
    prctl(PR_SET_TIMERSLACK, 1UL);
    // The command's own LD_PRELOAD is passed to emulation_preload, which builds the value the
    // child runs with.
    setenv("LD_PRELOAD", emulation_preload(getenv("LD_PRELOAD")).c_str(), 1);
    execvp(argv[0], argv);
    fprintf(stderr, "devsim-usb: cannot run %s: %s\n", argv[0], strerror(errno));
    // _exit skips the parent's atexit handlers and stdio buffers copied by fork; 127 is the status
    // shells use for a command that cannot run.
    _exit(127);
}

double seconds(const timeval &tv)
{
    // One second and 250000 microseconds give 1.25.
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

// Per-model options; placed false means main fills in a default place later.
struct ModelSpec {
    uint16_t vid, pid;
    bool placed;
    UsbPlace place;
    std::optional<UsbPlace> back_at;
    std::vector<unsigned long> restart_with; // other models' numbers
};

// "VID:PID" or "VID:PID@BUS:PORTS", identifiers in hexadecimal.
bool parse_model(const std::string &text, ModelSpec *out)
{
    // Without '@', at is npos and substr takes the whole text; "0x" is prepended so identifiers
    // are hexadecimal, as "1d6b:0104@2:1-4" gives 0x1d6b, 0x0104 and place 2:1-4.
    const size_t at = text.find('@');
    const std::string id = text.substr(0, at);
    const size_t colon = id.find(':');
    unsigned long vid, pid;
    if (colon == std::string::npos || !parse_number(("0x" + id.substr(0, colon)).c_str(), 0xFFFF, &vid) ||
        !parse_number(("0x" + id.substr(colon + 1)).c_str(), 0xFFFF, &pid) || colon == 0 || colon + 1 == id.size())
        return false;
    out->vid = uint16_t(vid);
    out->pid = uint16_t(pid);
    out->placed = at != std::string::npos;
    // A place is parsed only when '@' was present.
    return !out->placed || parse_usb_place(text.substr(at + 1), &out->place);
}

// "0" or "0,1": distinct interface numbers 0-7.
bool parse_interfaces(const std::string &text, std::vector<int> *out)
{
    // The loop runs while at <= size, so "" and a trailing comma each yield an empty item and
    // fail; "0,1" gives items "0" and "1". *out is replaced only on success.
    std::vector<int> interfaces;
    size_t at = 0;
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos)
            comma = text.size();
        unsigned long n;
        const std::string item = text.substr(at, comma - at);
        if (item.empty() || !parse_number(item.c_str(), 7, &n) ||
            std::find(interfaces.begin(), interfaces.end(), int(n)) != interfaces.end())
            return false;
        interfaces.push_back(int(n));
        at = comma + 1;
    }
    *out = interfaces;
    return true;
}

bool parse_fault(const char *text, AppModelConfig::Fault *out)
{
    if (!strcmp(text, "ignore"))
        *out = AppModelConfig::Fault::ignore_report;
    else if (!strcmp(text, "refuse-open"))
        *out = AppModelConfig::Fault::refuse_open;
    else if (!strcmp(text, "never-back"))
        *out = AppModelConfig::Fault::never_back;
    else
        return false;
    return true;
}

int model_option_first(const char *option)
{
    // Returns the setup-failure code for main to return at once, before any bus exists.
    fprintf(stderr, "devsim-usb: %s applies to the --model before it\n", option);
    return kExitSetupFailed;
}

// DIR/modelN: summary.txt, events.txt, reports/N-ifI-PATH.bin as received, and upgradeN/
// for each upgrade device the model became.
bool write_model_dump(const std::string &dir, AppModel &model, std::string *error)
{
    // Clears the model's folder first so reports from an earlier run cannot mix with this one.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec); // nothing left from an earlier run
    if (ec) {
        *error = "cannot clear " + dir + ": " + ec.message();
        return false;
    }
    if (!make_dump_dir(dir, error) || !make_dump_dir(dir + "/reports", error))
        return false;
    const AppModelConfig &config = model.config();
    char id[16];
    // Two four-digit hex identifiers and a colon need 10 of the 16 bytes.
    snprintf(id, sizeof id, "%04x:%04x", config.vid, config.pid);
    std::string interfaces;
    for (int i : config.hid_interfaces)
        interfaces += (interfaces.empty() ? "" : ",") + std::to_string(i);
    const std::vector<HidReport> reports = model.reports();
    DumpLines lines = {
        {"place", usb_place_text(model.place())},
        {"back_at", usb_place_text(model.upgrade_place())},
        {"id", id},
        {"interfaces", interfaces},
        {"reports", std::to_string(reports.size())},
        {"restarts", std::to_string(model.restarts())},
        {"app_mode", model.in_app_mode() ? "1" : "0"},
    };
    for (size_t i = 0; i < reports.size(); i++) {
        const HidReport &r = reports[i];
        // Reports are numbered from 1 in arrival order, so the first one on interface 0 through
        // hidraw is "1-if0-hidraw.bin".
        const std::string name = std::to_string(i + 1) + "-if" + std::to_string(r.interface) + "-" +
                                 report_path_name(r.path) + ".bin";
        if (!write_dump_file(dir + "/reports/" + name, r.data.data(), r.data.size(), error))
            return false;
        lines.push_back({"report", name + " " + dump_hex(r.data)});
    }
    std::string events;
    for (const std::string &e : model.events())
        events += e + "\n";
    if (!write_dump_file(dir + "/events.txt", events.data(), events.size(), error) ||
        !write_dump_lines(dir + "/summary.txt", lines, error))
        return false;
    const std::vector<const UpgradeDevice *> upgrades = model.upgrade_devices();
    // Bounded by restarts() as well as by the list, so only upgrade devices a restart booted are
    // dumped, into upgrade1, upgrade2, ...; each gets the model's upgrade place as an extra line.
    for (int i = 0; i < model.restarts() && size_t(i) < upgrades.size(); i++)
        if (!write_device_dump(dir + "/upgrade" + std::to_string(i + 1), *upgrades[size_t(i)],
                               {{"place", usb_place_text(model.upgrade_place())}}, error))
            return false;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // Long-only option codes start at 256 so they cannot clash with short option characters.
    enum {
        OPT_NONE = 256, OPT_RESTART_IDENTITY, OPT_ANSWER_FIRST, OPT_SILENCE, OPT_VANISH,
        OPT_WRONG_TAG, OPT_STRAY_ZEROS, OPT_ECHO_READ, OPT_MODEL_IFACES, OPT_BACK_AS, OPT_BACK_MS,
        OPT_MODEL_FAULT, OPT_BACK_AT, OPT_RESTART_WITH,
    };
    // Options shared with other front ends; their codes land in the default case and go to
    // parse_device_option.
    std::vector<struct option> options = device_options();
    options.insert(options.end(), {
        {"at", required_argument, nullptr, 'a'},
        {"none", no_argument, nullptr, OPT_NONE},
        {"identity", required_argument, nullptr, 'i'},
        {"restart-identity", required_argument, nullptr, OPT_RESTART_IDENTITY},
        {"answer-first", no_argument, nullptr, OPT_ANSWER_FIRST},
        {"silence", required_argument, nullptr, OPT_SILENCE},
        {"ram", required_argument, nullptr, 'm'},
        {"vanish", required_argument, nullptr, OPT_VANISH},
        {"wrong-tag", required_argument, nullptr, OPT_WRONG_TAG},
        {"stray-zeros", required_argument, nullptr, OPT_STRAY_ZEROS},
        {"echo-read", no_argument, nullptr, OPT_ECHO_READ},
        {"model", required_argument, nullptr, 'M'},
        {"model-ifaces", required_argument, nullptr, OPT_MODEL_IFACES},
        {"back-as", required_argument, nullptr, OPT_BACK_AS},
        {"back-ms", required_argument, nullptr, OPT_BACK_MS},
        {"model-fault", required_argument, nullptr, OPT_MODEL_FAULT},
        {"back-at", required_argument, nullptr, OPT_BACK_AT},
        {"restart-with", required_argument, nullptr, OPT_RESTART_WITH},
        {"dump", required_argument, nullptr, 'o'},
        {"timeout", required_argument, nullptr, 't'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    });

    std::vector<UsbPlace> places;
    bool no_device = false;
    DeviceConfig device_config;
    UsbFrontEndConfig usb_config;
    bool restart_identity_given = false;
    std::vector<RamLoad> ram_loads;
    std::vector<ModelSpec> model_specs;
    // Model options other than --back-at and --restart-with fill this one config, which every
    // model then copies, wherever they stand among the --model options.
    AppModelConfig model_config;
    std::string dump_dir;
    unsigned long timeout_s = 600;
    bool quiet = false;

    int opt;
    int longindex = -1;
    unsigned long n;
    bool ok = true;
    // "+": options end at the command, whose own options stay its own.
    while (ok && (opt = getopt_long(argc, argv, "+a:i:s:m:M:o:t:qh", options.data(), &longindex)) != -1) {
        switch (opt) {
        case 'a': {
            UsbPlace place;
            ok = parse_usb_place(optarg, &place);
            // Pushed even when parsing failed; ok turns false and the program exits before places
            // is used.
            places.push_back(place);
            break;
        }
        case OPT_NONE: no_device = true; break;
        case 'i': ok = parse_identity(optarg, &usb_config.identity); break;
        case OPT_RESTART_IDENTITY:
            ok = parse_identity(optarg, &usb_config.identity_after_restart);
            restart_identity_given = true;
            break;
        case OPT_ANSWER_FIRST: device_config.run_order = RunOrder::answer_first; break;
        case OPT_SILENCE:
            // Each choice is a negative errno used as the status of transfers while the device
            // does not answer.
            if (!strcmp(optarg, "io"))
                usb_config.silence_status = -EPROTO;
            else if (!strcmp(optarg, "pipe"))
                usb_config.silence_status = -EPIPE;
            else if (!strcmp(optarg, "nodev"))
                usb_config.silence_status = -ESHUTDOWN;
            else
                ok = false;
            break;
        case 'm': {
            RamLoad load;
            ok = parse_ram_load(optarg, &load);
            ram_loads.push_back(load);
            break;
        }
        case OPT_VANISH: {
            std::string s = optarg;
            const size_t at = s.find('@');
            // "burn:2@300" gives trigger "burn:2" and a return after 300 ms (at most 600000);
            // without '@' vanish_return_ms keeps its default.
            ok = parse_trigger(s.substr(0, at), &device_config.faults.vanish);
            if (ok && at != std::string::npos) {
                ok = parse_number(s.substr(at + 1).c_str(), 600000, &n);
                device_config.faults.vanish_return_ms = int(n);
            }
            break;
        }
        case OPT_WRONG_TAG: ok = parse_trigger(optarg, &device_config.faults.wrong_tag); break;
        case OPT_STRAY_ZEROS: ok = parse_trigger(optarg, &device_config.faults.stray_zeros); break;
        case OPT_ECHO_READ: device_config.faults.echo_read_status = true; break;
        case 'M': {
            // Value-initialised so placed is false and back_at empty unless the text says
            // otherwise.
            ModelSpec spec{};
            ok = parse_model(optarg, &spec);
            model_specs.push_back(spec);
            break;
        }
        case OPT_MODEL_IFACES: ok = parse_interfaces(optarg, &model_config.hid_interfaces); break;
        case OPT_BACK_AS: ok = parse_identity(optarg, &model_config.comes_back_as); break;
        case OPT_BACK_MS: ok = parse_number(optarg, 600000, &n); model_config.back_after_ms = unsigned(n); break;
        case OPT_MODEL_FAULT: ok = parse_fault(optarg, &model_config.fault); break;
        case OPT_BACK_AT: {
            UsbPlace place;
            // --back-at and --restart-with belong to the latest --model; before any model they end
            // the run at once.
            if (model_specs.empty())
                return model_option_first("--back-at");
            ok = parse_usb_place(optarg, &place);
            model_specs.back().back_at = place;
            break;
        }
        case OPT_RESTART_WITH:
            if (model_specs.empty())
                return model_option_first("--restart-with");
            // Only bounded here; the number is checked against the model count after parsing, so
            // it may name a model given later.
            ok = parse_number(optarg, 255, &n);
            model_specs.back().restart_with.push_back(n);
            break;
        case 'o': dump_dir = optarg; break;
        // Zero is rejected; timeout_s is assigned even on failure, but ok false ends the run.
        case 't': ok = parse_number(optarg, 86400, &n) && n > 0; timeout_s = n; break;
        case 'q': quiet = true; break;
        case 'h': usage(stdout); return 0;
        // Also reached with '?' for unknown options; an option parse_device_option does not handle
        // counts as bad.
        default: {
            bool handled;
            ok = parse_device_option(opt, optarg, &device_config, &handled) && handled;
            break;
        }
        }
        // For '?' getopt_long has already printed its own message.
        if (!ok && opt != '?')
            fprintf(stderr, "devsim-usb: bad value \"%s\" for option %s\n", optarg ? optarg : "",
                    option_name(opt, longindex, options).c_str());
        // getopt_long sets longindex only for long options, so it is reset to keep a stale index
        // away from the next short option.
        longindex = -1;
    }
    if (optind < argc && !strcmp(argv[optind], "--"))
        optind++;
    // A missing command is a setup failure like a bad option.
    if (!ok || optind >= argc) {
        usage(stderr);
        return kExitSetupFailed;
    }
    // Models' upgrade devices get the same device and USB options as --at devices; copied after
    // parsing so option order does not matter.
    model_config.upgrade = device_config;
    model_config.upgrade_usb = usb_config;
    // Without --restart-identity each keeps its starting identity after starting a component: --at
    // devices their --identity, models' upgrade devices their --back-as.
    if (!restart_identity_given) {
        usb_config.identity_after_restart = usb_config.identity;
        model_config.upgrade_usb.identity_after_restart = model_config.comes_back_as;
    }
    // The default device at UsbPlace() appears only when neither --at nor --model nor --none was
    // given.
    if (places.empty() && model_specs.empty() && !no_device)
        places.push_back(UsbPlace());
    // --none overrides --at and --model wherever it stands.
    if (no_device) {
        places.clear();
        model_specs.clear();
    }
    // Every place something can appear: devices, models and any distinct back_at place, since a
    // model's upgrade device needs its own spot.
    std::vector<UsbPlace> taken = places;
    for (size_t i = 0; i < model_specs.size(); i++) {
        ModelSpec &spec = model_specs[i];
        if (!spec.placed)
            spec.place = UsbPlace{1, {1, 2, 3 + int(i)}};
        taken.push_back(spec.place);
        if (spec.back_at && !(*spec.back_at == spec.place))
            taken.push_back(*spec.back_at);
        for (unsigned long other : spec.restart_with) {
            // A model cannot restart with itself or with a number past the last model.
            if (other >= model_specs.size() || other == i) {
                fprintf(stderr, "devsim-usb: model %zu cannot restart with model %lu\n", i, other);
                return kExitSetupFailed;
            }
        }
    }
    // Each pair is compared once; the first collision ends the run before any bus exists.
    for (size_t i = 0; i < taken.size(); i++) {
        for (size_t j = 0; j < i; j++) {
            if (usb_places_collide(taken[i], taken[j])) {
                fprintf(stderr, "devsim-usb: two devices at %s and %s\n", usb_place_text(taken[j]).c_str(),
                        usb_place_text(taken[i]).c_str());
                return kExitSetupFailed;
            }
        }
    }

    // The simulator's own timers get the same 1 ns slack as the command's.
    prctl(PR_SET_TIMERSLACK, 1UL);
    int status;
    // Any exception from setup, running or dumping becomes a setup failure exit.
    try {
        UsbBus bus;
        std::vector<std::unique_ptr<UpgradeDevice>> devices;
        std::vector<std::unique_ptr<UsbFrontEnd>> front_ends;
        for (const UsbPlace &place : places) {
            devices.push_back(std::make_unique<UpgradeDevice>(device_config));
            // The RAM is loaded before plug, so the host sees its contents from the first
            // appearance; every load goes into every --at device.
            for (const RamLoad &load : ram_loads)
                if (!devices.back()->ram().write(load.address, load.data.data(), load.data.size()))
                    throw std::runtime_error("RAM load does not fit the address space");
            front_ends.push_back(std::make_unique<UsbFrontEnd>(bus, *devices.back(), place, usb_config));
            front_ends.back()->plug();
        }
        std::vector<std::unique_ptr<AppModel>> models;
        for (const ModelSpec &spec : model_specs) {
            // Each model copies the shared config and sets its own identifiers and return place.
            AppModelConfig config = model_config;
            config.vid = spec.vid;
            config.pid = spec.pid;
            config.back_at = spec.back_at;
            models.push_back(std::make_unique<AppModel>(bus, spec.place, config));
        }
        // Restart groups are set up before any model is plugged, as AppModel requires them before
        // a host meets them.
        for (size_t i = 0; i < models.size(); i++)
            for (unsigned long other : model_specs[i].restart_with)
                models[i]->restart_together_with(*models[other]);
        for (auto &m : models)
            m->plug();

        // Wall time starts before fork, so it includes starting the command.
        const auto started = std::chrono::steady_clock::now();
        const pid_t child = start_command(argv + optind);
        if (child < 0)
            throw std::runtime_error(std::string("fork: ") + strerror(errno));
        struct rusage usage {};
        // usage receives the command's resource use for command.txt.
        status = wait_command(child, unsigned(timeout_s), &usage, "devsim-usb");
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!dump_dir.empty()) {
            if (mkdir(dump_dir.c_str(), 0755) != 0 && errno != EEXIST)
                throw std::runtime_error("cannot create " + dump_dir + ": " + strerror(errno));
            // command.txt is written before the device and model dumps, so it exists even if those
            // fail.
            FILE *f = fopen((dump_dir + "/command.txt").c_str(), "w");
            if (!f)
                throw std::runtime_error("cannot write " + dump_dir + "/command.txt");
            fprintf(f, "exit %d\nwall_s %.3f\nuser_s %.3f\nsys_s %.3f\nmax_rss_kb %ld\n", status, wall,
                    seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss);
            fclose(f);
        }

        // Traffic counts and appearances are copied now because the front ends are destroyed
        // before the devices are dumped.
        std::vector<UsbTraffic> traffic;
        std::vector<int> appearances;
        for (auto &fe : front_ends) {
            traffic.push_back(fe->traffic());
            appearances.push_back(fe->appearances());
        }
        // The devices themselves live on in devices, declared earlier, so their records can still
        // be read below.
        front_ends.clear(); // no more bus activity behind our back
        for (size_t i = 0; i < models.size(); i++) {
            AppModel &m = *models[i];
            // Halting first keeps the model's records from changing while they are printed and
            // dumped.
            m.halt();
            if (!quiet)
                fprintf(stderr, "devsim-usb: model %zu at %s: %zu reports, %d restarts, back at %s\n", i,
                        usb_place_text(m.place()).c_str(), m.reports().size(), m.restarts(),
                        usb_place_text(m.upgrade_place()).c_str());
            std::string error;
            if (!dump_dir.empty() && !write_model_dump(dump_dir + "/model" + std::to_string(i), m, &error)) {
                fprintf(stderr, "devsim-usb: dump failed: %s\n", error.c_str());
                // Returning here unwinds the rest: models, devices and the bus are destroyed on
                // the way out.
                return kExitSetupFailed;
            }
        }
        // Models go before the device dumps, after every model has been halted and dumped.
        models.clear();

        for (size_t i = 0; i < devices.size(); i++) {
            // devices was filled one per place in order, so device i sits at places[i].
            const UpgradeDevice &d = *devices[i];
            if (!quiet) {
                fprintf(stderr, "devsim-usb: device %zu at %s: stage %u, %zu components, %zu protocol errors\n", i,
                        usb_place_text(places[i]).c_str(), d.stage(), d.record().components.size(),
                        d.record().errors.size());
                for (const std::string &e : d.record().errors)
                    fprintf(stderr, "devsim-usb:   %s\n", e.c_str());
            }
            if (dump_dir.empty())
                continue;
            const DumpLines usb_lines = {
                {"place", usb_place_text(places[i])},
                {"appearances", std::to_string(appearances[i])},
                {"bus_out_bytes", std::to_string(traffic[i].out_bytes)},
                {"bus_in_bytes", std::to_string(traffic[i].in_bytes)},
                {"urbs", std::to_string(traffic[i].urbs)},
                {"ioctls", std::to_string(traffic[i].ioctls)},
            };
            std::string error;
            if (!write_device_dump(dump_dir + "/dev" + std::to_string(i), d, usb_lines, &error)) {
                // With no message in error, errno stands in.
                fprintf(stderr, "devsim-usb: dump failed: %s\n", error.empty() ? strerror(errno) : error.c_str());
                return kExitSetupFailed;
            }
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "devsim-usb: %s\n", e.what());
        return kExitSetupFailed;
    }
    // Outside any failure, devsim-usb exits with the command's own status.
    return status;
}
