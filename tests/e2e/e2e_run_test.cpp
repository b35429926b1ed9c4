/*
 * Checks that the exit code and arguments reach the packed child, that argv[0] is the launcher's
 * own path, and that TMPDIR is empty afterwards.
 */
#include "tests/e2e/e2e_fixture.h"

using namespace testing_support;

TEST_F(LauncherTest, RunsChildWithArgumentsAndLeavesNothing)
{
    std::string app = write_app({Entry::file("data.txt", "payload\n")});
    ProcessResult r = run(app, {"report", "cat", "data.txt", "exit", "3"});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.out.find("argv[0]=" + app + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("payload\n"), std::string::npos) << r.out;
    EXPECT_TRUE(left_in_tmpdir().empty());
}
