/*
 * Turns each log call into one string and hands it to the hook kept in g_hook: an optional
 * "func()line: " prefix padded with spaces to 40 columns, then the formatted message. Until a hook
 * is registered, every message is dropped. It also escapes foreign text so that it stays inside
 * one output line.
 */
#include "cli/log.h"

#include <stdio.h>
#include <stdlib.h>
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
    char small[LOG_BUF_SIZE];
    char prefix[LOG_BUF_SIZE] = "";
    char *buf = small;
    size_t size = sizeof(small);
    int pos = 0;
    int produced;
    va_list ap;

    if (!g_hook)
        return 0;

    if (func) {
        pos = snprintf(prefix, sizeof(prefix), "%s()%d: ", func, line);
        if (pos < 0)
            pos = 0;
        // snprintf returns the length it wanted, not what it wrote; clamping to 1023 keeps the
        // padding and the memcpy below inside prefix.
        if (pos > (int)sizeof(prefix) - 1)
            pos = sizeof(prefix) - 1;
        while (pos < LOG_PREFIX_WIDTH)
            prefix[pos++] = ' ';
        prefix[pos] = '\0';
    }

    va_start(ap, fmt);
    // A first pass without a buffer measures the message; va_start is repeated below because this
    // pass uses up ap.
    produced = vsnprintf(NULL, 0, fmt, ap);
    va_end(ap);
    if (produced < 0)
        produced = 0;

    // A message longer than the usual buffer (a long image path) is written whole: the
    // lines a caller recognises must not be cut. Only without memory is it shortened.
    if ((size_t)pos + (size_t)produced + 1 > size) {
        // Without memory, buf stays the stack buffer and the message is cut to fit it.
        char *large = (char *)malloc((size_t)pos + (size_t)produced + 1);
        if (large) {
            buf = large;
            size = (size_t)pos + (size_t)produced + 1;
        }
    }
    memcpy(buf, prefix, (size_t)pos);
    va_start(ap, fmt);
    vsnprintf(buf + pos, size - (size_t)pos, fmt, ap);
    va_end(ap);

    g_hook(level, buf);
    if (buf != small)
        free(buf);
    return produced;
}

std::string qzvupg_printable(const char *text, size_t max_len)
{
    std::string out;
    char escape[8];

    for (size_t i = 0; i < max_len && text[i]; i++) {
        unsigned char c = (unsigned char)text[i];
        // Bytes past max_len are never read, so a fixed-size field without a terminating zero can
        // be passed with its size.
        unsigned char next = i + 1 < max_len ? (unsigned char)text[i + 1] : 0;
        unsigned char third = next && i + 2 < max_len ? (unsigned char)text[i + 2] : 0;
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            snprintf(escape, sizeof(escape), "\\x%02x", c);
            out += escape;
        } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
            // U+0080 ... U+009F, the C1 controls (U+0085 ends a line for some readers)
            snprintf(escape, sizeof(escape), "\\u%04x", next);
            out += escape;
            i++;
        } else if (c == 0xe2 && next == 0x80 && (third == 0xa8 || third == 0xa9)) {
            // U+2028 LINE SEPARATOR, U+2029 PARAGRAPH SEPARATOR
            out += third == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += (char)c;
        }
    }
    return out;
}
