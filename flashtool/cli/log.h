// Levelled logger shared by every layer of morvast.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

enum qzvupg_log_level {
    LOG_PLAIN = -1, // a plain output line, no level name
    LOG_EMERG = 0,
    LOG_ALERT = 1,
    LOG_CRIT = 2,
    LOG_ERROR = 3,
    LOG_WARN = 4,
    LOG_NOTICE = 5,
    LOG_INFO = 6,
    LOG_DEBUG = 7,
};

typedef void (*qzvupg_log_hook)(int level, const char *text);

void qzvupg_log_hook_register(qzvupg_log_hook hook);

// Builds "func()line: " padded to 40 columns (when func is given) followed by the
// formatted text and hands it to the registered sink. Returns the length the format
// produced, or 0 when no sink is registered.
int qzvupg_log_msg(int level, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Logs under the calling function's own name.
#define qlog(level, ...) qzvupg_log_msg((level), __func__, __LINE__, __VA_ARGS__)
// Logs under a fixed name, where the message belongs to another function's name.
#define qlog_as(name, level, ...) qzvupg_log_msg((level), (name), __LINE__, __VA_ARGS__)
// A plain output line (level -1), without function prefix.
#define qlog_line(...) qzvupg_log_msg(LOG_PLAIN, nullptr, 0, __VA_ARGS__)

// text, up to its terminating zero or max_len bytes, as it may stand inside one line of our
// output. Images and paths are not ours: their control characters are shown as escapes
// (\n, \r, \t, \x1b; \u0085 and \u2028 for the Unicode ones that end lines), so that no
// name can add a line to what the tool prints or break one. Other text stays as it is.
std::string qzvupg_printable(const char *text, size_t max_len = SIZE_MAX);
