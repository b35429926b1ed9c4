/*
 * Builds launcher files for the end-to-end tests and runs them. The stub and the test child are
 * read from disk once and kept for the whole test binary. Each test gets its own work_ and tmp_
 * directories. write_app puts the child first in an entry stream, compresses it, appends it to the
 * stub and writes the result as a 0755 file in work_. run and start launch that file with TMPDIR
 * set to tmp_, so left_in_tmpdir shows what the launcher left behind.
 */
#include "tests/e2e/e2e_fixture.h"

namespace testing_support {

LauncherTest::LauncherTest() = default;

const std::string &LauncherTest::stub()
{
    // The function-local static reads the file on the first call only, and every later test gets
    // the same bytes back.
    static const std::string bytes = read_file(TORVEL_LAUNCHER_PATH);
    return bytes;
}

const std::string &LauncherTest::child_program()
{
    static const std::string bytes = read_file(TEST_CHILD_PATH);
    return bytes;
}

std::string LauncherTest::write_launcher(const std::string &file_bytes, const std::string &name)
{
    std::string path = work_ / name;
    write_file(path, file_bytes, 0755);
    return path;
}

std::string LauncherTest::write_app(const std::vector<Entry> &extra, const FrameOptions &frame, const std::string &name)
{
    std::vector<Entry> entries{Entry::file("child", child_program(), true)};
    entries.insert(entries.end(), extra.begin(), extra.end());
    return write_launcher(launcher_file(stub(), compress_frame(entry_stream(entries), frame)), name);
}

ProcessOptions LauncherTest::options_for(const std::string &file, const std::vector<std::string> &args)
{
    ProcessOptions options;
    options.program = file;
    options.args = args;
    // The launcher derives its unpack directory from these two variables, so they are given no
    // value here. That way nothing inherited from the test runner changes the directory; tests
    // that need a value set it after this call.
    options.env["TMPDIR"] = tmp_.path();
    options.env["TORVEL_ONEFILE_PARENT"] = std::nullopt;
    options.env["TORVEL_ONEFILE_START"] = std::nullopt;
    return options;
}

ProcessResult LauncherTest::run(const std::string &file, const std::vector<std::string> &args)
{
    return run_process(options_for(file, args));
}

std::unique_ptr<RunningProcess> LauncherTest::start(const ProcessOptions &options)
{
    return std::make_unique<RunningProcess>(options, work_.path());
}

} // namespace testing_support
