/*
 * Sends every end of the launcher through launcher_exit. In a fuzz build with a landing set, it
 * longjmps back to the harness, clearing the landing first so that a later end exits normally;
 * otherwise it calls exit. Each fail helper prints its message and ends with status 2.
 */
#include "launcher/errors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef TORVEL_FUZZING
std::jmp_buf *launcher_exit_landing;
int launcher_exit_status;
#endif

void launcher_exit(int status)
{
#ifdef TORVEL_FUZZING
    if (launcher_exit_landing) {
        std::jmp_buf *landing = launcher_exit_landing;
        launcher_exit_landing = nullptr;
        launcher_exit_status = status;
        std::longjmp(*landing, 1);
    }
#endif
    exit(status);
}

void report_errno(const char *text, int error_number)
{
    fprintf(stderr, "%s: %s\n", text, strerror(error_number));
}

void fail_errno(const char *text, int error_number)
{
    report_errno(text, error_number);
    launcher_exit(2);
}

void fail(const char *text)
{
    // Unlike the other helpers, this one writes to standard output.
    puts(text);
    launcher_exit(2);
}

void stop_immediately(const char *what)
{
    fprintf(stderr, "Error, %s.\n", what);
    launcher_exit(2);
}
