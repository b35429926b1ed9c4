// Failures that no launcher file can provoke: a C library call that fails
// (through the preloaded fault injection library of tests/fault), a full
// file system and a read-only one.  Each case checks the message, the
// stream it goes to, the exit status and what is left on disk.
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/fault_injection.h"
#include "tests/support/private_mount.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

// Everything below directory, as sorted relative paths.
Names tree_below(const std::string &directory)
{
    Names names;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(directory, error); it != fs::recursive_directory_iterator();
         it.increment(error))
        names.push_back(it->path().lexically_relative(directory).string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

struct FaultCase {
    const char *what;
    Fault fault;
    int exit_code;
    // The mode that the child's "tree" shows for "tool"; nullptr when the
    // child did not run.
    const char *tool_mode;
    std::string out, err; // after the child's output; TARGET stands for the target directory
    // What stays below the target directory; nullopt when it must be gone.
    std::optional<Names> left;
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.what;
}

// The preloaded library and a sanitizer runtime do not mix: the sanitizer
// build has no fault library.
#if defined(TORVEL_FAULT_LIBRARY) && !defined(__SANITIZE_ADDRESS__)
const char *const FAULT_LIBRARY = TORVEL_FAULT_LIBRARY;
#else
const char *const FAULT_LIBRARY = nullptr;
#endif

const std::string TARGET_NAME = "onefile_4242_1_2";
const std::string ALLOC_ERROR = "Error, couldn't allocate memory.\n";
const std::string UNPACK_ERROR = "Error, couldn't unpack file to target path.: ";

class FaultTest : public LauncherTest {
protected:
    const std::string target = tmp_ / TARGET_NAME;

    // The application: the test child, a second executable, a file in a
    // subdirectory and a link to it.
    std::string app()
    {
        return write_app({Entry::file("tool", "tool", true), Entry::file("sub/data.txt", "data\n"),
                          Entry::symlink("link", "sub/data.txt")});
    }

    // The child lists what was unpacked and ends with 3.  The target
    // directory has a known name and files a known mode.  With a fault, the
    // library is preloaded (an empty one leaves it without work).
    ProcessOptions options(const std::string &file, const std::optional<Fault> &fault)
    {
        ProcessOptions o = options_for(file, {"tree", "exit", "3"});
        o.env["TORVEL_ONEFILE_PARENT"] = "4242";
        o.env["TORVEL_ONEFILE_START"] = "1_2";
        o.before_exec = [] { umask(022); };
        if (fault && FAULT_LIBRARY)
            inject_fault(o, FAULT_LIBRARY, *fault);
        return o;
    }

    // The test child's "tree" of the application, with the mode of "tool".
    static std::string tree(const char *tool_mode)
    {
        return "child file 0745 " + std::to_string(child_program().size()) +
               "\n"
               "link link -> sub/data.txt\n"
               "sub dir 0700\n"
               "sub/data.txt file 0644 5\n"
               "tool file " + tool_mode + " 4\n";
    }

    void expect_left(const std::optional<Names> &left)
    {
        if (!left) {
            EXPECT_EQ(left_in_tmpdir(), Names{});
            return;
        }
        EXPECT_EQ(left_in_tmpdir(), Names{TARGET_NAME});
        EXPECT_EQ(tree_below(target), *left);
    }
};

// For the tests that preload the library.
class InjectedFaultTest : public FaultTest {
protected:
    void SetUp() override
    {
        if (!FAULT_LIBRARY)
            GTEST_SKIP() << "no fault library in a sanitizer build";
    }
};

class FaultRowTest : public InjectedFaultTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultRowTest, EndsAsDocumentedAndLeavesWhatIsDocumented)
{
    const FaultCase &c = GetParam();
    ProcessResult r = run_process(options(app(), c.fault));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, (c.tool_mode ? tree(c.tool_mode) : "") + replaced(c.out, "TARGET", target));
    EXPECT_EQ(r.err, replaced(c.err, "TARGET", target));
    expect_left(c.left);
    if (c.fault.call == "fwrite") { // two whole 32 KiB pieces were written before the failure
        EXPECT_EQ(fs::file_size(target + "/child"), 2u * 32768);
    }
    if (c.fault.call == "fdopen") { // created, then left empty
        EXPECT_EQ(fs::file_size(target + "/child"), 0u);
    }
}

const Names EVERYTHING = {"child", "link", "sub", "sub/data.txt", "tool"};
const auto GONE = std::nullopt;

// Calls in the order the launcher makes them.  Opens: the own file, then
// child, tool, sub/data.txt.  Directories made: the target, then sub.
// Executables: child, then tool.
INSTANTIATE_TEST_SUITE_P(
    Fault, FaultRowTest,
    ::testing::Values(
        FaultCase{"preloaded but not configured", Fault{}, 3, "0745", "", "", GONE},
        FaultCase{"own path cannot be read", fail_call("readlink", 1, 1, "ENOENT"), 2, nullptr, "",
                  "Error, couldn't read the link /proc/self/exe.\n", GONE},
        FaultCase{"open of the own file", fail_call("open", 1, 1, "EACCES"), 2, nullptr, "",
                  "Error, couldn't find attached data:open: Permission denied\n", GONE},
        FaultCase{"lseek to the end of the own file", fail_call("lseek", 1, 1, "EIO"), 2, nullptr, "",
                  "Error, couldn't find attached data:lseek: Input/output error\n", GONE},
        FaultCase{"lseek back to the start", fail_call("lseek", 2, 1, "EIO"), 2, nullptr, "",
                  "Error, couldn't find attached data:lseek: Input/output error\n", GONE},
        FaultCase{"mmap of the own file", fail_call("mmap", 1, 1, "ENOMEM"), 2, nullptr, "",
                  "Error, couldn't find attached data:mmap: Cannot allocate memory\n", GONE},
        FaultCase{"output window", fail_call("malloc", 1, 1, "ENOMEM", 131072), 2, nullptr, ALLOC_ERROR, "", GONE},
        FaultCase{"decoder context", fail_call("malloc", 1, 1, "ENOMEM", 0, "malloc:131072"), 2, nullptr, ALLOC_ERROR, "",
                  GONE},
        FaultCase{"decoder's own buffers", fail_call("malloc", 2, 1, "ENOMEM", 0, "malloc:131072"), 2, nullptr,
                  "Error, couldn't decode attached data.\n", "", GONE},
        FaultCase{"target directory cannot be made", fail_call("mkdir", 1, 0, "EACCES"), 2, nullptr, "",
                  "Error, failed to open 'TARGET/child' for writing.\n", GONE},
        FaultCase{"subdirectory cannot be made", fail_call("mkdir", 2, 0, "EROFS"), 2, nullptr, "",
                  "Error, failed to open 'TARGET/sub/data.txt' for writing.\n", Names{"child", "tool"}},
        FaultCase{"open of an entry", fail_call("open", 3, 1, "EMFILE"), 2, nullptr, "",
                  "Error, failed to open 'TARGET/tool' for writing.\n", Names{"child"}},
        FaultCase{"fdopen of an entry", fail_call("fdopen", 1, 1, "ENOMEM"), 2, nullptr, "",
                  "Error, failed to open 'TARGET/child' for writing.\n", Names{"child"}},
        FaultCase{"fwrite on a full disk", fail_call("fwrite", 3, 1, "ENOSPC"), 2, nullptr, "",
                  UNPACK_ERROR + "No space left on device\n", Names{"child"}},
        FaultCase{"fclose", fail_call("fclose", 2, 1, "EIO"), 2, nullptr, "", UNPACK_ERROR + "Input/output error\n",
                  Names{"child", "tool"}},
        FaultCase{"fstat only warns", fail_call("fstat", 2, 1, "EIO"), 3, "0644", "", "fstat: Input/output error\n", GONE},
        FaultCase{"fchmod only warns", fail_call("fchmod", 2, 1, "EPERM"), 3, "0644", "",
                  "fchmod: Operation not permitted\n", GONE},
        FaultCase{"symlink", fail_call("symlink", 1, 1, "EACCES"), 2, nullptr, "",
                  "Error, failed to open 'TARGET/link' for writing.\n", Names{"child", "sub", "sub/data.txt", "tool"}},
        FaultCase{"fork", fail_call("fork", 1, 1, "EAGAIN"), 2, nullptr, "",
                  "Error, couldn't launch child (fork): Resource temporarily unavailable\n", GONE},
        FaultCase{"execv, reported by the child", fail_call("execv", 1, 1, "EACCES"), 2, nullptr, "",
                  "Error, couldn't launch child (exec): Permission denied\n", GONE},
        // The clean-up still collects the child, then removes the directory.
        FaultCase{"waitpid", fail_call("waitpid", 1, 1, "EINVAL"), 2, "0745", "", "", GONE},
        FaultCase{"no memory during the removal", fail_call("malloc", 1, 1, "ENOMEM", 0, "opendir"), 2, "0745", ALLOC_ERROR,
                  "", EVERYTHING},
        // Not reported: the removal is given up, the run ends as the child ended.
        FaultCase{"target directory cannot be opened for removal", fail_call("opendir", 1, 1, "EACCES"), 3, "0745", "", "",
                  EVERYTHING}),
    [](const ::testing::TestParamInfo<FaultCase> &param_info) {
        std::string name;
        for (const char *p = param_info.param.what; *p; p++)
            if (std::isalnum(static_cast<unsigned char>(*p)))
                name += (name.empty() || p[-1] == ' ') ? static_cast<char>(std::toupper(*p)) : *p;
        return name;
    });

// The number of the system call pid is blocked in; -1 while it runs, -2
// when the kernel does not tell.
long blocking_syscall(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string first;
    if (!(in >> first))
        return -2;
    try {
        return std::stol(first);
    } catch (...) {
        return -1;
    }
}

// The message about a failed fork comes after the clean-up: while the
// launcher is held writing it into a full pipe, the directory is gone.
TEST_F(InjectedFaultTest, FailedForkCleansUpBeforeItReports)
{
    std::string fifo = work_ / "stderr";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ProcessOptions o = options(app(), fail_call("fork", 1, 1, "EAGAIN"));
    o.before_exec = [fifo] {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            _exit(126);
        char filler[4096] = {};
        while (write(fd, filler, sizeof filler) > 0) {
        }
        while (write(fd, filler, 1) > 0) {
        }
        fcntl(fd, F_SETFL, 0); // the launcher's write now waits for room
        dup2(fd, 2);
        close(fd);
    };
    auto launcher = start(o);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    long call = -1;
    while ((call = blocking_syscall(launcher->pid())) != SYS_write && call != -2 && !launcher->finished() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (call == -2) {
        close(reader);
        GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    }
    ASSERT_EQ(call, SYS_write) << "the launcher never wrote its message";
    EXPECT_EQ(left_in_tmpdir(), Names{}) << "the directory is still there while the message is written";

    std::string err;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(reader, buffer, sizeof buffer);
        if (n > 0)
            err.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(reader);
    ProcessResult r = launcher->wait();
    EXPECT_EQ(r.exit_code, 2);
    const std::string message = "Error, couldn't launch child (fork): Resource temporarily unavailable\n";
    ASSERT_GE(err.size(), message.size());
    EXPECT_EQ(err.substr(err.size() - message.size()), message);
}

// A poll of the grace period that fails ends it at once: the child is
// killed and the directory removed.  The launcher waits once before the
// interruption (its signals are blocked until it does), probes once, and
// then polls.
TEST_F(InjectedFaultTest, FailedPollEndsTheGracePeriod)
{
    std::string ready = work_ / "ready";
    ProcessOptions o = options(app(), fail_call("waitpid", 3, 1, "EINVAL"));
    o.args = {"touch", ready, "pause"};
    auto launcher = start(o);
    ASSERT_TRUE(wait_for_file(ready)) << "the child did not start";
    launcher->signal(SIGTERM);
    ProcessResult r = launcher->wait();
    EXPECT_EQ(r.err, "waitpid: Invalid argument\n");
    EXPECT_EQ(r.signal, SIGKILL) << "the launcher ends as the killed child ended";
    expect_left(GONE);
}

// Runs the launcher in a private mount namespace, with a fresh tmpfs
// mounted over its TMPDIR, and reports what it left there (path and size
// below TMPDIR) before the namespace goes away.  False when no such
// namespace can be made here.
bool run_on_private_tmpfs(const ProcessOptions &options, const std::string &tmpdir, unsigned long flags,
                          const std::string &mount_options, const std::string &report_stem, ProcessResult &result,
                          std::map<std::string, std::uintmax_t> &left)
{
    pid_t helper = fork();
    if (helper < 0)
        return false;
    if (helper == 0) {
        if (!enter_private_mount_namespace() || !mount_tmpfs(tmpdir, flags, mount_options))
            _exit(77);
        try {
            ProcessResult r = run_process(options);
            std::string listing;
            for (const std::string &name : tree_below(tmpdir)) {
                std::error_code error;
                std::uintmax_t size = fs::is_regular_file(tmpdir + "/" + name) ? fs::file_size(tmpdir + "/" + name, error) : 0;
                listing += name + "\n" + std::to_string(size) + "\n";
            }
            write_file(report_stem + ".status", std::to_string(r.exit_code), 0600);
            write_file(report_stem + ".out", r.out, 0600);
            write_file(report_stem + ".err", r.err, 0600);
            write_file(report_stem + ".left", listing, 0600);
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(helper, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        return false;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the helper failed";
    result.exit_code = std::stoi(read_file(report_stem + ".status"));
    result.out = read_file(report_stem + ".out");
    result.err = read_file(report_stem + ".err");
    std::istringstream lines(read_file(report_stem + ".left"));
    for (std::string name, size; std::getline(lines, name) && std::getline(lines, size);)
        left[name] = std::stoull(size);
    return true;
}

// A real file system, full or read-only, as TMPDIR.  A full one ends
// unpacking with the write's error and leaves what was written; on a
// read-only one nothing can be made at all.
TEST_F(FaultTest, FullOrReadOnlyTmpdir)
{
    struct Case {
        const char *what;
        unsigned long flags;
        std::string mount_options;
        std::string err;
        bool partial_child_left;
    } cases[] = {
        {"64 KiB tmpfs", 0, "size=64k,mode=0700", UNPACK_ERROR + "No space left on device\n", true},
        {"read-only tmpfs", MS_RDONLY, "mode=0700", "Error, failed to open 'TARGET/child' for writing.\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ProcessResult r;
        std::map<std::string, std::uintmax_t> left;
        if (!run_on_private_tmpfs(options(app(), std::nullopt), tmp_.path(), c.flags, c.mount_options, work_ / "report", r, left))
            GTEST_SKIP() << "no private mount namespace with a tmpfs of its own can be made here";
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, replaced(c.err, "TARGET", target));
        if (c.partial_child_left) {
            ASSERT_EQ(left.size(), 2u);
            EXPECT_EQ(left.count(TARGET_NAME), 1u);
            ASSERT_EQ(left.count(TARGET_NAME + "/child"), 1u);
            EXPECT_GT(left[TARGET_NAME + "/child"], 0u);
            EXPECT_LT(left[TARGET_NAME + "/child"], child_program().size());
        } else {
            EXPECT_TRUE(left.empty());
        }
        EXPECT_TRUE(left_in_tmpdir().empty()) << "the tmpfs must not be seen outside its namespace";
    }
}

} // namespace
