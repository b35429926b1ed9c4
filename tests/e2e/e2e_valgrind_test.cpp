// The launcher under valgrind's memcheck, on a sound run and on each way it
// fails: no invalid read or write and no use of uninitialised memory,
// whatever the file holds.  Leaks are not looked for: the launcher ends
// with heap in use by design.  Payloads are small, valgrind is slow.
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/fault_injection.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <unistd.h>

using namespace testing_support;

namespace {

// Returns the first executable valgrind found along PATH, in order, or along /usr/bin:/bin when
// PATH is unset. An empty string means none was found, and the test skips.
std::string find_valgrind()
{
    const char *path = getenv("PATH");
    std::istringstream directories(path ? path : "/usr/bin:/bin");
    for (std::string directory; std::getline(directories, directory, ':');) {
        std::string candidate = directory + "/valgrind";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

using FileMaker = std::function<std::string(const std::string &stub, const std::string &child)>;

// One launcher run under memcheck: how to build the file, the child's arguments and the expected
// outcome. The optional fields change the environment, inject a fault or interrupt the run.
struct ValgrindCase {
    const char *name;
    FileMaker file;
    std::vector<std::string> args;
    // -1 when the run ends by a signal, together with end_signal, as in ChildEndsBySignal.
    int exit_code;
    int end_signal = 0;
    std::string message = ""; // found in standard output or error; "" for none at all
    // An empty call means no fault is injected.
    Fault fault = {};
    std::size_t tmpdir_length = 0;         // TMPDIR of this many bytes below the scratch TMPDIR
    std::optional<std::string> parent_id;  // TORVEL_ONEFILE_PARENT
    bool interrupt = false;                // SIGTERM to the group once the child runs
};

// googletest prints a parameter through PrintTo, so failures show the case name instead of the
// struct's raw bytes.
void PrintTo(const ValgrindCase &c, std::ostream *os)
{
    *os << c.name;
}

// The test child first, then a file in a subdirectory and a link to it.
std::vector<Entry> sound_entries(const std::string &child)
{
    // The first entry is what the launcher starts: FirstEntryNotExecutable fails at exec when it
    // lacks the flag. The other two entries add a subdirectory and a link to unpack.
    return {Entry::file("child", child, true), Entry::file("sub/data.txt", "data\n"),
            Entry::symlink("link", "sub/data.txt")};
}

// Builds a well-formed file from an entry list: the entry stream with its end marker, compressed
// into a frame and placed behind the stub.
FileMaker from_entries(std::function<std::vector<Entry>(const std::string &child)> entries)
{
    return [entries](const std::string &stub, const std::string &child) {
        return launcher_file(stub, compress_frame(entry_stream(entries(child))));
    };
}

// Keeps the sound entries but hands their uncompressed stream to body, which decides what follows
// the stub: a compressed frame that is then damaged or cut, or nothing at all.
FileMaker from_body(std::function<std::string(const std::string &stream)> body)
{
    return [body](const std::string &stub, const std::string &child) {
        return launcher_file(stub, body(entry_stream(sound_entries(child))));
    };
}

const FileMaker SOUND = from_entries(sound_entries);
// Matched as substrings of the output, so, unlike in the unpack tests, the messages carry no
// newline.
const std::string DECODE_ERROR = "Error, couldn't decode attached data.";
const std::string HEADER_ERROR = "Error, couldn't find attached data header.";

class ValgrindTest : public LauncherTest, public ::testing::WithParamInterface<ValgrindCase> {};

TEST_P(ValgrindTest, NoMemoryErrors)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "valgrind does not run a sanitizer build";
#endif
    const ValgrindCase &c = GetParam();
    const std::string valgrind = find_valgrind();
    if (valgrind.empty())
        GTEST_SKIP() << "valgrind is not installed (scripts/setup installs it)";

    // Each case builds its own launcher file from the stub and the test child.
    std::string app = write_launcher(c.file(stub(), child_program()));
    // memcheck writes one log per process into this directory, %p being the process id.
    ScratchDir logs("torvel-valgrind");
    ProcessOptions options = options_for(app, c.args);
    // --error-exitcode=99 turns any memcheck error into exit code 99, which the exit code check
    // then also catches. --trace-children=no leaves the test child unchecked, and -q keeps each
    // log empty unless it holds a report.
    options.program = valgrind;
    // memcheck takes over the allocator of libc only, not the one in the
    // fault injection library, which hands on to libc's.
    options.args.insert(options.args.begin(),
                        {"--tool=memcheck", "--error-exitcode=99", "--trace-children=no", "--leak-check=no", "-q",
                         "--soname-synonyms=somalloc=nouserintercepts", "--log-file=" + logs.path() + "/%p.log", app});
    // An own process group lets the SIGTERM below reach launcher and child without reaching the
    // test runner.
    options.own_process_group = c.interrupt;
    if (c.tmpdir_length) { // valgrind keeps files of its own there too
        // tmp_ + "/" + n bytes is tmpdir_length bytes long. With 3100 in EntryPathTooLong, the
        // target is 3117 bytes, and a 1023-byte name needs 3117 + 1 + 1023 = 4141, past 4095.
        std::string tmpdir = tmp_.path() + "/" + long_path(c.tmpdir_length - tmp_.path().size() - 1);
        std::filesystem::create_directories(tmpdir);
        options.env["TMPDIR"] = tmpdir;
    }
    // Set only when the case gives one, such as "7a", which is not decimal.
    if (c.parent_id)
        options.env["TORVEL_ONEFILE_PARENT"] = c.parent_id;
    // The fault library joins the run only for cases that name a call; without the library, those
    // cases skip.
    if (!c.fault.call.empty()) {
#ifdef TORVEL_FAULT_LIBRARY
        inject_fault(options, TORVEL_FAULT_LIBRARY, c.fault, "app");
#else
        GTEST_SKIP() << "the fault injection library is not built";
#endif
    }

    ProcessResult r;
    if (c.interrupt) {
        std::string ready = work_ / "ready";
        // The child is told to exit with 7 on signal 15, then to create ready and wait; ready
        // shows that it runs before the signal is sent.
        options.args.insert(options.args.end(), {"exit-on", "15", "7", "touch", ready, "pause"});
        auto launcher = start(options);
        // Up to 120 seconds, since programs start slowly under valgrind.
        ASSERT_TRUE(wait_for_file(ready, 120)) << "the child did not start";
        // Launcher and child both get SIGTERM. The expected exit code 7 with no end signal means
        // the launcher outlives the signal and passes on the child's code.
        launcher->signal_group(SIGTERM);
        r = launcher->wait(120);
    } else {
        r = run_process(options, 120);
    }

    // With -q, a log holds only reports, so any text in any log is a memcheck error.
    std::string reports;
    for (const std::string &log : logs.entries())
        reports += read_file(logs / log);
    EXPECT_EQ(reports, "");
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_EQ(r.signal, c.end_signal);
    // No message means nothing at all on either stream.
    if (c.message.empty()) {
        EXPECT_EQ(r.out + r.err, "");
    } else {
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
    }
}

// Declares a window log in the frame header. 28 means a window of 2^28 bytes, 256 MiB, which
// WindowTooLarge expects to end in a decode error.
FrameOptions window_log(int log)
{
    FrameOptions options;
    options.declared_window_log = log;
    return options;
}

// Each case names only what differs from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

INSTANTIATE_TEST_SUITE_P(
    Memcheck, ValgrindTest,
    ::testing::Values(
        ValgrindCase{.name = "Sound", .file = SOUND, .args = {"cat", "link", "exit", "3"}, .exit_code = 3,
                     .message = "data\n"},
        ValgrindCase{.name = "ChildEndsBySignal", .file = SOUND, .args = {"kill-self", "15"}, .exit_code = -1,
                     .end_signal = SIGTERM},
        ValgrindCase{.name = "InterruptedWhileTheChildRuns", .file = SOUND, .exit_code = 7, .interrupt = true},
        ValgrindCase{.name = "HeaderMismatch",
                     .file =
                         [](const std::string &stub, const std::string &child) {
                             // A correctly compressed body, so only the header can be at fault.
                             std::string body = compress_frame(entry_stream(sound_entries(child)));
                             // The length covers the three marker bytes and the body exactly; the
                             // header error comes from the marker itself.
                             return launcher_file_raw(stub, "QZX", body, 3 + body.size());
                         },
                     .exit_code = 2,
                     .message = HEADER_ERROR},
        ValgrindCase{.name = "TrailerBeyondTheFile",
                     .file =
                         [](const std::string &stub, const std::string &child) {
                             // A declared length of UINT64_MAX reaches far past the end of the
                             // file. The launcher must report the header as missing, and memcheck
                             // sees no read beyond what was mapped.
                             return launcher_file_raw(stub, "QZY", compress_frame(entry_stream(sound_entries(child))),
                                                      UINT64_MAX);
                         },
                     .exit_code = 2,
                     .message = HEADER_ERROR},
        ValgrindCase{.name = "EmptyBody",
                     .file = from_body([](const std::string &) { return std::string(); }),
                     .exit_code = 2,
                     .message = DECODE_ERROR},
        ValgrindCase{.name = "DamagedFrame",
                     .file = from_body([](const std::string &s) { return with_damaged_block(compress_frame(s)); }),
                     .exit_code = 2,
                     .message = DECODE_ERROR},
        ValgrindCase{.name = "ChecksumMismatch",
                     .file = from_body([](const std::string &s) { return with_bad_checksum(compress_frame(s)); }),
                     .exit_code = 2,
                     .message = DECODE_ERROR},
        ValgrindCase{.name = "WindowTooLarge",
                     .file = from_body([](const std::string &s) { return compress_frame(s, window_log(28)); }),
                     .exit_code = 2,
                     .message = DECODE_ERROR},
        ValgrindCase{.name = "FrameCutShort",
                     .file = from_body([](const std::string &s) { return compress_frame(s).substr(0, 300); }),
                     .exit_code = 2,
                     .message = DECODE_ERROR},
        ValgrindCase{.name = "StreamWithoutEndMarker",
                     .file =
                         [](const std::string &stub, const std::string &child) {
                             // false leaves out the end marker, so the entries end with the frame,
                             // which is a decode error.
                             return launcher_file(stub, compress_frame(entry_stream(sound_entries(child), false)));
                         },
                     .exit_code = 2,
                     .message = DECODE_ERROR},
        ValgrindCase{.name = "NameLongerThanItsBuffer",
                     .file = from_entries([](const std::string &child) {
                         // 1024 bytes leave no room for the name's terminator.
                         return std::vector<Entry>{Entry::file("child", child, true),
                                                   Entry::file(std::string(1024, 'n'), "x")};
                     }),
                     .exit_code = 2,
                     .message = DECODE_ERROR},
        ValgrindCase{.name = "NameLeavingTheDirectory",
                     .file = from_entries([](const std::string &child) {
                         // a/.. returns to the target directory and the next .. leaves it; the
                         // child was already unpacked before the refusal.
                         return std::vector<Entry>{Entry::file("child", child, true), Entry::file("a/../../x", "x")};
                     }),
                     .exit_code = 2,
                     .message = "Error, refusing entry 'a/../../x'"},
        ValgrindCase{.name = "EntryPathTooLong",
                     .file = from_entries([](const std::string &child) {
                         // With the 3100-byte TMPDIR set below, this 1023-byte name makes the
                         // entry path 4141 bytes.
                         return std::vector<Entry>{Entry::file("child", child, true),
                                                   Entry::file(long_path(1023), "x")};
                     }),
                     .exit_code = 2,
                     .message = "Error, ",
                     .tmpdir_length = 3100},
        ValgrindCase{.name = "FileOverADirectory",
                     .file = from_entries([](const std::string &child) {
                         // d/f makes d a directory holding f, so the file d cannot be opened for
                         // writing.
                         return std::vector<Entry>{Entry::file("child", child, true), Entry::file("d/f", "x"),
                                                   Entry::file("d", "x")};
                     }),
                     .exit_code = 2,
                     .message = "' for writing."},
        ValgrindCase{.name = "FirstEntryNotExecutable",
                     .file = from_entries(
                         [](const std::string &child) { return std::vector<Entry>{Entry::file("child", child)}; }),
                     .exit_code = 2,
                     .message = "Error, couldn't launch child (exec): Permission denied"},
        ValgrindCase{.name = "OnlyTheEndMarker",
                     .file = from_entries([](const std::string &) { return std::vector<Entry>{}; }),
                     .exit_code = 2,
                     .message = "Error, couldn't launch child (exec): No such file or directory"},
        ValgrindCase{.name = "ParentIdNotDecimal", .file = SOUND, .exit_code = 2, .message = "Error, ", .parent_id = "7a"},
        ValgrindCase{.name = "OwnFileCannotBeMapped",
                     .file = SOUND,
                     .exit_code = 2,
                     .message = "Error, couldn't find attached data:mmap",
                     .fault = fail_call("mmap", 1, 1, "ENOMEM")},
        ValgrindCase{.name = "NoMemoryForTheWindow",
                     .file = SOUND,
                     .exit_code = 2,
                     .message = "Error, couldn't allocate memory.",
                     .fault = fail_call("malloc", 1, 1, "ENOMEM", 131072)},
        ValgrindCase{.name = "DiskFull",
                     .file = SOUND,
                     .exit_code = 2,
                     .message = "No space left on device",
                     .fault = fail_call("fwrite", 2, 1, "ENOSPC")},
        // The child stays without execute permission and cannot be started.
        ValgrindCase{.name = "ModeCannotBeRead",
                     .file = SOUND,
                     .exit_code = 2,
                     .message = "fstat: Input/output error",
                     .fault = fail_call("fstat", 1, 1, "EIO")},
        ValgrindCase{.name = "ForkFails",
                     .file = SOUND,
                     .exit_code = 2,
                     .message = "Error, couldn't launch child (fork)",
                     .fault = fail_call("fork", 1, 1, "EAGAIN")},
        ValgrindCase{.name = "WaitFails",
                     .file = SOUND,
                     .args = {"exit", "3"},
                     .exit_code = 2,
                     .fault = fail_call("waitpid", 1, 1, "EINVAL")},
        ValgrindCase{.name = "NoMemoryForTheRemoval",
                     .file = SOUND,
                     .args = {"exit", "3"},
                     .exit_code = 2,
                     .message = "Error, couldn't allocate memory.",
                     .fault = fail_call("malloc", 1, 1, "ENOMEM", 0, "opendir")}),
    [](const ::testing::TestParamInfo<ValgrindCase> &param_info) { return std::string(param_info.param.name); });

} // namespace
