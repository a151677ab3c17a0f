// The packed image file as morvast reads it for -i (display) and -e (extraction): header,
// component table and every component's place and size come from the file.
#include "image/image.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char kImage[] = "fw.img";

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Extraction writes into the current folder: a fresh one of our own.
    char dir[] = "/tmp/fuzz_image.XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0)
        abort();
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

// Removes what the extraction wrote.
static void clear_folder(void)
{
    DIR *d = opendir(".");
    if (!d)
        abort();
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            unlink(e->d_name);
    }
    closedir(d);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = fopen(kImage, "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0)
        abort();
    image_display_info(kImage);
    image_extract(kImage);
    clear_folder();
    return 0;
}
