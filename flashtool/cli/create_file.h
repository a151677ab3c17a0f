// Creating the files morvast writes (extracted components, the log file).
#pragma once

#include <stdio.h>
#include <sys/stat.h>

// Creates path, or empties an existing regular file of that name, for writing. The tool
// often runs as root under sudo, so a symbolic link planted under the name is never
// followed, and anything but a regular file is refused. A file that is `keep` (the file
// being read) is refused as well instead of being emptied. NULL with errno set on failure.
FILE *qzvupg_create_file(const char *path, const struct stat *keep);
