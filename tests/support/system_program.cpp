/*
 * Turns a bare program name into a full path by checking each PATH folder and then three sbin
 * folders, returning the first regular executable file found.
 */
#include "system_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

namespace testsupport {

std::string system_program(const std::string &name)
{
    // An empty name or one containing a slash is returned unchanged without searching.
    if (name.empty() || name.find('/') != std::string::npos)
        return name;
    std::vector<std::string> folders;
    const char *path = std::getenv("PATH");
    std::istringstream entries(path ? path : "");
    for (std::string folder; std::getline(entries, folder, ':');)
        if (!folder.empty()) // an empty entry would mean the working folder
            folders.push_back(folder);
    // The sbin folders come after the PATH entries, so a PATH match wins.
    for (const char *sbin : {"/usr/local/sbin", "/usr/sbin", "/sbin"})
        folders.push_back(sbin);
    for (const std::string &folder : folders) {
        const std::string candidate = folder + "/" + name;
        struct stat st;
        // S_ISREG is needed because access with X_OK also succeeds on searchable folders.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return name;
}

} // namespace testsupport
