// The launched child: what it is given, and how its end becomes the
// launcher's end.
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/private_mount.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// "<seconds>_<microseconds>", both decimal.
bool is_time_stamp(const std::string &text)
{
    // Splits at the first underscore and needs a non-empty run of decimal digits on each side. So
    // "1_2" passes, but "1_", "_2" and "12" fail, and so does "1_2_3", because its second part
    // "2_3" holds an underscore.
    std::size_t underscore = text.find('_');
    auto digits = [](const std::string &part) {
        return !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
    };
    return underscore != std::string::npos && digits(text.substr(0, underscore)) &&
           digits(text.substr(underscore + 1));
}

class ChildLaunchTest : public LauncherTest {
protected:
    std::string real_path(const std::string &path)
    {
        char resolved[PATH_MAX];
        // Falls back to the path as given when realpath fails, so a failed comparison still shows
        // a readable path.
        return realpath(path.c_str(), resolved) ? resolved : path;
    }

    std::string app_with(const std::vector<Entry> &entries)
    {
        // Builds the launcher from the inside out: the entries are streamed, compressed into a
        // frame, put after the stub and written out. The returned path is what run() starts.
        return write_launcher(launcher_file(stub(), compress_frame(entry_stream(entries))));
    }
};

// The lines of the test child's "report": "key=value", and "env NAME=value"
// under NAME.
std::map<std::string, std::string> parse_report(const std::string &out)
{
    std::map<std::string, std::string> report;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // Drops the "env " prefix so environment lines are keyed by the variable name alone. For
        // example, "env TORVEL_ONEFILE_PARENT=42" gives key TORVEL_ONEFILE_PARENT and value 42.
        if (line.rfind("env ", 0) == 0)
            line.erase(0, 4);
        // Splits at the first '=', so a value may itself contain '='. Lines with no '=' are
        // skipped, and emplace keeps the first of duplicate keys.
        std::size_t eq = line.find('=');
        if (eq != std::string::npos)
            report.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return report;
}

// The descriptor numbers of a "fds=0:target,1:target" value.
std::vector<int> descriptor_numbers(const std::string &fds)
{
    std::vector<int> numbers;
    std::istringstream items(fds);
    for (std::string item; std::getline(items, item, ',');)
        numbers.push_back(std::stoi(item.substr(0, item.find(':'))));
    return numbers;
}

TEST_F(ChildLaunchTest, EndsWithTheChildsExitCode)
{
    std::string app = write_app();
    for (int code : {0, 3, 255}) {
        SCOPED_TRACE(code);
        ProcessResult r = run(app, {"exit", std::to_string(code)});
        EXPECT_EQ(r.exit_code, code);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(left_in_tmpdir().empty());
    }
}

// The launcher ends by the child's signal, without a core dump of its own
// even where the limits allow one (the child dumps none: no-core).
TEST_F(ChildLaunchTest, EndsByTheSignalThatEndedTheChild)
{
    std::string app = write_app();
    for (int sig : {SIGKILL, SIGSEGV, SIGTERM}) {
        SCOPED_TRACE(sig);
        ScratchDir cwd("torvel-cwd");
        // With "no-core" the child dumps no core, so any core dump could only come from the
        // launcher itself.
        ProcessOptions options = options_for(app, {"no-core", "kill-self", std::to_string(sig)});
        std::string directory = cwd.path();
        options.before_exec = [directory] {
            struct rlimit core;
            getrlimit(RLIMIT_CORE, &core);
            // Raises the soft core limit to the hard one in the launcher before exec. A core dump
            // by the launcher would then be allowed, which makes the core_dumped check meaningful.
            core.rlim_cur = core.rlim_max;
            setrlimit(RLIMIT_CORE, &core);
            // The launcher runs in an empty scratch directory, so a core file written there would
            // show up in cwd.entries().
            if (chdir(directory.c_str()) != 0)
                _exit(126);
        };
        ProcessResult r = run_process(options);
        EXPECT_EQ(r.signal, sig) << r.err;
        EXPECT_FALSE(r.core_dumped);
        EXPECT_TRUE(cwd.entries().empty());
        EXPECT_TRUE(left_in_tmpdir().empty());
    }
}

TEST_F(ChildLaunchTest, ReportsAFailedExecAndCleansUp)
{
    // The launcher execs the first entry. Without execute permission that fails with EACCES; with
    // no entries at all, exec fails with ENOENT.
    struct Case {
        const char *what;
        std::vector<Entry> entries;
        std::string err;
    } cases[] = {
        {"first entry without execute permission",
         {Entry::file("child", child_program(), false), Entry::file("data", "x")},
         "Error, couldn't launch child (exec): Permission denied\n"},
        {"no entry before the end marker", {}, "Error, couldn't launch child (exec): No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ProcessResult r = run(app_with(c.entries));
        // Both exec failures end with status 2 and leave stdout empty.
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(left_in_tmpdir().empty());
    }
}

// argv[0] and TORVEL_ONEFILE_DIRECTORY come from the launcher file's real
// path however it was started; the rest of the command line is unchanged.
TEST_F(ChildLaunchTest, GivesTheChildItsCommandLineAndEnvironment)
{
    std::string app = write_app();
    std::string real_app = real_path(app);
    std::string real_directory = real_path(work_.path());
    ScratchDir links("torvel-links");
    std::string link = links / "run-me";
    ASSERT_EQ(symlink(app.c_str(), link.c_str()), 0);
    // "b c" and the empty last argument check that arguments are passed on without splitting or
    // dropping. Together with argv[0] they make argc 6.
    const std::vector<std::string> args = {"report", "exit", "0", "b c", ""};

    struct Case {
        const char *what;
        std::string program;
        std::string cwd;
        std::optional<std::string> inherited_parent;
    } cases[] = {
        {"absolute path", app, "", std::nullopt},
        {"through a symbolic link", link, "", std::nullopt},
        {"relative path, inherited parent id", "./app", work_.path(), "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ProcessOptions options = options_for(c.program, args);
        // In the third case, the inherited value "1" must be replaced by the launcher's own pid.
        options.env["TORVEL_ONEFILE_PARENT"] = c.inherited_parent;
        if (!c.cwd.empty()) {
            std::string directory = c.cwd;
            options.before_exec = [directory] {
                if (chdir(directory.c_str()) != 0)
                    _exit(126);
            };
        }
        // Uses start rather than run so the launcher's pid is known. The child must see that pid
        // as TORVEL_ONEFILE_PARENT.
        auto launcher = start(options);
        pid_t launcher_pid = launcher->pid();
        ProcessResult r = launcher->wait();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto report = parse_report(r.out);

        EXPECT_EQ(report["argc"], "6");
        EXPECT_EQ(report["argv[0]"], real_app);
        for (std::size_t i = 0; i < args.size(); i++)
            EXPECT_EQ(report["argv[" + std::to_string(i + 1) + "]"], args[i]);
        EXPECT_EQ(report["TORVEL_ONEFILE_PARENT"], std::to_string(launcher_pid));
        // The expected directory is the resolved work directory that holds the app, including when
        // the launcher is started through a link in another directory.
        EXPECT_EQ(report["TORVEL_ONEFILE_DIRECTORY"], real_directory);
        EXPECT_EQ(report["TORVEL_ORIGINAL_ARGV0"], c.program);
        EXPECT_TRUE(is_time_stamp(report["TORVEL_ONEFILE_START"]))
            << report["TORVEL_ONEFILE_START"];
        // Only descriptors 0, 1 and 2 may be open in the child, so no descriptor the launcher
        // opened reaches it.
        EXPECT_EQ(descriptor_numbers(report["fds"]), (std::vector<int>{0, 1, 2})) << report["fds"];
        // An empty blocked list and default dispositions show that the launcher's own signal setup
        // does not reach the child.
        EXPECT_EQ(report["blocked"], "");
        for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGCHLD})
            EXPECT_EQ(report["disposition[" + std::to_string(sig) + "]"], "default") << sig;
        EXPECT_TRUE(left_in_tmpdir().empty());
    }
}

// The launcher catches and blocks signals for itself only: what it
// inherited is what the child gets.
TEST_F(ChildLaunchTest, PassesItsInheritedSignalStateOnToTheChild)
{
    ProcessOptions options = options_for(write_app(), {"report"});
    options.before_exec = [] {
        // Runs in the launcher process before exec. The ignored SIGQUIT and blocked SIGUSR2 are
        // inherited state that the child must see unchanged.
        signal(SIGQUIT, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
    };
    ProcessResult r = run_process(options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto report = parse_report(r.out);
    // The report lists each blocked signal number followed by a comma, so one blocked signal reads
    // as its number and a comma.
    EXPECT_EQ(report["blocked"], std::to_string(SIGUSR2) + ",");
    EXPECT_EQ(report["disposition[" + std::to_string(SIGQUIT) + "]"], "ignore");
    for (int sig : {SIGINT, SIGTERM, SIGCHLD})
        EXPECT_EQ(report["disposition[" + std::to_string(sig) + "]"], "default") << sig;
}

TEST_F(ChildLaunchTest, StartedWithoutArgumentsTheChildGetsTheOwnPathOnly)
{
    ProcessOptions options = options_for(write_app());
    // Starts the launcher with no command line arguments, so the test child takes its actions from
    // TEST_CHILD_ACTIONS instead.
    options.empty_argv = true;
    options.env["TEST_CHILD_ACTIONS"] = "report";
    ProcessResult r = run_process(options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto report = parse_report(r.out);
    EXPECT_EQ(report["argc"], "1");
    EXPECT_EQ(report["argv[0]"], real_path(work_ / "app"));
    // The count is checked first because operator[] would insert an empty value, and the next
    // check would then pass even if the variable were absent.
    ASSERT_TRUE(report.count("TORVEL_ORIGINAL_ARGV0"));
    EXPECT_EQ(report["TORVEL_ORIGINAL_ARGV0"], "");
    EXPECT_TRUE(left_in_tmpdir().empty());
}

// In a private mount namespace, a fresh tmpfs without execute permission
// over directory.
bool mount_noexec_tmpfs(const std::string &directory)
{
    // Both steps change the calling process's mounts. That is why callers run this only in a
    // forked probe or in before_exec.
    return enter_private_mount_namespace() && mount_tmpfs(directory, MS_NOEXEC, "mode=0700");
}

TEST_F(ChildLaunchTest, ExplainsAnExecRefusedByANoexecMount)
{
    std::string tmpdir = tmp_.path();
    // Tries the mount first in a throwaway child, so a host without that ability skips the test
    // instead of failing it.
    pid_t probe = fork();
    ASSERT_GE(probe, 0);
    if (probe == 0)
        _exit(mount_noexec_tmpfs(tmpdir) ? 0 : 1);
    int status = 0;
    waitpid(probe, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        GTEST_SKIP() << "no private mount namespace with a noexec tmpfs can be made here";

    ProcessOptions options = options_for(write_app(), {"exit", "0"});
    // Makes the same mount in the launcher before exec. TMPDIR then refuses execution and the
    // unpacked child cannot be run.
    options.before_exec = [tmpdir] {
        if (!mount_noexec_tmpfs(tmpdir))
            _exit(126);
    };
    ProcessResult r = run_process(options);
    EXPECT_EQ(r.exit_code, 2);
    // Expects exactly two stderr lines: the exec error, then a hint naming noexec and TMPDIR. A
    // third line fails the test.
    std::istringstream lines(r.err);
    std::string first, second, more;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(first, "Error, couldn't launch child (exec): Permission denied") << r.err;
    EXPECT_NE(second.find("noexec"), std::string::npos) << r.err;
    EXPECT_NE(second.find("TMPDIR"), std::string::npos) << r.err;
    EXPECT_FALSE(std::getline(lines, more)) << r.err;
}

} // namespace
