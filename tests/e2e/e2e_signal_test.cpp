// Interruption by signals, and what the launcher leaves behind afterwards.
// Every step waits for an event (a file, a process state), never for time.
#include "tests/e2e/e2e_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

bool wait_until(const std::function<bool()> &condition, double timeout_seconds = 30)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The state letter of /proc/PID/stat ('R', 'S', 'T', 'Z', ...), 0 when gone.
char process_state(pid_t pid)
{
    std::string stat;
    try {
        stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (...) {
        return 0;
    }
    std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

std::vector<std::string> names_in(const std::string &directory)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(directory, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The signals pid ignores, from /proc/PID/status.
std::uint64_t ignored_signals(pid_t pid)
{
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("SigIgn:", 0) == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

// The number of the system call pid is blocked in; -1 while it runs, -2
// when the kernel does not tell.
long blocking_syscall(pid_t pid)
{
    std::string text;
    try {
        text = read_file("/proc/" + std::to_string(pid) + "/syscall");
    } catch (...) {
        return -2;
    }
    try {
        return std::stol(text);
    } catch (...) {
        return -1;
    }
}

// Kills the packed test child at the end of a test if the launcher left it
// running (on SIGHUP, or when a test fails early), so that no orphan
// outlives the test; only a process still running the packed "child" is hit.
struct ChildReaper {
    pid_t pid = 0;
    ~ChildReaper()
    {
        if (pid <= 0)
            return;
        try {
            if (read_file("/proc/" + std::to_string(pid) + "/comm") == "child\n")
                kill(pid, SIGKILL);
        } catch (...) {
        }
    }
};

class SignalTest : public LauncherTest {
protected:
    // Starts the launcher as leader of its own process group; its child
    // does `setup`, writes its pid, then does `then`.  Returns once the pid
    // is known.
    std::unique_ptr<RunningProcess> start_child(const std::vector<std::string> &setup,
                                                const std::vector<std::string> &then = {"pause"},
                                                const std::function<void()> &before_exec = {})
    {
        std::vector<std::string> actions = {"no-core"};
        actions.insert(actions.end(), setup.begin(), setup.end());
        actions.insert(actions.end(), {"pidfile", pidfile_});
        actions.insert(actions.end(), then.begin(), then.end());
        ProcessOptions options = options_for(write_app(), actions);
        options.own_process_group = true;
        options.before_exec = before_exec;
        auto launcher = start(options);
        if (wait_for_file(pidfile_) && wait_until([&] { return read_file(pidfile_) != ""; }))
            child_.pid = std::stoi(read_file(pidfile_));
        return launcher;
    }

    std::string pidfile_ = work_ / "child.pid";
    ChildReaper child_;
};

struct SignalCase {
    const char *name;
    int sig;
    bool to_group;                  // else to the launcher alone
    std::vector<std::string> setup; // child actions before it waits
    int exit_code;                  // expected end of the launcher
    int end_signal;
};

void PrintTo(const SignalCase &c, std::ostream *os)
{
    *os << c.name;
}

class SignalEndTest : public SignalTest, public ::testing::WithParamInterface<SignalCase> {};

// The launcher sends its child nothing but SIGKILL after the grace period,
// and ends as the child ended.
TEST_P(SignalEndTest, EndsAsTheChildEndedAndRemovesTheDirectory)
{
    const SignalCase &c = GetParam();
    auto launcher = start_child(c.setup);
    ASSERT_GT(child_.pid, 0) << "the child did not start";
    if (c.to_group)
        launcher->signal_group(c.sig);
    else
        launcher->signal(c.sig);
    ProcessResult r = launcher->wait();
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.end_signal);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(left_in_tmpdir().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Signal, SignalEndTest,
    ::testing::Values(
        // The child receives nothing, so it is killed after the grace period.
        SignalCase{"TermToLauncher", SIGTERM, false, {}, -1, SIGKILL},
        SignalCase{"IntToLauncher", SIGINT, false, {}, -1, SIGKILL},
        SignalCase{"QuitToLauncher", SIGQUIT, false, {}, -1, SIGKILL},
        // Both get it: the child's own end decides.
        SignalCase{"TermToGroupChildExits", SIGTERM, true, {"exit-on", "15", "7"}, 7, 0},
        SignalCase{"QuitToGroupChildExits", SIGQUIT, true, {"exit-on", "3", "42"}, 42, 0},
        SignalCase{"IntToGroupChildDies", SIGINT, true, {}, -1, SIGINT},
        SignalCase{"TermToGroupChildDies", SIGTERM, true, {}, -1, SIGTERM},
        SignalCase{"TermToGroupChildIgnores", SIGTERM, true, {"ignore", "15"}, -1, SIGKILL}),
    [](const ::testing::TestParamInfo<SignalCase> &param_info) { return std::string(param_info.param.name); });

TEST_F(SignalTest, HangupEndsTheLauncherAndLeavesTheDirectory)
{
    auto launcher = start_child({});
    ASSERT_GT(child_.pid, 0) << "the child did not start";
    launcher->signal(SIGHUP);
    ProcessResult r = launcher->wait();
    EXPECT_EQ(r.signal, SIGHUP);
    auto left = left_in_tmpdir();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("onefile_", 0), 0u) << left[0];
    EXPECT_EQ(access((tmp_ / left[0] + "/child").c_str(), F_OK), 0);
    EXPECT_NE(process_state(child_.pid), 0) << "the child should still run";
}

// A child that ends by itself during the grace period is not killed, and
// its exit code becomes the launcher's.
TEST_F(SignalTest, ChildThatEndsWithinTheGracePeriodKeepsItsExitCode)
{
    auto launcher = start_child({"exit-on", std::to_string(SIGUSR1), "6"});
    ASSERT_GT(child_.pid, 0) << "the child did not start";
    if (blocking_syscall(launcher->pid()) == -2)
        GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    launcher->signal(SIGTERM);
    ASSERT_TRUE(wait_until([&] {
        long call = blocking_syscall(launcher->pid());
        return call == SYS_nanosleep || call == SYS_clock_nanosleep || launcher->finished();
    }));
    ASSERT_FALSE(launcher->finished()) << "the launcher ended before the child";
    kill(child_.pid, SIGUSR1);
    ProcessResult r = launcher->wait();
    EXPECT_EQ(r.exit_code, 6);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(left_in_tmpdir().empty());
}

// Who started the launcher with the interruptions ignored meant the
// application to be immune to them: the launcher ignores them too, rather
// than kill the child after a grace period.
TEST_F(SignalTest, SignalsIgnoredOnEntryStayIgnored)
{
    auto launcher = start_child({"exit-on", std::to_string(SIGUSR1), "4"}, {"pause"}, [] {
        for (int sig : {SIGINT, SIGQUIT, SIGTERM})
            signal(sig, SIG_IGN);
    });
    ASSERT_GT(child_.pid, 0) << "the child did not start";
    std::uint64_t ignored = ignored_signals(launcher->pid());
    for (int sig : {SIGINT, SIGQUIT, SIGTERM})
        EXPECT_TRUE(ignored & (std::uint64_t{1} << (sig - 1))) << sig;
    kill(child_.pid, SIGUSR1);
    ProcessResult r = launcher->wait();
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_TRUE(left_in_tmpdir().empty());
}

// The child has ended but is not collected when the interruption is handled:
// the launcher collects it, sends no SIGKILL, and ends with its exit code.
TEST_F(SignalTest, ChildThatHasAlreadyEndedKeepsItsExitCode)
{
    std::string go = work_ / "go";
    auto launcher = start_child({}, {"wait-for", go, "exit", "5"});
    ASSERT_GT(child_.pid, 0) << "the child did not start";
    launcher->signal(SIGSTOP);
    ASSERT_TRUE(wait_until([&] { return process_state(launcher->pid()) == 'T'; }));
    write_file(go, "");
    ASSERT_TRUE(wait_until([&] { return process_state(child_.pid) == 'Z'; }));
    launcher->signal(SIGTERM);
    launcher->signal(SIGCONT);
    ProcessResult r = launcher->wait();
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(left_in_tmpdir().empty());
}

// A signal while an entry's content is being written.  The target directory
// is made beforehand under its known name, with a FIFO where the big entry
// goes: the launcher cannot finish that entry before the test has signalled
// and then read the FIFO.  Once the launcher has removed the directory, the
// test makes a new one of the same name, holding a "child" that leaves a
// mark: the launcher must neither write into it nor start anything from it.
TEST_F(SignalTest, SignalDuringUnpackingRemovesTheDirectoryAndStops)
{
    struct Case {
        const char *what;
        int sig;
        bool entry_after_fifo;
        std::string err; // with TARGET for the target directory
    } cases[] = {
        {"an entry still to come", SIGTERM, true, "Error, failed to open 'TARGET/after.txt' for writing.\n"},
        {"the last entry", SIGINT, false, "Error, couldn't launch child (exec): No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string target = tmp_ / "onefile_4242_unpacking";
        ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
        ASSERT_EQ(chmod(target.c_str(), 0700), 0);
        std::string fifo = target + "/big";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Reader first: the launcher's open for writing then returns at once.
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);

        std::vector<Entry> entries = {Entry::file("child", child_program(), true),
                                      Entry::file("big", std::string(1 << 20, 'x'))};
        if (c.entry_after_fifo)
            entries.push_back(Entry::file("after.txt", "after"));
        std::string app = write_launcher(launcher_file(stub(), compress_frame(entry_stream(entries))));
        ProcessOptions options = options_for(app, {"exit", "0"});
        options.env["TORVEL_ONEFILE_PARENT"] = "4242";
        options.env["TORVEL_ONEFILE_START"] = "unpacking";
        auto launcher = start(options);

        // Content in the FIFO: the launcher is writing the big entry, and
        // blocks once the pipe is full.
        pollfd readable = {reader, POLLIN, 0};
        ASSERT_TRUE(wait_until([&] { return poll(&readable, 1, 0) == 1 || launcher->finished(); }));
        ASSERT_FALSE(launcher->finished()) << launcher->wait().err;
        launcher->signal(c.sig);

        // Room in the pipe lets the launcher reach its next check point.
        char buffer[65536];
        while (read(reader, buffer, sizeof buffer) > 0) {
        }
        ASSERT_TRUE(wait_until([&] { return access(target.c_str(), F_OK) != 0 || launcher->finished(); }));
        std::string mark = work_ / "started-from-new-directory";
        ASSERT_EQ(mkdir(target.c_str(), 0700), 0) << "the directory was not removed";
        write_file(target + "/child", "#!/bin/sh\n: > '" + mark + "'\n", 0755);

        bool drained = wait_until([&] { return read(reader, buffer, sizeof buffer) == 0; }); // no writer left
        close(reader);
        EXPECT_TRUE(drained);
        ProcessResult r = launcher->wait();
        EXPECT_EQ(r.exit_code, 2);
        std::string expected = c.err;
        if (std::size_t at = expected.find("TARGET"); at != std::string::npos)
            expected.replace(at, 6, target);
        EXPECT_EQ(r.err, expected);
        EXPECT_NE(access(mark.c_str(), F_OK), 0) << "something was started from the new directory";
        EXPECT_EQ(names_in(target), std::vector<std::string>{"child"});
        std::error_code ignored;
        std::filesystem::remove_all(target, ignored);
        EXPECT_TRUE(left_in_tmpdir().empty());
    }
}

} // namespace
