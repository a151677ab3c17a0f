/*
 * Prints each message on standard output with its level tag and, while log_file is open, appends
 * it there with a local timestamp; morvast_open_log_file and morvast_close_log_file set and clear
 * that shared handle.
 */
#include "cli/log_sink.h"

#include "cli/log.h"
#include "cli/user_files.h"
#include "transport/upg_lib.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static FILE *log_file;

static const char *const level_names[] = {
    "[EMERG ]", "[ALERT ]", "[CRIT  ]", "[ERROR ]", "[WARN  ]", "[NOTICE]", "[INFO  ]", "[DEBUG ]",
};

// Both streams are flushed at once so that a program reading our output sees each line.
void log_message(int level, const char *text)
{
    char stamp[32];
    time_t now = time(NULL);

    // Debug lines are dropped unless the library is verbose; the streams are still flushed.
    if (level >= LOG_DEBUG && !libqzvupg_get_verbose())
        goto flush;
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", localtime(&now));

    if (level >= LOG_EMERG && level <= LOG_DEBUG) {
        printf("%s: %s\n", level_names[level], text);
        if (log_file)
            fprintf(log_file, "%s: [%s]: %s\n", level_names[level], stamp, text);
    } else if (level == LOG_PLAIN) {
        printf("%s\n", text);
        // Ten spaces stand where a level tag and ": " would be, so plain lines align with levelled
        // ones.
        if (log_file)
            fprintf(log_file, "          [%s]: %s\n", stamp, text);
    }
flush:
    fflush(stdout);
    if (log_file)
        fflush(log_file);
}

void morvast_open_log_file(void)
{
    char name[64];
    char stamp[32];
    time_t now = time(NULL);

    strftime(stamp, sizeof(stamp), "%Y-%m-%d_%H-%M-%S", localtime(&now));
    snprintf(name, sizeof(name), "log_%s.txt", stamp);
    // Opening again, as a repeated -v does, first closes the earlier file.
    morvast_close_log_file();
    log_file = qzvupg_create_file(name, NULL);
    if (!log_file)
        qlog(LOG_ERROR, "Cannot create log file %s: %s\n", name, qzvupg_file_error(errno));
}

void morvast_close_log_file(void)
{
    if (log_file) {
        fclose(log_file);
        log_file = NULL;
    }
}
