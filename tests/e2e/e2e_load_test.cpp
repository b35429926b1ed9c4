// Many launchers at once, and launchers started from inside an application,
// which meet the unpack directory of the launcher that started it.
#include "tests/e2e/e2e_fixture.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

using Names = std::vector<std::string>;

// The value of the first "key=value" line of a test child's report.
std::string reported(const std::string &out, const std::string &key)
{
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}

class LoadTest : public LauncherTest {};

// 50 launchers of one file with one TMPDIR, all unpacked and running at the
// same time: each has a directory of its own, named by its process id, and
// removes only that.
TEST_F(LoadTest, FiftyLaunchersOfOneFileAtOnce)
{
    constexpr int COUNT = 50;
    const std::string content = noise(100000, 50);
    std::string app = write_app({Entry::file("data.bin", content)});
    std::string go = work_ / "go";
    std::vector<std::unique_ptr<RunningProcess>> launchers;
    for (int i = 0; i < COUNT; i++) {
        std::string ready = work_ / ("ready-" + std::to_string(i));
        launchers.push_back(start(options_for(
            app, {"touch", ready, "wait-for", go, "report", "cat", "data.bin", "exit", std::to_string(10 + i)})));
    }
    for (int i = 0; i < COUNT; i++)
        ASSERT_TRUE(wait_for_file(work_ / ("ready-" + std::to_string(i)), 120)) << "child " << i << " did not start";

    // Every application runs now, each from its launcher's directory.
    std::set<std::string> expected_prefixes;
    for (const auto &launcher : launchers)
        expected_prefixes.insert("onefile_" + std::to_string(launcher->pid()) + "_");
    Names directories = left_in_tmpdir();
    ASSERT_EQ(directories.size(), static_cast<std::size_t>(COUNT));
    std::set<std::string> prefixes;
    for (const std::string &name : directories)
        prefixes.insert(name.substr(0, name.rfind('_', name.rfind('_') - 1) + 1));
    EXPECT_EQ(prefixes, expected_prefixes);

    write_file(go, "");
    std::set<std::string> executables;
    for (int i = 0; i < COUNT; i++) {
        SCOPED_TRACE(i);
        ProcessResult r = launchers[static_cast<std::size_t>(i)]->wait(120);
        EXPECT_EQ(r.exit_code, 10 + i);
        EXPECT_EQ(r.err, "");
        std::string exe = reported(r.out, "exe");
        std::string expected_directory =
            tmp_ / ("onefile_" + std::to_string(launchers[static_cast<std::size_t>(i)]->pid()) + "_");
        EXPECT_EQ(exe.rfind(expected_directory, 0), 0u) << exe;
        executables.insert(exe);
        EXPECT_TRUE(r.out.size() >= content.size() && r.out.compare(r.out.size() - content.size(), content.size(), content) == 0)
            << "data.bin arrived damaged";
    }
    EXPECT_EQ(executables.size(), static_cast<std::size_t>(COUNT));
    EXPECT_EQ(left_in_tmpdir(), Names{});
}

// A launcher started from inside an application inherits
// TORVEL_ONEFILE_PARENT and TORVEL_ONEFILE_START and so computes the unpack
// directory of the launcher that started the application, which is its own
// user's private directory and therefore used as it is.
//
// The same launcher file cannot write the first entry there: it is the
// running application's executable (ETXTBSY).  It fails like any entry
// that cannot be created, without clean-up, and the first application goes
// on with its files untouched.
//
// Another launcher file writes its entries over those of the same name,
// runs its application from there and, at its end, removes the whole
// directory under the first application, which still runs.
TEST_F(LoadTest, LauncherStartedFromInsideTheApplication)
{
    const std::string size = std::to_string(child_program().size());
    std::string first = write_app({Entry::file("data.txt", "first\n")}, {}, "first");
    std::string other = write_launcher(
        launcher_file(stub(), compress_frame(entry_stream({Entry::file("tool", child_program(), true),
                                                           Entry::file("data.txt", "other\n")}))),
        "other");
    struct Case {
        const char *what;
        std::string nested;
        std::vector<std::string> nested_args;
        std::string out, err; // TARGET stands for the first launcher's directory
        int exit_code;
    } cases[] = {
        {"the same launcher file", first, {"tree"},
         "run: exit 2\n"
         "child file 0745 " + size + "\n"
         "data.txt file 0644 6\n"
         "first\n",
         "Error, failed to open 'TARGET/child' for writing.\n", 5},
        {"another launcher file", other, {"tree", "cat", "data.txt"},
         "child file 0745 " + size + "\n"
         "data.txt file 0644 6\n"
         "tool file 0745 " + size + "\n"
         "other\n"
         "run: exit 0\n",
         "TARGET/data.txt: No such file or directory\n", 122},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"run", c.nested};
        args.insert(args.end(), c.nested_args.begin(), c.nested_args.end());
        args.insert(args.end(), {";", "tree", "cat", "data.txt", "exit", "5"});
        ProcessOptions options = options_for(first, args);
        options.env["TORVEL_ONEFILE_START"] = "1_2"; // inherited, so the directory's name is known
        options.before_exec = [] { umask(022); };
        auto launcher = start(options);
        std::string target = tmp_ / ("onefile_" + std::to_string(launcher->pid()) + "_1_2");
        ProcessResult r = launcher->wait();
        auto with_target = [&](std::string text) {
            if (std::size_t at = text.find("TARGET"); at != std::string::npos)
                text.replace(at, 6, target);
            return text;
        };
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, with_target(c.err));
        EXPECT_EQ(left_in_tmpdir(), Names{});
    }
}

} // namespace
