// Where morvast's messages go: standard output, and a log file in a verbose run.
#pragma once

// The sink registered with qzvupg_log_hook_register.
void log_message(int level, const char *text);

// Creates "log_<local start time>.txt" in the current folder for this run's messages.
void morvast_open_log_file(void);
void morvast_close_log_file(void);
