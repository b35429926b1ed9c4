// Shared fixture of the end-to-end tests: a scratch TMPDIR per test, the
// launcher and the test child, and helpers to build and run launcher files.
#pragma once

#include "tests/support/launcher_file.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class LauncherTest : public ::testing::Test {
protected:
    LauncherTest();

    // The launcher stub and the test child program, as bytes.
    static const std::string &stub();
    static const std::string &child_program();

    // Writes a launcher file made of stub + body into the work directory.
    std::string write_launcher(const std::string &file_bytes, const std::string &name = "app");
    // A launcher file whose archive holds the test child as first entry,
    // followed by extra entries.
    std::string write_app(const std::vector<Entry> &extra = {}, const FrameOptions &frame = {},
                          const std::string &name = "app");

    // Runs a launcher file with TMPDIR set to the unpack directory.
    ProcessOptions options_for(const std::string &file, const std::vector<std::string> &args = {});
    ProcessResult run(const std::string &file, const std::vector<std::string> &args = {});
    std::unique_ptr<RunningProcess> start(const ProcessOptions &options);

    // What the launcher left in its TMPDIR.
    std::vector<std::string> left_in_tmpdir() const { return tmp_.entries(); }

    ScratchDir work_{"torvel-work"}; // launcher files, marks, outputs
    ScratchDir tmp_{"torvel-tmp"};   // TMPDIR of the launcher
};

} // namespace testing_support
