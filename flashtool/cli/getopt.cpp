/*
 * Parses command-line options in the manner of getopt_long, with all scanning state held in an
 * opt_state the caller owns instead of in globals. opt_reset must come first; the first
 * opt_getopt_long call then fills in the rest of the state. Each call either goes on through a
 * group of short options via nextchar, or, between arguments, skips non-options, stops at "--" or
 * at the end, and sends a "--name" word to parse_long and any other option word to parse_short.
 * Unless optstring starts with '+' or POSIXLY_CORRECT is set, exchange moves skipped non-options
 * behind the options, so after -1 the operands start at optind in their original order.
 */
#include "cli/getopt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void opt_reset(struct opt_state *st)
{
    memset(st, 0, sizeof(*st));
    // The initialized flag is now 0, so the next scan sets itself up. Scanning starts after the
    // program name.
    st->optind = 1;
}

// Rotates the block of skipped non-options [first_nonopt, last_nonopt) behind the
// options just scanned [last_nonopt, optind), keeping both blocks in their order.
static void exchange(char **argv, struct opt_state *st)
{
    int bottom = st->first_nonopt;
    int middle = st->last_nonopt;
    int top = st->optind;

    // For example, with [prog, a, b, -x, -y], bottom=1, middle=3 and top=5. The two blocks have
    // equal length, so the else branch swaps them to [prog, -x, -y, a, b] and the loop ends with
    // bottom=3.
    while (top > middle && middle > bottom) {
        if (top - middle > middle - bottom) {
            int len = middle - bottom;
            for (int i = 0; i < len; i++) {
                char *tem = argv[bottom + i];
                argv[bottom + i] = argv[top - (middle - bottom) + i];
                argv[top - (middle - bottom) + i] = tem;
            }
            top -= len;
        } else {
            int len = top - middle;
            for (int i = 0; i < len; i++) {
                char *tem = argv[bottom + i];
                argv[bottom + i] = argv[middle + i];
                argv[middle + i] = tem;
            }
            bottom += len;
        }
    }

    // The non-option block moves right by the number of options just scanned. In the example
    // above, first_nonopt goes from 1 to 3 and last_nonopt becomes 5.
    st->first_nonopt += st->optind - st->last_nonopt;
    st->last_nonopt = st->optind;
}

static int is_nonoption(char **argv, int i)
{
    // A lone "-" counts as a non-option, as does any word that does not start with '-'.
    return argv[i][0] != '-' || argv[i][1] == '\0';
}

static int parse_long(int argc, char **argv, const struct opt_long *longopts, int *longindex,
                      struct opt_state *st)
{
    char *nameend = st->nextchar;
    const struct opt_long *found = NULL;
    int found_index = -1;
    int exact = 0;
    int ambiguous = 0;

    // The name ends at '=' or at the end of the word, so "--out=x" compares only "out".
    while (*nameend && *nameend != '=')
        nameend++;
    size_t namelen = nameend - st->nextchar;

    for (int i = 0; longopts[i].name; i++) {
        const struct opt_long *p = &longopts[i];
        // Options may be given by any prefix. An exact match wins at once. Several prefix matches
        // are ambiguous only if they differ in has_arg or val; for "verbose" and "version",
        // "--ver" is ambiguous.
        if (strncmp(p->name, st->nextchar, namelen))
            continue;
        if (namelen == strlen(p->name)) {
            found = p;
            found_index = i;
            exact = 1;
            break;
        }
        if (!found) {
            found = p;
            found_index = i;
        } else if (found->has_arg != p->has_arg || found->val != p->val) {
            ambiguous = 1;
        }
    }

    if (ambiguous && !exact) {
        fprintf(stderr, "%s: option `%s' is ambiguous\n", argv[0], argv[st->optind]);
        st->nextchar += strlen(st->nextchar);
        st->optind++;
        st->optopt = 0;
        return '?';
    }

    if (!found) {
        fprintf(stderr, "%s: unrecognized option `--%s'\n", argv[0], st->nextchar);
        st->nextchar = NULL;
        st->optind++;
        st->optopt = 0;
        return '?';
    }

    // optind moves past the option word before any value is taken, so a separate value is read
    // from argv[optind].
    st->optind++;
    // With "--name=value", optarg points into the same argv word just after the '='.
    if (*nameend) {
        if (!found->has_arg) {
            fprintf(stderr,
                    "\t\t\t\t\t\t\t\t\t\t\t  %s: option `--%s' doesn't allow an argument\n",
                    argv[0], found->name);
            st->nextchar += strlen(st->nextchar);
            st->optopt = found->val;
            return '?';
        }
        st->optarg = nameend + 1;
    } else if (found->has_arg == opt_required_argument) {
        if (st->optind >= argc) {
            fprintf(stderr, "%s: option `%s' requires an argument\n", argv[0],
                    argv[st->optind - 1]);
            st->nextchar += strlen(st->nextchar);
            st->optopt = found->val;
            return '?';
        }
        st->optarg = argv[st->optind++];
    }
    st->nextchar += strlen(st->nextchar);
    if (longindex)
        *longindex = found_index;
    return found->val;
}

static int parse_short(int argc, char **argv, const char *optstring, struct opt_state *st)
{
    char c = *st->nextchar++;
    const char *spec = strchr(optstring, c);

    // After the last letter of a group such as "-ab", optind moves to the next word.
    if (*st->nextchar == '\0')
        st->optind++;

    // ':' is the value marker in optstring, so it is rejected as an option letter even though
    // strchr finds it.
    if (!spec || c == ':') {
        if (st->posixly_correct)
            fprintf(stderr, "%s: illegal option -- %c\n", argv[0], c);
        else
            fprintf(stderr, "%s: invalid option -- %c\n", argv[0], c);
        st->optopt = c;
        return '?';
    }

    // Only spec[1] is checked, so a "::" spec also takes the next word as its value.
    if (spec[1] == ':') {
        if (*st->nextchar != '\0') {
            // value glued to the option: -d1:2
            st->optarg = st->nextchar;
            // optind was not advanced above, because the word still had characters left, so it
            // moves past the word here.
            st->optind++;
        } else if (st->optind >= argc) {
            fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], c);
            st->optopt = c;
            c = '?';
        } else {
            st->optarg = argv[st->optind++];
        }
        // The value uses up the rest of the word, so the next call starts at a new argument.
        st->nextchar = NULL;
    }
    return c;
}

int opt_getopt_long(int argc, char **argv, const char *optstring,
                    const struct opt_long *longopts, int *longindex, struct opt_state *st)
{
    // optarg is cleared on every call, so an option without a value never keeps an earlier
    // option's value.
    st->optarg = NULL;

    if (!st->initialized) {
        st->first_nonopt = st->last_nonopt = st->optind;
        st->nextchar = NULL;
        st->posixly_correct = getenv("POSIXLY_CORRECT") != NULL;
        // '+' or POSIXLY_CORRECT stops at the first non-option instead of moving it.
        st->require_order = optstring[0] == '+' || st->posixly_correct;
        st->initialized = 1;
    }
    // optstring is stepped past '+' on every call, not just the first, so parse_short never sees
    // it.
    if (optstring[0] == '+')
        optstring++;

    if (!st->nextchar || *st->nextchar == '\0') {
        // Between arguments: skip (and later move) non-options, stop at "--" or the end.
        if (st->last_nonopt > st->optind)
            st->last_nonopt = st->optind;
        if (st->first_nonopt > st->optind)
            st->first_nonopt = st->optind;

        if (!st->require_order) {
            if (st->first_nonopt != st->last_nonopt && st->last_nonopt != st->optind)
                exchange(argv, st);
            else if (st->last_nonopt != st->optind)
                st->first_nonopt = st->optind;
            while (st->optind < argc && is_nonoption(argv, st->optind))
                st->optind++;
            st->last_nonopt = st->optind;
        }

        // "--" ends the options. Any non-options scanned so far are moved behind the options, and
        // everything after "--" is left as operands.
        if (st->optind != argc && !strcmp(argv[st->optind], "--")) {
            st->optind++;
            if (st->first_nonopt != st->last_nonopt && st->last_nonopt != st->optind)
                exchange(argv, st);
            else if (st->first_nonopt == st->last_nonopt)
                st->first_nonopt = st->optind;
            st->last_nonopt = argc;
            st->optind = argc;
        }

        // When non-options were moved, optind is left on the first of them, so the caller reads
        // the operands from there.
        if (st->optind == argc) {
            if (st->first_nonopt != st->last_nonopt)
                st->optind = st->first_nonopt;
            return -1;
        }

        if (is_nonoption(argv, st->optind))
            return -1; // only reached in order-keeping mode

        // nextchar skips one '-' for short options and two for long ones, so "-ab" gives "ab" and
        // "--name=x" gives "name=x".
        st->nextchar = argv[st->optind] + 1 + (argv[st->optind][1] == '-');
        if (argv[st->optind][1] == '-')
            return parse_long(argc, argv, longopts, longindex, st);
    }

    return parse_short(argc, argv, optstring, st);
}
