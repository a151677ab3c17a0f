#include "shell/processexit.h"

#include <cstdio>
#include <cstdlib>

void endProcessNow(int status)
{
    std::fflush(nullptr);
    std::_Exit(status);
}
