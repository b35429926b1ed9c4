// Runs programs as a user would, with output captured in files.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

struct ProcessResult {
    int exit_code = -1; // -1 when ended by a signal
    int signal = 0;     // the terminating signal, 0 when it exited
    bool core_dumped = false; // the end wrote a core dump
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::string program;
    std::vector<std::string> args;   // argv[1..]
    std::string argv0;               // defaults to program
    bool empty_argv = false;         // start with argc == 0
    std::map<std::string, std::optional<std::string>> env; // set, or unset with nullopt
    bool own_process_group = false;  // so a signal can go to the whole group
    std::string stdin_path = "/dev/null";
    // Runs in the new process right before the exec, after the standard
    // streams, signal mask and dispositions have been set up: for a working
    // directory, limits, inherited signal state or namespaces of a test.
    // It may _exit() when it cannot do its part.
    std::function<void()> before_exec;
    // Held (traced) right after the exec, before any of its own code runs,
    // until RunningProcess::resume(): a test can change the file system
    // under a started program.
    bool stop_after_exec = false;
};

// A started process; its output goes to files in a scratch directory.
class RunningProcess {
public:
    RunningProcess(const ProcessOptions &options, const std::string &output_dir);
    RunningProcess(const RunningProcess &) = delete;
    RunningProcess &operator=(const RunningProcess &) = delete;
    ~RunningProcess();

    pid_t pid() const { return pid_; }
    void signal(int sig) const;       // to the process alone
    void signal_group(int sig) const; // to its process group (own_process_group)
    // Waits for the end (killing it after timeout_seconds) and collects output.
    ProcessResult wait(double timeout_seconds = 60);
    bool finished();                  // reaps without blocking
    void resume();                    // lets a stop_after_exec process run

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string out_path_, err_path_;
};

ProcessResult run_process(const ProcessOptions &options, double timeout_seconds = 60);

// Polls until path exists; false after timeout_seconds.
bool wait_for_file(const std::string &path, double timeout_seconds = 30);

// A fresh directory under /tmp, removed with its contents on destruction.
class ScratchDir {
public:
    explicit ScratchDir(const std::string &prefix = "torvel-test");
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    // Names directly inside, sorted.
    std::vector<std::string> entries() const;

private:
    std::string path_;
};

} // namespace testing_support
