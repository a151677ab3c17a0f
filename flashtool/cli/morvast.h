// One run of the flashing tool: parse the options, open the device, run one command.
#pragma once

// The result becomes the process exit status.
int morvast(int argc, char **argv);
