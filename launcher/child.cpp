#include "launcher/child.h"

#include "fsutil/self_exe.h"
#include "launcher/cleanup.h"
#include "launcher/errors.h"
#include "launcher/startup.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

pid_t child_pid;
char child_executable[PATH_BUFFER_SIZE];

static int child_wait_status;
static bool child_end_known;

static sigset_t original_mask;
static struct sigaction original_child_action;

void record_child_end(int wait_status)
{
    child_pid = 0;
    child_wait_status = wait_status;
    child_end_known = true;
}

static void export_child_environment(int argc, char **argv)
{
    char pid_text[128];
    snprintf(pid_text, sizeof pid_text, "%ld", static_cast<long>(getpid()));
    setenv("TORVEL_ONEFILE_PARENT", pid_text, 1);

    char own_path[PATH_BUFFER_SIZE];
    const char *path = own_executable_path();
    std::size_t length = strlen(path);
    if (length >= sizeof own_path)
        stop_immediately("the own path does not fit the path buffer");
    memcpy(own_path, path, length + 1);
    setenv("TORVEL_ONEFILE_DIRECTORY", dirname(own_path), 1);

    setenv("TORVEL_ORIGINAL_ARGV0", argc > 0 ? argv[0] : "", 1);
}

static void on_child_ended(int) {}

// From here until the wait, the three interruptions and SIGCHLD are only
// taken inside sigsuspend, so no clean-up runs between fork and the
// storing of child_pid, and none in the child before it execs.
static void block_signals_for_launch()
{
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGQUIT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGCHLD);
    sigprocmask(SIG_BLOCK, &blocked, &original_mask);

    // A handler of our own: an inherited SIG_IGN would reap the child
    // before the launcher could learn how it ended.
    struct sigaction action = {};
    action.sa_handler = on_child_ended;
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, &original_child_action);
}

static void explain_noexec_mount()
{
    struct statvfs file_system;
    if (statvfs(target_directory, &file_system) == 0 && (file_system.f_flag & ST_NOEXEC))
        fprintf(stderr,
                "The directory '%s' is on a file system mounted noexec; "
                "set TMPDIR to a directory that allows execution.\n",
                target_directory);
}

[[noreturn]] static void exec_child(int argc, char **argv)
{
    restore_interrupt_dispositions();
    sigaction(SIGCHLD, &original_child_action, nullptr);
    sigprocmask(SIG_SETMASK, &original_mask, nullptr);

    if (self_exe_link[0] == '\0')
        read_self_exe_link();
    char *own_path_only[] = {self_exe_link, nullptr};
    char **child_argv = argc > 0 ? argv : own_path_only;
    child_argv[0] = self_exe_link;
    execv(child_executable, child_argv);

    int error_number = errno;
    report_errno("Error, couldn't launch child (exec)", error_number);
    if (error_number == EACCES)
        explain_noexec_mount();
    _exit(2); // the launcher cleans up once it has collected this process
}

// Waits until the child has been collected, acting on interruptions as
// they come.  False when the wait failed without learning how it ended.
static bool wait_for_child()
{
    sigset_t wait_mask = original_mask;
    sigdelset(&wait_mask, SIGCHLD);
    for (;;) {
        run_pending_cleanup();
        if (child_pid == 0)
            return child_end_known;
        int status = 0;
        pid_t result = waitpid(child_pid, &status, WNOHANG);
        if (result == child_pid) {
            record_child_end(status);
            return true;
        }
        if (result == 0)
            sigsuspend(&wait_mask);
        else if (errno != EINTR)
            return false;
    }
}

// The child's exit code, or its terminating signal raised on the launcher
// so that the caller sees the same end as from the application itself.
static int pass_on_child_end(int wait_status)
{
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (!WIFSIGNALED(wait_status))
        return 2;
    int signal_number = WTERMSIG(wait_status);
    // The child has already dumped its core if it was going to.  The limit
    // stops a core file; a core_pattern pipe ignores limits, and only a
    // process that is not dumpable is spared a second crash report there.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    fflush(nullptr);
    signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    return 128 + signal_number;
}

int run_child(int argc, char **argv)
{
    export_child_environment(argc, argv);
    block_signals_for_launch();

    // An interruption after unpacking has removed the directory: starting
    // anything from that path now could run what someone else put there.
    if (run_pending_cleanup())
        fail_errno("Error, couldn't launch child (exec)", ENOENT);

    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        int error_number = errno;
        stop_child_and_cleanup();
        fail_errno("Error, couldn't launch child (fork)", error_number);
    }
    if (pid == 0)
        exec_child(argc, argv);
    child_pid = pid;

    bool end_known = wait_for_child();
    stop_child_and_cleanup();
    return end_known ? pass_on_child_end(child_wait_status) : 2;
}
