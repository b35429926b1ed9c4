#include "launcher/errors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void launcher_exit(int status)
{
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
    puts(text);
    launcher_exit(2);
}

void stop_immediately(const char *what)
{
    fprintf(stderr, "Error, %s.\n", what);
    launcher_exit(2);
}
