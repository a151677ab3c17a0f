#include "cli/log.h"

#include <stdio.h>
#include <string.h>

#define LOG_BUF_SIZE 1024
#define LOG_PREFIX_WIDTH 40

static qzvupg_log_hook g_hook;

void qzvupg_log_hook_register(qzvupg_log_hook hook)
{
    g_hook = hook;
}

int qzvupg_log_msg(int level, const char *func, int line, const char *fmt, ...)
{
    char buf[LOG_BUF_SIZE];
    int pos = 0;
    int produced;
    va_list ap;

    if (!g_hook)
        return 0;

    if (func) {
        pos = snprintf(buf, sizeof(buf), "%s()%d: ", func, line);
        if (pos < 0)
            pos = 0;
        if (pos > (int)sizeof(buf) - 1)
            pos = sizeof(buf) - 1;
        while (pos < LOG_PREFIX_WIDTH)
            buf[pos++] = ' ';
        buf[pos] = '\0';
    }

    va_start(ap, fmt);
    produced = vsnprintf(buf + pos, sizeof(buf) - pos, fmt, ap);
    va_end(ap);

    g_hook(level, buf);
    return produced;
}
