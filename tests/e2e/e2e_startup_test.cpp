// Start-up as a user sees it: how the launcher finds its attached data,
// which message wins when several things are wrong, and how the data is
// read whatever surrounds the frame.
#include "tests/e2e/e2e_fixture.h"

#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// The header and decode messages are expected on standard output, while the expansion message and
// the immediate stops go to standard error.
const std::string HEADER_ERROR = "Error, couldn't find attached data header.\n";
const std::string DECODE_ERROR = "Error, couldn't decode attached data.\n";
const std::string EXPAND_ERROR = "Error, couldn't runtime expand spec '{TEMP}/onefile_{PID}_{TIME}'.\n";

// A path below base of exactly length bytes.
std::string path_of_length(const std::string &base, std::size_t length)
{
    // The extra 1 is the slash. For example, a base of 20 bytes and a length of 4096 gives
    // long_path(4075), and 20 + 1 + 4075 = 4096. The length must be more than base.size().
    return base + "/" + long_path(length - base.size() - 1);
}

// One line "Error, <what>." on standard error and status 2.
void expect_immediate_stop(const ProcessResult &r)
{
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    // Nine is the shortest possible message: "Error, " is 7 bytes and ".\n" is 2.
    ASSERT_GE(r.err.size(), 9u) << r.err;
    EXPECT_EQ(r.err.rfind("Error, ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - 2), ".\n") << r.err;
    // The only newline must be the last byte, so the message is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

} // namespace

class StartupTest : public LauncherTest {
protected:
    // The child comes first, so it is the program that runs. data.txt holds the 9 bytes that the
    // cat actions in these tests print.
    std::string stream_with_data()
    {
        return entry_stream({Entry::file("child", child_program(), true), Entry::file("data.txt", "attached\n")});
    }
};

TEST_F(StartupTest, TrailerThatDoesNotLeadToTheHeaderIsRefused)
{
    const std::string body = compress_frame(stream_with_data());
    // The size is stub + 3-byte header + body + 8-byte trailer. The trailer counts back from its
    // own start to the header, so the correct value is 3 + body.size(). A value of file_size - 8
    // lands on byte 0, and file_size - 7 lands one byte before the file.
    const std::uint64_t file_size = stub().size() + 3 + body.size() + 8;
    struct Row {
        const char *what;
        std::string header;
        std::uint64_t trailer;
    } rows[] = {
        {"third header byte wrong", "QZX", 3 + body.size()},
        {"trailer 0", "QZY", 0},
        {"trailer 2, header overlapping the trailer", "QZY", 2},
        {"trailer puts the header at the first byte", "QZY", file_size - 8},
        {"trailer one past the start of the file", "QZY", file_size - 7},
        {"trailer far beyond the file", "QZY", UINT64_MAX},
        {"trailer pointing into the frame", "QZY", body.size() / 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // launcher_file_raw uses the given header and trailer exactly as they are, so each row
        // damages exactly one of them.
        std::string app = write_launcher(launcher_file_raw(stub(), row.header, body, row.trailer));
        ProcessResult r = run(app, {"exit", "0"});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, HEADER_ERROR);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(left_in_tmpdir().empty());
    }
}

// The path spec is expanded first but acted on only after the own file is
// mapped: a value that does not fit stops at once, a literal that does not
// fit is reported before the header is looked at.
TEST_F(StartupTest, ExpansionFailuresComeBeforeTheHeaderCheck)
{
    std::string sound = write_app({}, {}, "sound");
    // Trailer 0 with header "QZX" means this file can never pass the header check. Giving the same
    // result as the sound file therefore shows that the failure came before that check.
    std::string no_header =
        write_launcher(launcher_file_raw(stub(), "QZX", compress_frame(stream_with_data()), 0), "no-header");
    struct Row {
        const char *what;
        std::map<std::string, std::optional<std::string>> env;
        bool immediate_stop;
    } rows[] = {
        {"TMPDIR of 4096 bytes", {{"TMPDIR", path_of_length(tmp_.path(), 4096)}}, true},
        {"TMPDIR of 5000 bytes", {{"TMPDIR", path_of_length(tmp_.path(), 5000)}}, true},
        {"TMPDIR of 4095 bytes, no room for the '/'", {{"TMPDIR", path_of_length(tmp_.path(), 4095)}}, false},
        {"parent pid not decimal", {{"TORVEL_ONEFILE_PARENT", "7a"}}, true},
        {"parent pid empty", {{"TORVEL_ONEFILE_PARENT", ""}}, true},
    };
    for (const Row &row : rows) {
        for (const std::string &app : {sound, no_header}) {
            SCOPED_TRACE(std::string(row.what) + " with " + app);
            ProcessOptions options = options_for(app, {"exit", "0"});
            // Row values are applied on top of the defaults from options_for, so a row that sets
            // only the parent pid still uses tmp_ as TMPDIR.
            for (const auto &[name, value] : row.env)
                options.env[name] = value;
            ProcessResult r = run_process(options);
            if (row.immediate_stop) {
                expect_immediate_stop(r);
            } else {
                EXPECT_EQ(r.exit_code, 2);
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err, EXPAND_ERROR);
            }
            EXPECT_TRUE(left_in_tmpdir().empty());
        }
    }
}

// The launcher reopens itself by the path of /proc/self/exe.  Deleting the
// file between exec and that open turns the path into "<path> (deleted)",
// so whatever the test puts under that name is what the launcher maps.
TEST_F(StartupTest, OwnFileReadThroughItsPathAfterStart)
{
    // This is the TMPDIR that made expansion fail in the previous test.
    std::string too_long_tmpdir = path_of_length(tmp_.path(), 4095);
    struct Row {
        const char *what;
        std::function<void(const std::string &path)> plant;
        bool expansion_fails;
        std::string out, err;
    } rows[] = {
        {"file gone", [](const std::string &) {}, false, "",
         "Error, couldn't find attached data:open: No such file or directory\n"},
        {"file gone and expansion failed", [](const std::string &) {}, true, "",
         "Error, couldn't find attached data:open: No such file or directory\n"},
        {"empty file", [](const std::string &path) { write_file(path, ""); }, false, "",
         "Error, couldn't find attached data:mmap: Invalid argument\n"},
        {"fifo", [](const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, false, "",
         "Error, couldn't find attached data:lseek: Illegal seek\n"},
        {"10 bytes, too short for header and trailer",
         [](const std::string &path) { write_file(path, "ZY" + u64_le(2)); }, false, HEADER_ERROR, ""},
        {"11 bytes, header and an empty body",
         [](const std::string &path) { write_file(path, "QZY" + u64_le(3)); }, false, DECODE_ERROR, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Each row needs a fresh file, because the file is unlinked below.
        std::string app = write_app();
        ProcessOptions options = options_for(app, {"exit", "0"});
        if (row.expansion_fails)
            options.env["TMPDIR"] = too_long_tmpdir;
        // The launcher is held right after exec, so the unlink and the planting happen before it
        // opens itself. resume releases it.
        options.stop_after_exec = true;
        std::unique_ptr<RunningProcess> launcher = start(options);
        ASSERT_EQ(unlink(app.c_str()), 0);
        std::string planted = app + " (deleted)";
        row.plant(planted);
        // A writer keeps the launcher's open of a fifo from blocking.
        struct stat status;
        // Only the fifo row gets a writer; every other row leaves -1 here.
        int fifo_writer = lstat(planted.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)
                              ? open(planted.c_str(), O_RDWR | O_NONBLOCK)
                              : -1;
        launcher->resume();
        ProcessResult r = launcher->wait();
        if (fifo_writer >= 0)
            close(fifo_writer);
        // The planted file is removed so that the next row starts without it.
        unlink(planted.c_str());
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        EXPECT_TRUE(left_in_tmpdir().empty());
    }
}

TEST_F(StartupTest, UndecodableAttachedDataIsRefused)
{
    const std::string stream = stream_with_data();
    FrameOptions huge_window;
    // 2^28 is refused, while 2^27 is read in the next test, so 27 is the largest accepted window
    // log.
    huge_window.declared_window_log = 28;
    struct Row {
        const char *what;
        std::string body;
    } rows[] = {
        {"body of 0 bytes", ""},
        {"not a zstd frame", "this is not compressed data"},
        {"damaged block", with_damaged_block(compress_frame(stream))},
        {"checksum mismatch", with_bad_checksum(compress_frame(stream))},
        {"window of 2^28 bytes", compress_frame(stream, huge_window)},
        {"stream without end marker",
         compress_frame(entry_stream({Entry::file("child", child_program(), true)}, false))},
        {"frame cut short", compress_frame(stream).substr(0, 200)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // launcher_file writes a correct header and trailer, so only the body can fail.
        std::string app = write_launcher(launcher_file(stub(), row.body));
        ProcessResult r = run(app, {"exit", "0"});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, DECODE_ERROR);
        EXPECT_EQ(r.err, "");
    }
}

// Only the trailer locates the data, and the reader stops at the end
// marker: what lies before the header, after the marker or after the frame
// does not matter, and several frames read as one stream.
TEST_F(StartupTest, AttachedDataIsReadWhateverSurroundsIt)
{
    const std::string stream = stream_with_data();
    const std::string frame = compress_frame(stream);
    FrameOptions no_checksum;
    no_checksum.checksum = false;
    FrameOptions largest_window;
    largest_window.declared_window_log = 27;
    // in_child falls inside the child's bytes. in_name falls 4 bytes into the last "data.txt"
    // name. This makes the frame boundaries split an entry and a name.
    const std::size_t in_child = stream.size() / 3, in_name = stream.rfind("data.txt") + 4;
    struct Row {
        const char *what;
        std::string file;
    } rows[] = {
        {"no checksum", launcher_file(stub(), compress_frame(stream, no_checksum))},
        {"window of 2^27 bytes", launcher_file(stub(), compress_frame(stream, largest_window))},
        {"three frames", launcher_file(stub(), compress_frame(stream.substr(0, in_child)) +
                                                   compress_frame(stream.substr(in_child, in_name - in_child)) +
                                                   compress_frame(stream.substr(in_name)))},
        {"bytes after the end marker", launcher_file(stub(), compress_frame(stream + "\x01more entries?"))},
        {"bytes between frame and trailer", launcher_file(stub(), frame + "not a frame at all")},
        {"longer image", launcher_file(stub() + std::string(4099, 'Q') + "QZY" + u64_le(5), frame)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::string app = write_launcher(row.file);
        ProcessResult r = run(app, {"cat", "data.txt", "exit", "5"});
        EXPECT_EQ(r.exit_code, 5) << r.err;
        EXPECT_EQ(r.out, "attached\n");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(left_in_tmpdir().empty());
        // The work directory must still hold only the launcher file, so the launcher wrote nothing
        // next to itself.
        EXPECT_EQ(work_.entries(), std::vector<std::string>{"app"});
    }
}
