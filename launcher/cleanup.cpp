#include "launcher/cleanup.h"

#include "fsutil/directories.h"
#include "launcher/child.h"
#include "launcher/startup.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sys/wait.h>

static volatile sig_atomic_t interruption_recorded;
static bool target_removed;

static constexpr int INTERRUPT_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM};
static struct sigaction original_actions[3];

// Only records: the clean-up walks directories and allocates, which must
// not run on top of whatever the interrupted code was doing.  Before
// unpacking begins there is nothing to clean up, so nothing is recorded.
void interrupt_handler(int)
{
    if (remove_target_on_exit)
        interruption_recorded = 1;
}

// A signal that was ignored when the launcher started stays ignored: who
// started it meant the application to be immune to it (as a background job
// of a shell is to the terminal's SIGINT and SIGQUIT), and the child
// inherits the same.  Clean-up on it would kill that child after the grace
// period.
void install_interrupt_handlers()
{
    struct sigaction action = {};
    action.sa_handler = interrupt_handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 3; i++) {
        sigaction(INTERRUPT_SIGNALS[i], nullptr, &original_actions[i]);
        if (original_actions[i].sa_handler != SIG_IGN)
            sigaction(INTERRUPT_SIGNALS[i], &action, nullptr);
    }
}

void restore_interrupt_dispositions()
{
    for (int i = 0; i < 3; i++)
        sigaction(INTERRUPT_SIGNALS[i], &original_actions[i], nullptr);
}

// Collects the child if it has ended.  Returns false while it runs.
static bool poll_child()
{
    for (;;) {
        int status = 0;
        pid_t result = waitpid(child_pid, &status, WNOHANG);
        if (result == 0)
            return false;
        if (result == child_pid) {
            record_child_end(status);
            return true;
        }
        if (errno == EINTR)
            continue;
        perror("waitpid");
        if (errno == ECHILD)
            child_pid = 0; // not ours to wait for: never signal that id
        return true;
    }
}

// Up to CHILD_GRACE_SECONDS of counted 200 ms sleeps for the child to end.
static void give_child_grace_period()
{
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    while (!poll_child()) {
        nanoseconds += CHILD_POLL_INTERVAL_NS;
        timespec interval = {0, CHILD_POLL_INTERVAL_NS};
        nanosleep(&interval, nullptr);
        seconds += nanoseconds / 1000000000;
        nanoseconds %= 1000000000;
        if (seconds >= CHILD_GRACE_SECONDS)
            return;
    }
}

void stop_child_and_cleanup()
{
    if (child_pid != 0) {
        int status = 0;
        pid_t probe = waitpid(child_pid, &status, WNOHANG);
        if (probe == child_pid)
            record_child_end(status);
        else if (probe == 0)
            give_child_grace_period();
        else if (errno == ECHILD)
            child_pid = 0;
        if (child_pid != 0)
            kill(child_pid, SIGKILL);
    }
    if (remove_target_on_exit) {
        remove_tree(target_directory);
        target_removed = true;
    }
}

bool interrupt_pending()
{
    return interruption_recorded != 0;
}

bool run_pending_cleanup()
{
    if (interruption_recorded) {
        interruption_recorded = 0;
        stop_child_and_cleanup();
    }
    return target_removed;
}
