// Option parser with GNU getopt_long behaviour and fixed diagnostics, so that morvast
// reads and reports its command line identically on every platform.
#pragma once

enum { opt_no_argument = 0, opt_required_argument = 1 };

struct opt_long {
    const char *name;
    int has_arg;
    int val;
};

struct opt_state {
    int optind;    // next argument to look at; 1 after opt_reset()
    char *optarg;  // value of the option just returned
    int optopt;    // option character that caused a '?'
    // private
    char *nextchar;
    int first_nonopt;
    int last_nonopt;
    int require_order;
    int posixly_correct;
    int initialized;
};

void opt_reset(struct opt_state *st);

// Returns the next option's value from longopts or its character, '?' for an unknown
// option or a missing value (after printing the diagnostic on stderr), or -1 at the end.
// Non-option arguments are moved behind the options unless POSIXLY_CORRECT is set or
// optstring begins with '+'; st->optind then indexes the first of them.
int opt_getopt_long(int argc, char **argv, const char *optstring,
                    const struct opt_long *longopts, int *longindex, struct opt_state *st);
