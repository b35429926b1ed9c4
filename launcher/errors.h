// Error reporting and the ways the launcher ends.
#pragma once

// Writes "text: strerror(error_number)" to standard error and returns.
void report_errno(const char *text, int error_number);

// report_errno, then ends the process with status 2.
[[noreturn]] void fail_errno(const char *text, int error_number);

// Writes text and a newline to standard output, then ends with status 2.
[[noreturn]] void fail(const char *text);

// Ends at once when a value does not fit its buffer or cannot be read:
// one line "Error, <what>." on standard error, status 2, no clean-up.
[[noreturn]] void stop_immediately(const char *what);

// Every end of the launcher process goes through here.
[[noreturn]] void launcher_exit(int status);

#ifdef TORVEL_FUZZING
#include <csetjmp>
// In a fuzz build a harness that points this at its jump buffer gets
// launcher_exit back as a longjmp, with the status in launcher_exit_status,
// and goes on with the next input; with no buffer set it exits as usual.
extern std::jmp_buf *launcher_exit_landing;
extern int launcher_exit_status;
#endif
