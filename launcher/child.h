// Launching the child, waiting for it, and passing its end on.
#pragma once

#include <sys/types.h>

// The child's id while it runs and has not been collected; 0 otherwise.
extern pid_t child_pid;

// The full path of the first archive entry; empty when there was none.
extern char child_executable[];

// Records that a wait collected the child with the given wait status.
void record_child_end(int wait_status);

// Exports the child's environment, forks, execs the child, waits, cleans
// up and returns the launcher's exit status (or re-raises the child's
// terminating signal).
int run_child(int argc, char **argv);
