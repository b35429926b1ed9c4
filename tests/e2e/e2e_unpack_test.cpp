// Unpacking as a user sees it: what lands below the target directory, with
// which modes, and how the launcher ends when an entry cannot be written.
// While the application runs, the test child lists or prints what was
// unpacked; after a failure the target directory stays and is looked at
// on disk.
#include "tests/e2e/e2e_fixture.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Compared whole, newline included, with standard output: in the cases here a decode failure shows
// up there while standard error stays empty.
const std::string DECODE_ERROR = "Error, couldn't decode attached data.\n";

// Lists only the names directly inside a directory, without descending. directory_iterator throws
// if the directory is missing, which fails the calling test, so a check like names_in(target) also
// asserts that the target directory was left behind.
std::vector<std::string> names_in(const std::string &directory)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so sorting lets the result be compared with a sorted Names
    // literal such as {"child", "partial"}.
    std::sort(names.begin(), names.end());
    return names;
}

using Names = std::vector<std::string>;

} // namespace

// Fixture for the unpack tests: every run gets the same target directory name and a fixed umask
// through /bin/sh, and helpers build the expected tree line for the test child.
class UnpackTest : public LauncherTest {
protected:
    // With both variables inherited the target directory has a known name.
    const std::string target = tmp_ / "onefile_4242_1_2";

    // Sets the two inherited variables to 4242 and 1_2 on top of the base options, which puts the
    // target directory at target, onefile_4242_1_2 under tmp_. Tests that change TMPDIR get the
    // same name below their own directory.
    ProcessOptions options(const std::string &app, const std::vector<std::string> &args)
    {
        ProcessOptions o = options_for(app, args);
        o.env["TORVEL_ONEFILE_PARENT"] = "4242";
        o.env["TORVEL_ONEFILE_START"] = "1_2";
        return o;
    }

    // Runs the launcher through a shell that sets the umask first.
    static ProcessOptions under_umask(ProcessOptions o, const std::string &mask)
    {
        // The original program becomes $0 of the script and its arguments follow, so /tmp/app tree
        // turns into /bin/sh -c 'umask 022; exec "$0" "$@"' /tmp/app tree. exec replaces the
        // shell, so exit code, output and signals are the launcher's own.
        o.args.insert(o.args.begin(), {"-c", "umask " + mask + "; exec \"$0\" \"$@\"", o.program});
        o.program = "/bin/sh";
        return o;
    }

    // A fixed umask, 022 unless given, makes the modes in the expected tree output independent of
    // whatever umask the test runner has.
    ProcessResult run_fixed(const std::string &app, const std::vector<std::string> &args, const char *mask = "022")
    {
        return run_process(under_umask(options(app, args), mask));
    }

    // Wraps a hand-built entry stream, which may be cut short or malformed, in a compressed frame
    // behind the stub, without going through write_app's entry list.
    std::string app_of_stream(const std::string &stream)
    {
        return write_launcher(launcher_file(stub(), compress_frame(stream)));
    }
    // Just the executable test child; false leaves off the end marker so a test can append the
    // rest of the stream itself.
    std::string child_stream() { return entry_stream({Entry::file("child", child_program(), true)}, false); }

    // The tree line for the test child, sized by child_program(). With mode "0745" and a
    // 20000-byte child it reads "child file 0745 20000"; the expected listings put it first.
    std::string child_line(const char *mode)
    {
        return std::string("child file ") + mode + " " + std::to_string(child_program().size()) + "\n";
    }

    // After a successful run the launcher removes its target directory, so TMPDIR must be empty.
    // The work directory must hold only the written application, which catches anything written
    // outside through links or .. names.
    void expect_nothing_left()
    {
        EXPECT_TRUE(left_in_tmpdir().empty());
        EXPECT_EQ(work_.entries(), Names{"app"});
    }
};

// Under umask 022, directories come out 0700, plain files 0644 and the executable child 0745. The
// sizes 35 and 30 are the byte counts of the two contents, and cat through motd.txt shows that the
// link resolves to the file it names.
TEST_F(UnpackTest, SampleLayoutUnpacksWithModesAndLinks)
{
    std::string app = write_app({
        Entry::file("data/greeting.txt", "Hello from the packed application.\n"),
        Entry::file("data/motd-en.txt", "Everything in one file today.\n"),
        Entry::symlink("motd.txt", "data/motd-en.txt"),
    });
    ProcessResult r = run_fixed(app, {"tree", "cat", "motd.txt"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, child_line("0745") +
                         "data dir 0700\n"
                         "data/greeting.txt file 0644 35\n"
                         "data/motd-en.txt file 0644 30\n"
                         "motd.txt link -> data/motd-en.txt\n"
                         "Everything in one file today.\n");
    EXPECT_EQ(r.err, "");
    expect_nothing_left();
}

// A file flagged executable gains owner execute, and others execute where
// the group may read; bits 2 to 7 of the flags are ignored, and bit 0
// means nothing on a link.
TEST_F(UnpackTest, ModesFollowTheUmaskAndTheExecutableFlag)
{
    // Flag values: 0x05 has bit 0 set and so counts as executable, 0xFC has only ignored bits and
    // stays plain, and 0x03 is a link whose bit 0 is ignored. "empty" checks that a zero-length
    // file still gets its mode.
    std::string app = write_app({
        Entry::file("x", "abc", true),
        Entry{"y", 0x05, "abc"},
        Entry::file("plain", "abc"),
        Entry{"ignored-bits", 0xFC, "abc"},
        Entry::file("empty", "", true),
        Entry{"sub/link", 0x03, "../x"},
    });
    // Expected modes per umask. With 027, 0666 becomes 0640 for plain files; owner execute gives
    // 0740, and because the group may read, others gain execute too, giving 0741. With 062 the
    // group cannot read, so 0604 becomes only 0704.
    struct Row {
        const char *umask, *executable, *plain;
    } rows[] = {{"022", "0745", "0644"}, {"077", "0700", "0600"}, {"027", "0741", "0640"}, {"062", "0704", "0604"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("umask ") + row.umask);
        // The same application runs under each umask; sub stays 0700 throughout, since directory
        // modes do not follow the umask here.
        ProcessResult r = run_fixed(app, {"tree"}, row.umask);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::string e = row.executable, p = row.plain;
        EXPECT_EQ(r.out, child_line(row.executable) +
                             "empty file " + e + " 0\n"
                             "ignored-bits file " + p + " 3\n"
                             "plain file " + p + " 3\n"
                             "sub dir 0700\n"
                             "sub/link link -> ../x\n"
                             "x file " + e + " 3\n"
                             "y file " + e + " 3\n");
        // Checked inside the loop: every run uses the same target name, so anything left by one
        // umask would be found, with its old modes, by the next.
        expect_nothing_left();
    }
}

// Content goes through a 32 KiB copy buffer out of a 128 KiB window.
TEST_F(UnpackTest, ContentArrivesWholeAcrossPiecesAndWindows)
{
    // Sizes straddle the 32 KiB copy buffer (32767, 32768, 32769) and the 128 KiB window (exactly
    // 131072, and two windows plus 3), with 0 and 1 as the smallest cases; together 491524 bytes.
    const std::size_t sizes[] = {0, 1, 32767, 32768, 32769, 131072, 2 * 131072 + 3};
    std::vector<Entry> entries;
    std::vector<std::string> args;
    std::string expected;
    for (std::size_t size : sizes) {
        std::string name = "f" + std::to_string(size);
        // Each file's noise takes its own size as the second argument, so contents differ between
        // files and a piece landing in the wrong file or offset would not match.
        std::string content = noise(size, static_cast<std::uint32_t>(size));
        entries.push_back(Entry::file(name, content));
        // One cat per file, in list order, so the output should equal the concatenation built in
        // expected.
        args.insert(args.end(), {"cat", name});
        expected += content;
    }
    ProcessResult r = run(write_app(entries), args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Comparing sizes first reports a short or long output by its length. The full comparison goes
    // through EXPECT_TRUE so that a failure does not print both half-megabyte strings.
    EXPECT_EQ(r.out.size(), expected.size());
    EXPECT_TRUE(r.out == expected);
    expect_nothing_left();
}

// A later entry of the same name replaces what the earlier one left,
// whatever kinds the two are; nothing is written through an earlier link.
TEST_F(UnpackTest, LaterEntriesReplaceEarlierOnes)
{
    // A path in the work directory that is never created. over-outside-link points there, and
    // expect_nothing_left shows that replacing the link did not create it.
    std::string outside = work_ / "outside";
    std::string app = write_app({
        Entry::file("victim", "untouched\n"),
        Entry::file("same", "first, the longer content\n"),
        Entry::file("same", "second\n"),
        Entry::file("emptied", "content"),
        Entry::file("emptied", ""),
        Entry::file("was-file", "x"),
        Entry::symlink("was-file", "victim"),
        Entry::symlink("was-link", "nowhere"),
        Entry::symlink("was-link", "victim"),
        Entry::symlink("over-link", "victim"),
        Entry::file("over-link", "replaced\n"),
        Entry::symlink("over-outside-link", outside),
        Entry::file("over-outside-link", "replaced\n"),
    });
    // cat same printing "second" shows that the longer first content was truncated away. cat
    // victim printing "untouched" shows that writing the file over over-link did not go through
    // the link to victim.
    ProcessResult r = run_fixed(app, {"tree", "cat", "same", "cat", "victim"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Sizes: victim is still 10 bytes, the two replacing files hold "replaced\n" (9), same holds
    // "second\n" (7), and emptied was cut to 0.
    EXPECT_EQ(r.out, child_line("0745") +
                         "emptied file 0644 0\n"
                         "over-link file 0644 9\n"
                         "over-outside-link file 0644 9\n"
                         "same file 0644 7\n"
                         "victim file 0644 10\n"
                         "was-file link -> victim\n"
                         "was-link link -> victim\n"
                         "second\n"
                         "untouched\n");
    expect_nothing_left();
}

// Each row ends the launcher with exit code 2 on a path it cannot open: a non-empty directory d
// cannot be replaced by a file or a link, and nothing can be created below a regular file f,
// however many levels deep.
TEST_F(UnpackTest, EntryThatCannotBeCreatedEndsTheLauncher)
{
    struct Row {
        const char *what;
        std::vector<Entry> entries;
        std::string failing, kept;
    } rows[] = {
        {"link over a directory", {Entry::file("d/f", "x"), Entry::symlink("d", "elsewhere")}, "d", "d/f"},
        {"file over a directory", {Entry::file("d/f", "x"), Entry::file("d", "x")}, "d", "d/f"},
        {"file below a file", {Entry::file("f", "x"), Entry::file("f/g", "x")}, "f/g", "f"},
        {"file two levels below a file", {Entry::file("f", "x"), Entry::file("f/a/g", "x")}, "f/a/g", "f"},
        {"link below a file", {Entry::file("f", "x"), Entry::symlink("f/l", "x")}, "f/l", "f"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The child is never started, so its exit 0 is never reached and standard output stays
        // empty.
        ProcessResult r = run_fixed(write_app(row.entries), {"exit", "0"});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        // The message names the full path of the failing entry, target plus the entry name, even
        // when that entry is a link.
        EXPECT_EQ(r.err, "Error, failed to open '" + target + "/" + row.failing + "' for writing.\n");
        // No clean-up after a failure: what was written stays.
        EXPECT_TRUE(fs::exists(target + "/child"));
        EXPECT_TRUE(fs::exists(target + "/" + row.kept));
        // Only the target directory is under TMPDIR; nothing was created beside it.
        EXPECT_EQ(left_in_tmpdir(), Names{"onefile_4242_1_2"});
        // Every row uses the same target name, so the kept directory is removed before the next
        // row runs.
        fs::remove_all(target);
    }
}

// Target directory + "/" + name may take 4095 bytes, the most a path
// buffer holds; one byte more ends the launcher before anything of the
// entry is written.
TEST_F(UnpackTest, EntryPathsUpToTheBufferSize)
{
    // 17 bytes: the slash plus onefile_4242_1_2, which follows TMPDIR in the target path.
    const std::size_t target_suffix = std::string("/onefile_4242_1_2").size();
    // Creates a TMPDIR below tmp_ whose length plus the 17-byte suffix is exactly length.
    // long_path(n) gives n bytes, so a tmp_ of t bytes + "/" + (length - 17 - t - 1) bytes + 17 =
    // length. The fill letter keeps the two directories apart.
    auto tmpdir_for_target_of = [&](std::size_t length, char fill = 'd') {
        std::string tmpdir = tmp_ / long_path(length - target_suffix - tmp_.path().size() - 1, fill);
        fs::create_directories(tmpdir);
        return tmpdir;
    };
    // A target of 3072 bytes: with "/" and a 1022-byte name, the entry path is 3072 + 1 + 1022 =
    // 4095, the largest that fits.
    std::string tmpdir = tmpdir_for_target_of(3072);
    std::string longest = long_path(1022, 'n');
    std::string app = write_app({Entry::file(longest, "at the limit\n")});
    ProcessOptions fits = options(app, {"cat", longest});
    fits.env["TMPDIR"] = tmpdir;
    // TMPDIR is the only change from options(), so the target is this tmpdir plus the usual
    // suffix.
    ProcessResult r = run_process(fits);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "at the limit\n");
    // The successful run removed its 3072-byte target again.
    EXPECT_TRUE(names_in(tmpdir).empty());

    // A 1023-byte name still fits the name buffer, but 3072 + 1 + 1023 = 4096 is one byte over the
    // path limit.
    ProcessOptions too_long = options(write_app({Entry::file(long_path(1023, 'n'), "x")}), {"exit", "0"});
    too_long.env["TMPDIR"] = tmpdir;
    r = run_process(too_long);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    // Only the form is fixed: a single line on standard error starting with "Error, ".
    EXPECT_EQ(r.err.rfind("Error, ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    // The child, with a short path, was written; nothing of the over-long entry was.
    EXPECT_EQ(names_in(tmpdir + "/onefile_4242_1_2"), Names{"child"});

    // A target directory of 4095 bytes leaves no room for any entry.
    std::string full_tmpdir = tmpdir_for_target_of(4095, 'e');
    // With a 4095-byte target, even the first entry, child, would need 4095 + 1 + 5 = 4101 bytes.
    ProcessOptions no_room = options(app, {"exit", "0"});
    no_room.env["TMPDIR"] = full_tmpdir;
    r = run_process(no_room);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error, ", 0), 0u) << r.err;
    // Nothing at all is left below this TMPDIR, not even the target directory.
    EXPECT_TRUE(names_in(full_tmpdir).empty());
}

// A name or link target must end within the 1024-byte name buffer.
TEST_F(UnpackTest, NamesAndLinkTargetsUpTo1023Bytes)
{
    // 1023 bytes plus the terminating zero fill the 1024-byte name buffer exactly; the same holds
    // for the link target.
    std::string name = long_path(1023, 'n'), link_target = long_path(1023, 't');
    std::string app = write_app({Entry::file(name, "long name\n"), Entry::symlink("l", link_target)});
    // A default run without a fixed umask, since only the content and the link line are checked.
    ProcessResult r = run(app, {"cat", name, "tree"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // cat runs before tree, so the content opens the output.
    EXPECT_EQ(r.out.rfind("long name\n", 0), 0u);
    EXPECT_NE(r.out.find("\nl link -> " + link_target + "\n"), std::string::npos);
    expect_nothing_left();

    // 1024 bytes leave no room for the terminator: each is rejected while decoding, one as a file
    // name and one as a link target.
    for (const Entry &too_long : {Entry::file(std::string(1024, 'n'), "x"), Entry::symlink("l", std::string(1024, 't'))}) {
        // Eight bytes are enough to tell the rows apart: a run of n for the file, the one-letter
        // name l for the link.
        SCOPED_TRACE(too_long.name.substr(0, 8));
        r = run_fixed(write_app({too_long}), {"exit", "0"});
        EXPECT_EQ(r.exit_code, 2);
        // The decode failure prints on standard output, leaving standard error empty.
        EXPECT_EQ(r.out, DECODE_ERROR);
        EXPECT_EQ(r.err, "");
        // Only the child, decoded before the bad entry, was written.
        EXPECT_EQ(names_in(target), Names{"child"});
        fs::remove_all(target);
    }
}

TEST_F(UnpackTest, StreamEndingInsideAnEntryKeepsWhatWasWritten)
{
    // 100000 bytes of noise. The rows cut the stream after the child at four different points,
    // none of them followed by an end marker.
    const std::string content = noise(100000, 7);
    struct Row {
        const char *what;
        std::string rest_of_stream;
        Names left;
    } rows[] = {
        {"inside a name", "parti", {"child"}},
        {"inside the size field", std::string("partial\0\0", 9) + u64_le(100000).substr(0, 3), {"child"}},
        {"inside a link target", std::string("partial\0\x02targ", 13), {"child"}},
        {"inside the content", std::string("partial\0\0", 9) + u64_le(content.size()) + content.substr(0, 70000),
         {"child", "partial"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // child_stream ends without an end marker, so rest_of_stream continues the entry list
        // directly: a name, a zero byte and a flag byte, then an 8-byte little-endian size and the
        // content for a file, or a target for a link.
        ProcessResult r = run_fixed(app_of_stream(child_stream() + row.rest_of_stream), {"exit", "0"});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, DECODE_ERROR);
        EXPECT_EQ(r.err, "");
        // Fully read entries stay. partial exists only in the content row, where its size was read
        // completely; in the size-field row it was never created.
        EXPECT_EQ(names_in(target), row.left);
        if (row.left.size() == 2) { // the whole pieces of 32 KiB that could be read
            // 70000 content bytes cover two whole 32 KiB pieces, 65536 bytes, which reached the
            // file; the remaining 4464 did not.
            EXPECT_TRUE(read_file(target + "/partial") == content.substr(0, 65536));
        }
        // Same target name in every row, so it is cleared for the next one.
        fs::remove_all(target);
    }
}

// A stream of only the end marker, one zero byte, unpacks nothing, so there is no child file to
// exec. The launcher exits with 2 and ENOENT on standard error, and the empty target directory is
// still removed.
TEST_F(UnpackTest, OnlyTheEndMarkerLeavesNoProgramToStart)
{
    ProcessResult r = run(app_of_stream(std::string(1, '\0')), {"exit", "0"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error, couldn't launch child (exec): No such file or directory\n");
    expect_nothing_left();
}

// An entry is refused before anything of it is written when its name
// would lead out of the target directory: through ".." or through a link
// that an earlier entry left.
TEST_F(UnpackTest, NamesLeavingTheTargetDirectoryAreRefused)
{
    // Created afresh for every row so that links to it lead to a real directory, and checked to
    // stay empty.
    const std::string outside = work_ / "outside";
    const Entry before = Entry::file("before", "x");
    struct Row {
        std::vector<Entry> entries; // the last one is refused
        Names left;
    } rows[] = {
        {{before, Entry::file("..", "x")}, {"before", "child"}},
        {{before, Entry::file("../evil", "x")}, {"before", "child"}},
        {{before, Entry::file("sub/../../evil", "x")}, {"before", "child"}},
        {{before, Entry::file("sub/..", "x")}, {"before", "child"}},
        {{before, Entry::file("a/b/../../../evil", "x")}, {"before", "child"}},
        {{before, Entry::symlink("../evil-link", "x")}, {"before", "child"}},
        {{Entry::symlink("out", outside), Entry::file("out/evil", "x")}, {"child", "out"}},
        {{Entry::symlink("out", outside), Entry::symlink("out/sub/evil-link", "x")}, {"child", "out"}},
        {{Entry::file("real/f", "x"), Entry::symlink("in", "real"), Entry::file("in/g", "x")}, {"child", "in", "real"}},
    };
    for (const Row &row : rows) {
        // The refused entry's name, which the error message must quote.
        const std::string &name = row.entries.back().name;
        SCOPED_TRACE(name);
        fs::create_directory(outside);
        ProcessResult r = run_fixed(write_app(row.entries), {"exit", "0"});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("'" + name + "'"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        // Nothing appeared beside the target directory, so no ../evil was written under TMPDIR.
        EXPECT_EQ(left_in_tmpdir(), Names{"onefile_4242_1_2"});
        // The row's earlier entries and the child stay; the refused entry is absent.
        EXPECT_EQ(names_in(target), row.left);
        EXPECT_TRUE(names_in(outside).empty());
        if (fs::is_directory(target + "/real")) { // nothing written through the link "in"
            EXPECT_EQ(names_in(target + "/real"), Names{"f"});
        }
        // Both are cleared because the next row reuses the target name and recreates outside at
        // the top of the loop.
        fs::remove_all(target);
        fs::remove_all(outside);
    }
}

// Dots inside a component, or a component of three dots, are ordinary names that stay inside. A
// link target such as ../../outside is stored as given, since here only names are checked.
TEST_F(UnpackTest, DotsThatStayInsideAreUnpacked)
{
    std::string app = write_app({Entry::file("..a", "1"), Entry::file("a..", "2"), Entry::file("...", "3"),
                                Entry::file(".hidden/..x/y.", "4"), Entry::symlink("up", "../../outside")});
    ProcessResult r = run(app, {"cat", "..a", "cat", "a..", "cat", "...", "cat", ".hidden/..x/y.", "tree"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The four cats print 1, 2, 3 and 4 back to back, before tree's listing.
    EXPECT_EQ(r.out.substr(0, 4), "1234");
    EXPECT_NE(r.out.find("\nup link -> ../../outside\n"), std::string::npos) << r.out;
    expect_nothing_left();
}

// The target directory's name is predictable.  Whatever somebody else put
// under it first receives nothing.
TEST_F(UnpackTest, PlantedTargetDirectoryIsRefused)
{
    // A real directory outside tmp_, which the planted symlink points at.
    const std::string elsewhere = work_ / "elsewhere";
    // Each row plants something at the target path before the launcher runs. The launcher must
    // stop with an error quoting the target, and check_untouched confirms that what was planted
    // gained nothing and lost nothing.
    struct Row {
        const char *what;
        std::function<void()> plant;
        std::function<void()> check_untouched;
    } rows[] = {
        {"symlink to a directory elsewhere",
         [&] { fs::create_directory(elsewhere), fs::create_directory_symlink(elsewhere, target); },
         [&] {
             EXPECT_TRUE(fs::is_symlink(target));
             EXPECT_TRUE(names_in(elsewhere).empty());
         }},
        {"directory anyone may write to", [&] { fs::create_directory(target), chmod(target.c_str(), 0777); },
         [&] { EXPECT_TRUE(names_in(target).empty()); }},
        {"directory the group may write to", [&] { fs::create_directory(target), chmod(target.c_str(), 0720); },
         [&] { EXPECT_TRUE(names_in(target).empty()); }},
        {"directory others may write to", [&] { fs::create_directory(target), chmod(target.c_str(), 0702); },
         [&] { EXPECT_TRUE(names_in(target).empty()); }},
        {"regular file", [&] { write_file(target, "mine\n", 0600); },
         [&] { EXPECT_EQ(read_file(target), "mine\n"); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Planting comes first, so the launcher finds the target already there.
        row.plant();
        ProcessResult r = run_fixed(write_app(), {"exit", "0"});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("'" + target + "'"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        row.check_untouched();
        // remove_all removes a planted symlink itself without following it, so elsewhere is
        // removed separately.
        fs::remove_all(target);
        fs::remove_all(elsewhere);
    }
}

TEST_F(UnpackTest, DirectoryOfAnotherUserIsRefused)
{
    // Created with mode 0700, so only the ownership can be the reason for refusal.
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    // Giving the directory to another user id needs privilege; without it, the test is skipped
    // rather than failed.
    if (chown(target.c_str(), 65534, 65534) != 0)
        GTEST_SKIP() << "needs the right to give a directory away";
    ProcessResult r = run_fixed(write_app(), {"exit", "0"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("'" + target + "'"), std::string::npos) << r.err;
    // The foreign directory got nothing written into it.
    EXPECT_TRUE(names_in(target).empty());
}

// The launcher started from within the application inherits both variables
// and arrives at the same directory: one of its own is used as it is.
TEST_F(UnpackTest, OwnExistingTargetDirectoryIsUsed)
{
    // Both modes are accepted: neither lets the group or others write.
    for (mode_t mode : {0700, 0755}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
        // chmod after mkdir, so the umask cannot narrow 0755.
        chmod(target.c_str(), mode);
        // A file already there, which must show up in the listing beside the child.
        write_file(target + "/earlier", "x", 0600);
        ProcessResult r = run_fixed(write_app(), {"tree", "exit", "4"});
        // The child's exit code 4 comes back as the launcher's.
        EXPECT_EQ(r.exit_code, 4) << r.err;
        EXPECT_EQ(r.out, child_line("0745") + "earlier file 0600 1\n");
        // Even a directory that existed before the run is removed afterwards, the earlier file
        // included.
        expect_nothing_left();
    }
}
