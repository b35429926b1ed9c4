/*
 * Starts programs with fork and execve, with standard output and error redirected to files, and
 * collects their results. The child environment merges the test's own environment with
 * ProcessOptions overrides. A RunningProcess owns its child until it is reaped: wait polls
 * finished until exit or timeout, then reads both files, and the destructor kills any unreaped
 * child and removes the files. ScratchDir supplies the directories those files, and the tests,
 * use.
 */
#include "tests/support/process.h"

#include "tests/support/launcher_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace testing_support {

// Copies this process's environment, then applies overrides: a value sets, nullopt removes; the
// map sorts the result by name.
static std::vector<std::string> child_environment(const ProcessOptions &options)
{
    std::map<std::string, std::string> env;
    for (char **e = environ; *e; e++) {
        const char *eq = strchr(*e, '=');
        if (eq)
            env[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
    for (const auto &[name, value] : options.env) {
        if (value)
            env[name] = *value;
        else
            env.erase(name);
    }
    std::vector<std::string> out;
    for (const auto &[name, value] : env)
        out.push_back(name + "=" + value);
    return out;
}

static int counter;

RunningProcess::RunningProcess(const ProcessOptions &options, const std::string &output_dir)
{
    // The pid and a running counter make the output file names unique within the directory.
    std::string stem = output_dir + "/proc" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    out_path_ = stem + ".out";
    err_path_ = stem + ".err";

    std::vector<std::string> args;
    if (!options.empty_argv) {
        args.push_back(options.argv0.empty() ? options.program : options.argv0);
        args.insert(args.end(), options.args.begin(), options.args.end());
    }
    std::vector<std::string> env = child_environment(options);
    // argv and envp point into args and env, which live until execve, so the child only has to
    // hand them over.
    std::vector<char *> argv, envp;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        if (options.own_process_group)
            setpgid(0, 0);
        int in = open(options.stdin_path.c_str(), O_RDONLY);
        int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // 127 means a standard stream could not be opened.
        if (in < 0 || out < 0 || err < 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Closes the test's own descriptors so the program inherits only the three standard
        // streams.
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        // The signal mask and ignored dispositions survive exec, so the child starts from defaults
        // unless before_exec changes them.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE})
            ::signal(sig, SIG_DFL);
        if (options.before_exec)
            options.before_exec();
        // A process traced by TRACEME stops with SIGTRAP after a successful execve, which the
        // parent waits for below.
        if (options.stop_after_exec)
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execve(options.program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (options.own_process_group)
        setpgid(pid_, pid_); // both sides, so it holds before any signal is sent
    if (options.stop_after_exec) {
        // A traced process stops with SIGTRAP once its exec has succeeded.
        if (waitpid(pid_, &status_, 0) != pid_)
            throw std::runtime_error("waitpid failed");
        // Not stopped means the child already exited, with status 127; status_ keeps that result
        // for wait.
        if (!WIFSTOPPED(status_))
            reaped_ = true; // the exec failed
    }
}

RunningProcess::~RunningProcess()
{
    // An unreaped child is killed and reaped so no zombie remains, then both output files are
    // removed.
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
}

void RunningProcess::signal(int sig) const
{
    kill(pid_, sig);
}

void RunningProcess::signal_group(int sig) const
{
    // A negative pid addresses the process group whose ID is the child's pid, which only exists
    // with own_process_group.
    kill(-pid_, sig);
}

void RunningProcess::resume()
{
    // Detaching without a signal lets the stopped process continue.
    if (!reaped_)
        ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
}

bool RunningProcess::finished()
{
    if (reaped_)
        return true;
    // WNOHANG returns 0 while the child is still running.
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_)
        reaped_ = true;
    return reaped_;
}

ProcessResult RunningProcess::wait(double timeout_seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    while (!finished()) {
        // On timeout the child is killed and reaped before throwing, so the destructor finds it
        // reaped and only removes the files.
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            reaped_ = true;
            throw std::runtime_error("process did not end within the timeout");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ProcessResult result;
    // A stopped status is not decoded: exit_code stays -1 and signal 0.
    if (WIFEXITED(status_))
        result.exit_code = WEXITSTATUS(status_);
    else if (WIFSIGNALED(status_)) {
        result.signal = WTERMSIG(status_);
        result.core_dumped = WCOREDUMP(status_);
    }
    result.out = read_file(out_path_);
    result.err = read_file(err_path_);
    return result;
}

ProcessResult run_process(const ProcessOptions &options, double timeout_seconds)
{
    // process is declared after output, so it is destroyed first and deletes its files before the
    // directory is removed.
    ScratchDir output("torvel-output");
    RunningProcess process(options, output.path());
    return process.wait(timeout_seconds);
}

bool wait_for_file(const std::string &path, double timeout_seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    // Polls every 2 ms until the path exists or the deadline passes.
    while (access(path.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

ScratchDir::ScratchDir(const std::string &prefix)
{
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp replaces the six X characters in place and creates the directory, accessible only to
    // its owner.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
    // Tests may leave read-only directories behind on purpose.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDir::entries() const
{
    std::vector<std::string> names;
    // Throws if the directory has been removed, since this iterator takes no error code.
    for (const auto &e : std::filesystem::directory_iterator(path_))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace testing_support
