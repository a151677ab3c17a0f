// Stand-in for the outside IAP programmer "Vexlo.exe": accepts its two command lines
// ("GetData" vid pid; "Start" and ten arguments), records them, and plays a scenario.
//
// VEXLO_RECORD=FILE    appends one line per run: the arguments, tab-separated
// VEXLO_SCENARIO=FILE  what to do, per command, in sections:
//     [GetData]
//     print COM: /dev/ttyS0;     a line on standard output; "\n" inside starts another
//                                line of the same write
//     [Start]
//     print SetProgress: 42
//     sleep 200                  milliseconds
//     hang                       until a signal ends it
//     exit 3                     exit status (default 0 at the end of the section)
// A command without a section prints nothing and exits 0.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

void record(int argc, char **argv)
{
    const char *path = std::getenv("VEXLO_RECORD");
    if (!path || !*path)
        return;
    std::ofstream out(path, std::ios::app);
    for (int i = 1; i < argc; i++)
        out << (i > 1 ? "\t" : "") << argv[i];
    out << "\n";
}

// Runs one step; false when the run ends here, with *status set.
bool step(const std::string &line, int *status)
{
    const size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "print") {
        std::string text = rest;
        for (size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at + 1))
            text.replace(at, 2, "\n");
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    } else if (verb == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(rest.c_str())));
    } else if (verb == "hang") {
        for (;;)
            pause();
    } else if (verb == "exit") {
        *status = std::atoi(rest.c_str());
        return false;
    } else if (!verb.empty()) {
        std::fprintf(stderr, "Vexlo.exe: unknown scenario step \"%s\"\n", line.c_str());
        *status = 2;
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    record(argc, argv);
    if (argc < 2)
        return 2;
    const char *path = std::getenv("VEXLO_SCENARIO");
    if (!path || !*path)
        return 0;
    std::ifstream scenario(path);
    if (!scenario) {
        std::fprintf(stderr, "Vexlo.exe: cannot read scenario %s\n", path);
        return 2;
    }
    const std::string section = std::string("[") + argv[1] + "]";
    bool inSection = false;
    int status = 0;
    for (std::string line; std::getline(scenario, line);) {
        if (!line.empty() && line[0] == '[')
            inSection = line == section;
        else if (inSection && !step(line, &status))
            break;
    }
    return status;
}
