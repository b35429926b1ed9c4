// Parent directory creation with its table of known directories, and removal
// of directory trees.

#include "fsutil/directories.h"
#include "payload/format.h"
#include "tests/support/launcher_file.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

bool exists(const std::string &path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

bool is_directory(const std::string &path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void make_directory(const std::string &path, mode_t mode = 0755)
{
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
    chmod(path.c_str(), mode); // whatever the umask
}

// The table of known directories lives as long as the process, and ctest
// runs every test in a process of its own.  The tests use fresh paths in
// their own scratch directory, so entries left by earlier tests in the same
// process do not matter, except to the test that fills the table.
class Directories : public ::testing::Test {
protected:
    Directories() { tests_in_this_process++; }
    static inline int tests_in_this_process = 0;
    ScratchDir scratch_{"torvel-dirs"};
    std::string path(const std::string &name) const { return scratch_ / name; }
};

TEST_F(Directories, ExistingDirectoryIsRecordedAndThenTrustedWithoutLooking)
{
    make_directory(path("d"));
    EXPECT_TRUE(ensure_directory(path("d").c_str()));

    // The second call looks only at the table: the removed directory stays
    // removed.
    ASSERT_EQ(rmdir(path("d").c_str()), 0);
    EXPECT_TRUE(ensure_directory(path("d").c_str()));
    EXPECT_FALSE(exists(path("d")));
}

TEST_F(Directories, MissingDirectoryIsCreatedWithMode0700)
{
    mode_t old_umask = umask(0);
    bool created = ensure_directory(path("new").c_str());
    umask(old_umask);
    EXPECT_TRUE(created);
    struct stat status;
    ASSERT_EQ(stat(path("new").c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST_F(Directories, MissingParentGivesFalseAndRecordsNothing)
{
    EXPECT_FALSE(ensure_directory(path("p/q").c_str()));
    EXPECT_FALSE(exists(path("p")));

    // Not recorded: once the parent exists, the same path is created.
    make_directory(path("p"));
    EXPECT_TRUE(ensure_directory(path("p/q").c_str()));
    EXPECT_TRUE(is_directory(path("p/q")));
}

TEST_F(Directories, ExistingRegularFileCountsAsPresentAndIsRecorded)
{
    write_file(path("f"), "content", 0644);
    EXPECT_TRUE(ensure_directory(path("f").c_str()));
    EXPECT_EQ(read_file(path("f")), "content");

    ASSERT_EQ(unlink(path("f").c_str()), 0);
    EXPECT_TRUE(ensure_directory(path("f").c_str()));
    EXPECT_FALSE(exists(path("f")));
}

TEST_F(Directories, TwoSpellingsOfOnePathAreTwoEntries)
{
    make_directory(path("a"));
    make_directory(path("a/b"));
    EXPECT_TRUE(ensure_directory(path("a/b").c_str()));
    ASSERT_EQ(rmdir(path("a/b").c_str()), 0);

    EXPECT_TRUE(ensure_directory(path("a//b").c_str()));
    EXPECT_TRUE(is_directory(path("a/b"))) << "a//b is looked up on disk, not matched with a/b";
}

// Directories below root, as relative paths, sorted.
std::vector<std::string> directories_below(const std::string &root)
{
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_directory() && !entry.is_symlink())
            found.push_back(std::filesystem::relative(entry.path(), root).string());
    std::sort(found.begin(), found.end());
    return found;
}

// Relative paths are taken from the working directory, which each case sets
// to an empty scratch directory.
class CreateParents : public Directories {
protected:
    void SetUp() override
    {
        ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
        ASSERT_EQ(chdir(scratch_.path().c_str()), 0);
        old_umask_ = umask(0);
    }
    void TearDown() override
    {
        umask(old_umask_);
        EXPECT_EQ(chdir(old_cwd_), 0);
    }
    char old_cwd_[PATH_BUFFER_SIZE];
    mode_t old_umask_ = 0;
};

TEST_F(CreateParents, MakesEveryMissingDirectoryAboveTheLastComponent)
{
    struct {
        std::string path;
        std::vector<std::string> directories;
    } const cases[] = {
        {"", {}},
        {"x", {}},
        {"/torvel-unit-no-such-name", {}},
        {"x/", {"x"}},
        {"a/b/c/f", {"a", "a/b", "a/b/c"}},
        {"m//n/f", {"m", "m/n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("path \"" + c.path + "\"");
        for (const std::string &name : scratch_.entries())
            std::filesystem::remove_all(name);
        create_parent_directories(c.path.c_str());
        EXPECT_EQ(directories_below(scratch_.path()), c.directories);
        for (const std::string &d : c.directories) {
            struct stat status;
            ASSERT_EQ(stat(d.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0700u) << d;
        }
    }
    EXPECT_FALSE(exists("/torvel-unit-no-such-name"));
}

TEST_F(CreateParents, SecondFileInKnownDirectoryOnlyLooksUp)
{
    create_parent_directories("s/t/f");
    ASSERT_TRUE(is_directory("s/t"));
    ASSERT_EQ(rmdir("s/t"), 0);
    create_parent_directories("s/t/g");
    EXPECT_FALSE(exists("s/t"));
}

// An absolute path of exactly length characters whose parent directories
// do not exist yet.
std::string deep_path(const std::string &root, std::size_t length)
{
    std::string p = root;
    while (p.size() + 1 + 200 + 1 + 255 < length)
        p += "/" + std::string(200, 'd');
    p += "/" + std::string(length - p.size() - 1, 'f');
    EXPECT_EQ(p.size(), length);
    return p;
}

TEST_F(CreateParents, PathOf4095CharactersIsAccepted)
{
    std::string p = deep_path(scratch_.path(), 4095);
    create_parent_directories(p.c_str());
    EXPECT_TRUE(is_directory(p.substr(0, p.rfind('/'))));
}

TEST_F(CreateParents, PathOf4096CharactersStopsImmediately)
{
    std::string p = deep_path(scratch_.path(), 4096);
    EXPECT_EXIT(create_parent_directories(p.c_str()), ::testing::ExitedWithCode(2), "^Error, [^\n]*\\.\n$");
}

class RemoveTree : public Directories {};

TEST_F(RemoveTree, RemovesEverythingWithoutFollowingLinks)
{
    std::string tree = path("tree"), outside = path("outside");
    make_directory(outside);
    make_directory(outside + "/inner");
    write_file(outside + "/keep", "kept", 0644);
    write_file(outside + "/inner/k", "k", 0644);

    make_directory(tree);
    make_directory(tree + "/sub");
    make_directory(tree + "/sub/deeper");
    make_directory(tree + "/empty");
    write_file(tree + "/f", "f", 0644);
    write_file(tree + "/sub/deeper/x", "x", 0755);
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/to_directory").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep").c_str(), (tree + "/sub/to_file").c_str()), 0);
    ASSERT_EQ(symlink("/torvel-unit-no-such-name/x", (tree + "/sub/dangling").c_str()), 0);

    EXPECT_EQ(remove_tree(tree.c_str()), 0);
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(read_file(outside + "/keep"), "kept");
    EXPECT_EQ(read_file(outside + "/inner/k"), "k");
}

TEST_F(RemoveTree, PathThatIsNoDirectoryGivesMinusOne)
{
    write_file(path("file"), "content", 0644);
    EXPECT_EQ(remove_tree(path("file").c_str()), -1);
    EXPECT_EQ(read_file(path("file")), "content");

    EXPECT_EQ(remove_tree(path("missing").c_str()), -1);
}

// The entry names of a directory in the order the directory yields them.
std::vector<std::string> listing_order(const std::string &directory)
{
    std::vector<std::string> names;
    DIR *d = opendir(directory.c_str());
    if (!d)
        return names;
    while (const dirent *entry = readdir(d))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            names.push_back(entry->d_name);
    closedir(d);
    return names;
}

// Entries listed before stop are gone, stop and those after it remain.
void expect_walk_stopped_at(const std::string &directory, const std::vector<std::string> &order,
                            const std::string &stop)
{
    auto at = std::find(order.begin(), order.end(), stop);
    ASSERT_NE(at, order.end());
    for (auto it = order.begin(); it != order.end(); ++it)
        EXPECT_EQ(exists(directory + "/" + *it), it >= at) << directory << "/" << *it;
}

TEST_F(RemoveTree, EntryThatCannotBeUnlinkedStopsTheWholeWalk)
{
    // top/inner/locked/stuck cannot be unlinked: locked is read-only and not
    // owned by the user who removes the tree.  Root ignores permissions, so
    // then the walk runs in a child that has given up root.
    bool as_root = geteuid() == 0;
    std::string top = path("top"), inner = top + "/inner", locked = inner + "/locked";
    make_directory(top);
    make_directory(inner);
    make_directory(locked);
    write_file(locked + "/stuck", "s", 0644);
    for (const std::string &d : {top, inner})
        for (int i = 0; i < 6; i++)
            write_file(d + "/f" + std::to_string(i), "f", 0644);
    chmod(locked.c_str(), 0555);
    if (as_root) {
        chmod(scratch_.path().c_str(), 0755);
        ASSERT_EQ(chown(top.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(inner.c_str(), 65534, 65534), 0);
    }
    std::vector<std::string> top_order = listing_order(top), inner_order = listing_order(inner);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (as_root && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        _exit(remove_tree(top.c_str()) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "cannot give up root here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "remove_tree did not return -1";

    EXPECT_TRUE(exists(locked + "/stuck"));
    expect_walk_stopped_at(inner, inner_order, "locked");
    expect_walk_stopped_at(top, top_order, "inner");
    EXPECT_TRUE(is_directory(top));
    chmod(locked.c_str(), 0755);
}

// Needs the table empty at its start, and fills it for the rest of the
// process, so it comes last.
class FullTable : public Directories {
protected:
    void SetUp() override
    {
        if (tests_in_this_process != 1)
            GTEST_SKIP() << "earlier tests in this process used the table; run this test on its own";
    }
};

TEST_F(FullTable, StillCreatesButNoLongerRecords)
{
    // Entry 1 and entry 1024 are directories of their own; in between come
    // other spellings of the scratch directory, all present.
    make_directory(path("first"));
    make_directory(path("last"));
    ASSERT_TRUE(ensure_directory(path("first").c_str()));
    std::string spelling = scratch_.path();
    for (int i = 2; i < KNOWN_DIRECTORIES_MAX; i++) {
        spelling += "/.";
        ASSERT_TRUE(ensure_directory(spelling.c_str())) << i;
    }
    ASSERT_TRUE(ensure_directory(path("last").c_str()));

    // Both are in the table: removed, they are not made again.
    for (const char *name : {"first", "last"}) {
        ASSERT_EQ(rmdir(path(name).c_str()), 0);
        EXPECT_TRUE(ensure_directory(path(name).c_str()));
        EXPECT_FALSE(exists(path(name))) << name;
    }

    // A path after the table is full is created, and created again later.
    EXPECT_TRUE(ensure_directory(path("extra").c_str()));
    EXPECT_TRUE(is_directory(path("extra")));
    ASSERT_EQ(rmdir(path("extra").c_str()), 0);
    EXPECT_TRUE(ensure_directory(path("extra").c_str()));
    EXPECT_TRUE(is_directory(path("extra")));
}

} // namespace
