/*
 * Keeps the launcher's own path. The shared link buffer is filled from /proc/self/exe, and its
 * first non-empty copy is cached and returned until forget_own_path empties both.
 */
#include "fsutil/self_exe.h"

#include "launcher/errors.h"

#include <cstring>
#include <unistd.h>

char self_exe_link[PATH_BUFFER_SIZE];
static char own_path_cache[PATH_BUFFER_SIZE];

void read_self_exe_link()
{
    // Clearing the buffer first supplies the terminator, because readlink writes none.
    memset(self_exe_link, 0, sizeof self_exe_link);
    if (readlink("/proc/self/exe", self_exe_link, sizeof self_exe_link - 1) < 0)
        stop_immediately("couldn't read the link /proc/self/exe");
}

void forget_own_path()
{
    memset(self_exe_link, 0, sizeof self_exe_link);
    memset(own_path_cache, 0, sizeof own_path_cache);
}

const char *own_executable_path()
{
    if (own_path_cache[0] != '\0')
        return own_path_cache;
    if (self_exe_link[0] == '\0')
        read_self_exe_link();
    memcpy(own_path_cache, self_exe_link, sizeof own_path_cache);
    return own_path_cache;
}
