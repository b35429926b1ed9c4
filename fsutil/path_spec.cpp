/*
 * Expands a path spec into a caller's buffer by copying its literal characters and replacing each
 * {NAME} token, matched without regard to case, with a value from the environment, the process or
 * the launcher's own path. expand_into walks the spec and resolve_token appends each value. Tokens
 * built from other tokens (PROGRAM_BASE, PROGRAM_DIR, CACHE_DIR) call expand_into again on the
 * same expansion record, so every level shares one end pointer. An unknown token or a literal that
 * no longer fits refuses the spec; a value that does not fit ends the launcher.
 */
#include "fsutil/path_spec.h"

#include "fsutil/self_exe.h"
#include "launcher/errors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <pwd.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// A token name longer than 1023 bytes sets name_too_long and refuses the whole spec.
constexpr std::size_t TOKEN_NAME_BUFFER_SIZE = 1024;

// The text being built.  Nested expansions share it: they append at end,
// and removing trailing slashes may reach back to base but never before.
struct expansion {
    char *base;
    char *end;   // the terminator of the text so far
    char *limit; // one past the last byte of the buffer
};

bool expand_into(expansion &x, const char *spec);

void append_value(expansion &x, const char *value)
{
    std::size_t length = strlen(value);
    // Room is needed for the value and its terminator: with 10 bytes left, a value of 9 bytes fits
    // and one of 10 does not.
    if (length >= static_cast<std::size_t>(x.limit - x.end))
        stop_immediately("a path spec value does not fit the path buffer");
    memcpy(x.end, value, length + 1);
    x.end += length;
}

void remove_trailing_slashes(expansion &x)
{
    // Because the text is shared, this can also strip literal slashes written before the value:
    // "/x/{TEMP}" with TMPDIR="/" gives "/x//", which is cut back to "/x". It never goes before
    // base.
    while (x.end > x.base && x.end[-1] == '/')
        *--x.end = '\0';
}

bool is_decimal(const char *text)
{
    if (*text == '\0')
        return false;
    for (; *text; text++)
        if (*text < '0' || *text > '9')
            return false;
    return true;
}

// Replaces the text from start on with what dirname() makes of it.
void keep_directory_part(expansion &x, char *start)
{
    char copy[PATH_BUFFER_SIZE];
    // The text is copied first because dirname may modify its argument, and the result may point
    // into that copy.
    memcpy(copy, start, static_cast<std::size_t>(x.end - start) + 1);
    const char *directory = dirname(copy);
    std::size_t length = strlen(directory); // never longer than the input
    memmove(start, directory, length + 1);
    x.end = start + length;
}

bool resolve_token(expansion &x, const char *name)
{
    // When TMPDIR is unset, /tmp is used; trailing slashes are removed so that "{TEMP}/x" yields a
    // single slash.
    if (strcasecmp(name, "TEMP") == 0) {
        const char *tmpdir = getenv("TMPDIR");
        append_value(x, tmpdir ? tmpdir : "/tmp");
        remove_trailing_slashes(x);
        return true;
    }
    if (strcasecmp(name, "PROGRAM") == 0) {
        append_value(x, own_executable_path());
        return true;
    }
    if (strcasecmp(name, "PROGRAM_BASE") == 0) {
        char *start = x.end;
        // start keeps the old end, so only the appended own path is tested for the suffix:
        // "/opt/app.bin" becomes "/opt/app", and "/opt/app" is kept as it is.
        if (!expand_into(x, "{PROGRAM}"))
            return false;
        if (x.end - start >= 4 && strcasecmp(x.end - 4, ".bin") == 0) {
            x.end -= 4;
            *x.end = '\0';
        }
        return true;
    }
    if (strcasecmp(name, "PROGRAM_DIR") == 0) {
        char *start = x.end;
        // An empty own path is refused here instead of being passed to dirname.
        if (!expand_into(x, "{PROGRAM}") || x.end <= start)
            return false;
        keep_directory_part(x, start);
        return true;
    }
    if (strcasecmp(name, "PID") == 0) {
        // The launcher exports its own pid under this name before it forks, so a process it starts
        // that expands {PID} gets the launcher's pid instead of its own.
        const char *parent = getenv("TORVEL_ONEFILE_PARENT");
        if (parent) {
            if (!is_decimal(parent))
                stop_immediately("TORVEL_ONEFILE_PARENT is not a decimal process id");
            append_value(x, parent);
        } else {
            char pid_text[128];
            snprintf(pid_text, sizeof pid_text, "%d", static_cast<int>(getpid()));
            append_value(x, pid_text);
        }
        return true;
    }
    if (strcasecmp(name, "HOME") == 0) {
        const char *home = getenv("HOME");
        if (!home) {
            const passwd *entry = getpwuid(getuid());
            if (!entry || !entry->pw_dir)
                return false;
            home = entry->pw_dir;
        }
        append_value(x, home);
        remove_trailing_slashes(x);
        return true;
    }
    if (strcasecmp(name, "CACHE_DIR") == 0) {
        const char *cache = getenv("XDG_CACHE_HOME");
        // A relative XDG_CACHE_HOME is ignored, and the HOME-based default is used in its place.
        if (cache && cache[0] == '/')
            append_value(x, cache);
        else if (!expand_into(x, "{HOME}/.cache"))
            return false;
        remove_trailing_slashes(x);
        return true;
    }
    if (strcasecmp(name, "TIME") == 0) {
        // The first expansion stores seconds and microseconds, joined by an underscore, in the
        // environment, so later {TIME} tokens in this process and in the child it starts get the
        // same value.
        const char *start_time = getenv("TORVEL_ONEFILE_START");
        if (start_time) {
            append_value(x, start_time);
        } else {
            char time_text[1024];
            timeval now;
            gettimeofday(&now, nullptr);
            snprintf(time_text, sizeof time_text, "%ld_%ld", static_cast<long>(now.tv_sec),
                     static_cast<long>(now.tv_usec));
            setenv("TORVEL_ONEFILE_START", time_text, 1);
            append_value(x, time_text);
        }
        return true;
    }
    return false;
}

bool expand_into(expansion &x, const char *spec)
{
    char name[TOKEN_NAME_BUFFER_SIZE];
    std::size_t name_length = 0;
    bool inside = false;
    bool name_too_long = false;

    *x.end = '\0';
    for (const char *p = spec; *p; p++) {
        char c = *p;
        if (c == '{') {
            // A second '{' before any '}' restarts the name and drops what was collected so far.
            inside = true;
            name_length = 0;
            name_too_long = false;
        } else if (inside && c == '}') {
            inside = false;
            name[name_length] = '\0';
            if (name_too_long || !resolve_token(x, name))
                return false;
        } else if (inside) {
            if (name_length < sizeof name - 1)
                name[name_length++] = c;
            else
                name_too_long = true;
        } else {
            // Two bytes are needed: one for the character and one for the terminator written after
            // it.
            if (x.limit - x.end < 2)
                return false;
            *x.end++ = c;
            *x.end = '\0';
        }
    }
    return true; // an unfinished token is dropped
}

} // namespace

bool expand_path_spec(char *out, const char *spec, std::size_t capacity)
{
    if (capacity == 0)
        return false;
    expansion x{out, out, out + capacity};
    return expand_into(x, spec);
}
