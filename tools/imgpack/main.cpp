// qzvimgpack: packs component files into an image that morvast reads.
#include "imgpack.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

// Prints usage to stderr; main returns 0 after it for -h and 2 otherwise.
static void usage(const char *prog)
{
    fprintf(stderr,
            "Usage: %s -o <image> [options] -c <component> [-c <component>...]\n"
            "  -o, --output <image>       image file to write\n"
            "  -c, --fwc <name>,<partition>,<attributes>,<ram>,<file>\n"
            "                             one component; <ram> in decimal or 0x hex,\n"
            "                             <file> is everything after the fourth comma\n"
            "      --platform <text>      header texts (at most 63 bytes each)\n"
            "      --product <text>\n"
            "      --version <text>\n"
            "      --media-type <text>\n"
            "      --media-id <text>\n"
            "Example: %s -o fw.img -c image.target.spl,spl,run,0x80000000,spl.bin\n",
            prog, prog);
}

static bool read_whole_file(const std::string &path, std::vector<uint8_t> *data)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // Reads every byte as is; reaching end of file sets failbit, so only badbit counts as a read
    // error.
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

static bool parse_component(const char *spec, imgpack::Component *c)
{
    std::string text(spec);
    // Only the first four commas split fields, so the file path keeps any commas it has:
    // "a,b,run,0x10,dir/x,y.bin" gives the file "dir/x,y.bin".
    std::string fields[4];
    size_t pos = 0;
    for (std::string &field : fields) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            return false;
        field = text.substr(pos, comma - pos);
        pos = comma + 1;
    }
    std::string file = text.substr(pos);
    // Name and file are required; partition and attributes may be empty, as in "a,,,0,f.bin".
    if (fields[0].empty() || file.empty())
        return false;

    char *end = nullptr;
    errno = 0;
    // Base 0 takes decimal, 0x hexadecimal, and also octal for a leading 0, so "010" gives 8.
    unsigned long ram = strtoul(fields[3].c_str(), &end, 0);
    // A value that is empty, has trailing characters, overflows unsigned long or exceeds 32 bits
    // is rejected.
    if (fields[3].empty() || *end || errno || ram > UINT32_MAX)
        return false;

    c->name = fields[0];
    c->partition = fields[1];
    c->attr = fields[2];
    c->ram = uint32_t(ram);
    if (!read_whole_file(file, &c->data)) {
        fprintf(stderr, "cannot read %s: %s\n", file.c_str(), strerror(errno));
        return false;
    }
    return true;
}

int main(int argc, char **argv)
{
    // Long-only options start at 256 so their values can never equal a short option character.
    enum { OPT_PLATFORM = 256, OPT_PRODUCT, OPT_VERSION, OPT_MEDIA_TYPE, OPT_MEDIA_ID };
    static const struct option options[] = {
        {"output", required_argument, nullptr, 'o'},
        {"fwc", required_argument, nullptr, 'c'},
        {"platform", required_argument, nullptr, OPT_PLATFORM},
        {"product", required_argument, nullptr, OPT_PRODUCT},
        {"version", required_argument, nullptr, OPT_VERSION},
        {"media-type", required_argument, nullptr, OPT_MEDIA_TYPE},
        {"media-id", required_argument, nullptr, OPT_MEDIA_ID},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };

    std::string output;
    imgpack::Header header;
    std::vector<imgpack::Component> components;
    int opt;
    while ((opt = getopt_long(argc, argv, "o:c:h", options, nullptr)) != -1) {
        switch (opt) {
        case 'o':
            output = optarg;
            break;
        case 'c': {
            imgpack::Component c;
            // Component files are read while the options are parsed; the first bad one ends the
            // run with status 2 and nothing is written.
            if (!parse_component(optarg, &c)) {
                fprintf(stderr, "bad component \"%s\"\n", optarg);
                return 2;
            }
            components.push_back(std::move(c));
            break;
        }
        case OPT_PLATFORM: header.platform = optarg; break;
        case OPT_PRODUCT: header.product = optarg; break;
        case OPT_VERSION: header.version = optarg; break;
        case OPT_MEDIA_TYPE: header.media_type = optarg; break;
        case OPT_MEDIA_ID: header.media_id = optarg; break;
        case 'h':
            usage(argv[0]);
            return 0;
        default:
            usage(argv[0]);
            return 2;
        }
    }
    // The output path is required and no arguments may remain after the options; components are
    // optional, and without any the image is only the header.
    if (output.empty() || optind != argc) {
        usage(argv[0]);
        return 2;
    }

    std::string error;
    // Status 1 means the image could not be built or written, for example a header text of 64
    // bytes or more.
    if (!imgpack::write_file(output, header, components, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}
