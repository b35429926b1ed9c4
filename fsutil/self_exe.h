// The launcher's own path, read once from /proc/self/exe.
#pragma once

#include "payload/format.h"

extern char self_exe_link[PATH_BUFFER_SIZE];

// Reads the /proc/self/exe link into self_exe_link (at most 4095 bytes);
// an unreadable link ends the launcher at once.
void read_self_exe_link();

// The link text, cached; never to be freed or written by the caller.
const char *own_executable_path();

// Empties self_exe_link and the cache, so the next own_executable_path
// reads the link again, or takes what a fuzz harness put into
// self_exe_link.
void forget_own_path();
