#pragma once

#include "shell/runparams.h"

// Reads the run mode from the command line. Korvane mode without a model name tells the
// user and ends the process with status 0.
RunParams checkAndApplyRunParams(int argc, char **argv);
