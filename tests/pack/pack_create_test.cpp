// torvel-pack create, run as a user runs it: what it packs, in which
// order, what it refuses, and that a failed or interrupted run leaves
// nothing behind.
#include "tests/pack/pack_fixture.h"

#include "payload/format.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Every file and link below root: "name file x|- content" or "name link target".
std::map<std::string, std::string> describe(const std::string &root)
{
    // Keys are paths relative to root. Directories get no key of their own, only their contents,
    // so an empty directory leaves no trace. Only names, link targets, the owner exec bit and
    // contents are compared, not other mode bits or time stamps.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = fs::relative(it->path(), root).string();
        // is_symlink is tested first because is_regular_file follows the link. The iterator does
        // not descend through directory links, so lib/data appears once, as a link.
        if (it->is_symlink())
            out[name] = "link " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            out[name] = std::string("file ") +
                        ((fs::status(it->path()).permissions() & fs::perms::owner_exec) != fs::perms::none ? "x " : "- ") +
                        read_file(it->path());
    }
    return out;
}

// The size is right-aligned in 15 columns after the kind and a space. For example list_line('-',
// "31", "data.txt") gives "- ", 13 spaces, "31", two spaces, "data.txt". The name therefore starts
// at column 19.
std::string list_line(char kind, const std::string &size, const std::string &name)
{
    std::string padded = std::string(15 - std::min<std::size_t>(15, size.size()), ' ') + size;
    return std::string(1, kind) + " " + padded + "  " + name + "\n";
}

std::string first_listed(const std::string &listing)
{
    std::string line = listing.substr(0, listing.find('\n'));
    // Drops the 19-column prefix that list_line builds; a shorter line, such as the empty output
    // of a failed list, comes back whole.
    return line.size() > 19 ? line.substr(19) : line;
}

// The frame header of a launcher file.
ZSTD_frameHeader frame_header(const std::string &file)
{
    std::string bytes = read_file(file);
    // The last 8 bytes of the file are read as a little-endian count.
    std::uint64_t v = read_u64_le(reinterpret_cast<const unsigned char *>(bytes.data() + bytes.size() - 8));
    // The frame is taken to start at size - 8 - v + 3: a 10000-byte file with v = 2000 is read
    // from offset 7995.
    std::size_t frame = bytes.size() - 8 - v + 3;
    ZSTD_frameHeader header{};
    // ZSTD_getFrameHeader returns 0 only when it could parse a complete header. An EXPECT, not an
    // ASSERT, so a bad file still returns a zeroed header and the caller's checks fail too.
    EXPECT_EQ(ZSTD_getFrameHeader(&header, bytes.data() + frame, bytes.size() - 8 - frame), 0u);
    return header;
}

// Text that compresses like real data: words of a small vocabulary in an
// order that does not repeat.
std::string text_of_size(std::size_t size)
{
    // A fixed linear congruential sequence picks among the 14 words, so the same size always
    // yields the same text. The % 14 must match the array's length.
    static const char *const words[] = {"launcher", "archive", "entry ", "window", "frame\n", "stream", "zstd",
                                        "packer", "directory", "symbolic", "link\n", "file", "name ", "byte"};
    std::string out;
    std::uint32_t x = 12345;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        out += words[(x >> 16) % 14];
        out += ' ';
    }
    // Cuts the last word short so the size is exact.
    out.resize(size);
    return out;
}

} // namespace

TEST_F(PackTest, RoundTripThroughListVerifyExtractAndTheLauncher)
{
    // Byte i is i * 7 % 251, a 70000-byte file whose bytes repeat only every 251.
    std::string big(70000, '\0');
    for (std::size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>(i * 7 % 251);
    put_child();
    put_file("bin/tool.sh", "#!/bin/sh\necho tool\n", 0744);
    put_file("data/empty", "");
    put_file("data.txt", "sorts before data/ by its bytes");
    put_file("data/big.bin", big);
    put_file("data/sp ace \xc3\xa9.txt", "utf-8 name\n");
    put_file("data/\xff.bin", "not utf-8\n");
    put_file("lib/libx.so.1.2", "shared object", 0755);
    put_link("lib/libx.so.1", "libx.so.1.2");
    put_link("lib/data", "../data"); // a link to a directory stays a link
    put_link("dangling", "nowhere/at/all");
    std::string file = create();

    // child is listed first even though "bin/" sorts before it: the main executable leads and the
    // rest follow in byte order. "data.txt" precedes "data/", and the 0xff name follows "sp ace".
    ProcessResult list = pack({"list", file});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(list.out, list_line('x', std::to_string(child_program().size()), "child") +
                            list_line('x', "20", "bin/tool.sh") + list_line('l', "-", "dangling -> nowhere/at/all") +
                            list_line('-', "31", "data.txt") +
                            list_line('-', "70000", "data/big.bin") + list_line('-', "0", "data/empty") +
                            list_line('-', "11", "data/sp ace \xc3\xa9.txt") + list_line('-', "10", "data/\xff.bin") +
                            list_line('l', "-", "lib/data -> ../data") +
                            list_line('l', "-", "lib/libx.so.1 -> libx.so.1.2") +
                            list_line('x', "13", "lib/libx.so.1.2"));

    // A symlink carries flags 2. A name that is not UTF-8 shows U+FFFD in "name" while name_hex
    // keeps its raw bytes.
    ProcessResult json = pack({"list", "--json", file});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_NE(json.out.find(R"({"name": "lib/data", "flags": 2, "type": "symlink", "target": "../data"})"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find(R"({"name": "data/\ufffd.bin", "name_hex": "646174612fff2e62696e", "flags": 0, )"
                            R"("type": "file", "executable": false, "size": 10})"),
              std::string::npos)
        << json.out;

    ProcessResult verify = pack({"verify", file});
    EXPECT_EQ(verify.exit_code, 0) << verify.err;
    // 11 entries: child, tool.sh, data.txt, big.bin, empty, the two odd names and libx.so.1.2,
    // plus three links.
    EXPECT_NE(verify.out.find("entries:    11 (8 files, 3 links)"), std::string::npos) << verify.out;

    ProcessResult extract = pack({"extract", file, out("x")});
    EXPECT_EQ(extract.exit_code, 0) << extract.err;
    // The extracted tree must match the source in names, link targets, exec bits and contents.
    EXPECT_EQ(describe(out("x")), describe(app_.path()));

    // cat reaches the file through the lib/data link, so a link to a directory must still resolve
    // after unpacking.
    ProcessResult run_result = run(file, {"cat", "lib/data/sp ace \xc3\xa9.txt", "tree"});
    EXPECT_EQ(run_result.exit_code, 0) << run_result.err;
    EXPECT_EQ(run_result.out.rfind("utf-8 name\n", 0), 0u) << run_result.out;
    // The child's tree output shows owner permission 7 for the 0744 and 0755 files and 6 for
    // big.bin.
    for (const char *line : {"\nbin/tool.sh file 07", "\ndangling link -> nowhere/at/all\n",
                             "\ndata/big.bin file 06", "\nlib/data link -> ../data\n", "\nlib/libx.so.1.2 file 07"})
        EXPECT_NE(run_result.out.find(line), std::string::npos) << line << " in\n" << run_result.out;
    // Running the launcher leaves nothing in TMPDIR.
    EXPECT_TRUE(left_in_tmpdir().empty());
}

TEST_F(PackTest, SameTreeGivesIdenticalBytes)
{
    // One tree made twice, in opposite orders and with different time
    // stamps, so the directories list their entries differently; packed
    // with different numbers of threads.
    const std::vector<std::pair<std::string, std::string>> files{
        {"a/z.txt", text_of_size(3000)}, {"a.txt", "a"},          {"b/c/d.bin", std::string(200000, 'x')},
        {"b/a.txt", "ba"},               {"b/c/e", text_of_size(10)}, {"m", text_of_size(3000000)}};
    // A second source tree, so that the same content is packed from two different directories.
    ScratchDir second("torvel-app2");
    put_child();
    for (const auto &[name, content] : files)
        put_file(name, content);
    put_link("b/link", "../a.txt");
    // The link is made first in the second tree but after the files in the first.
    put_link("b/link", "../a.txt", second.path());
    // Files written in reverse order.
    for (auto it = files.rbegin(); it != files.rend(); ++it)
        put_file(it->first, it->second, 0644, second.path());
    put_child("child", second.path());
    // Only m's time stamp differs between the trees.
    fs::last_write_time(second / "m", fs::file_time_type::clock::now() - std::chrono::hours(24));

    // one and three pack the same tree with different thread counts; two packs the second tree
    // with one thread.
    std::string one = read_file(create());
    std::string two = read_file(create({"--threads", "1"}, "two", second.path()));
    std::string three = read_file(create({"--threads", "3"}, "three"));
    // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print megabytes of file content.
    EXPECT_TRUE(one == two);
    EXPECT_TRUE(one == three);
}

// Which program is started: the only executable file at the top level, or
// the one named with --main.
TEST_F(PackTest, ChoosesTheMainExecutable)
{
    // On success, expected is the name of the first listed entry; otherwise it is a piece of
    // stderr, and status is the exit code.
    struct Case {
        const char *what;
        std::function<void(const std::string &root)> make;
        std::vector<std::string> args;
        int status;
        std::string expected; // the first entry, or a part of the message
    };
    const std::vector<Case> cases{
        {"the only executable at the top", [&](auto &r) { put_child("run", r); put_file("lib/helper", "", 0755, r); },
         {}, 0, "run"},
        {"links to executables do not count", [&](auto &r) { put_child("run", r); put_link("alias", "run", r); },
         {}, 0, "run"},
        {"--main in a subdirectory", [&](auto &r) { put_file("a", "", 0755, r); put_child("bin/prog", r); },
         {"--main", "bin/prog"}, 0, "bin/prog"},
        {"--main picks one of several", [&](auto &r) { put_file("a", "", 0755, r); put_child("b", r); },
         {"--main", "./b"}, 0, "b"},
        {"two executables at the top", [&](auto &r) { put_file("a", "", 0755, r); put_file("b", "", 0755, r); },
         {}, 1, "has 2 executable files at its top level ('a', 'b'): name the program to start with --main"},
        {"no executable at the top", [&](auto &r) { put_file("readme", "", 0644, r); put_child("bin/x", r); },
         {}, 1, "has no executable file at its top level: name the program to start with --main"},
        {"--main names nothing", [&](auto &r) { put_child("run", r); }, {"--main", "bin/run"}, 1,
         "--main 'bin/run': there is no file 'bin/run'"},
        {"--main is not executable", [&](auto &r) { put_child("run", r); put_file("data", "", 0644, r); },
         {"--main", "data"}, 1, "--main 'data' is not executable"},
        {"--main is a link", [&](auto &r) { put_child("run", r); put_link("start", "run", r); },
         {"--main", "start"}, 1, "--main 'start' is a symbolic link (to 'run')"},
        {"--main leaves the directory", [&](auto &r) { put_child("run", r); }, {"--main", "../run"}, 2,
         "--main '../run' has a \"..\" component"},
    };
    // Each case gets its own tree and output file, named by its index, so earlier cases cannot
    // affect later ones.
    for (std::size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        std::string root = app_ / std::to_string(i), file = out(std::to_string(i));
        c.make(root);
        std::vector<std::string> args{"create", root, "-o", file};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult r = pack(args);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        // A refused create must not leave an output file.
        if (c.status != 0) {
            EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(file));
            continue;
        }
        EXPECT_EQ(first_listed(pack({"list", file}).out), c.expected);
        // With the present cases, every successful one is started. exit 7 coming back shows that
        // the chosen entry is the program that runs, not the empty 0755 decoys.
        if (c.expected != "run" || c.args.empty()) {
            ProcessResult started = run(file, {"exit", "7"});
            EXPECT_EQ(started.exit_code, 7) << started.err;
        }
    }
    EXPECT_TRUE(left_in_tmpdir().empty());
}

// What the launcher cannot carry is refused, each offender named; the
// limits themselves are accepted.
TEST_F(PackTest, RefusesWhatTheLauncherCannotCarry)
{
    // A name of the given length: directories of 200 bytes and a file.
    auto long_name = [](std::size_t length) {
        // Fills with 200-byte directories and a slash while more than 201 bytes remain, then ends
        // with 'f's. For 1024 that is five directories (1005 bytes) and a 19-byte file name,
        // keeping every component within the usual per-name limit.
        std::string name;
        while (length - name.size() > 201)
            name += std::string(200, 'd') + "/";
        return name + std::string(length - name.size(), 'f');
    };
    // bind leaves a socket file at path; closing the descriptor does not remove it.
    auto make_socket = [](const std::string &path) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << strerror(errno);
        close(fd);
    };
    struct Case {
        const char *what;
        std::function<void(const std::string &root)> make;
        int status;
        std::vector<std::string> messages;
    };
    // Each limit is tried at 1023 bytes, accepted, and at 1024, refused.
    const std::vector<Case> cases{
        {"a fifo and a socket, both named",
         [&](auto &r) { mkfifo((r + "/pipe").c_str(), 0644); make_socket(r + "/sub/sock"); }, 1,
         {"/pipe' is a named pipe (fifo): only files and symbolic links can be packed",
          "/sub/sock' is a socket: only files and symbolic links can be packed"}},
        {"a name of 1024 bytes", [&](auto &r) { put_file(long_name(1024), "x", 0644, r); }, 1,
         {"has a name of 1024 bytes; the launcher takes at most 1023"}},
        {"a name of 1023 bytes", [&](auto &r) { put_file(long_name(1023), "x", 0644, r); }, 0, {}},
        {"a link target of 1024 bytes", [&](auto &r) { put_link("l", std::string(1024, 't'), r); }, 1,
         {"/l' is a symbolic link whose target has 1024 bytes; the launcher takes at most 1023"}},
        {"a link target of 1023 bytes", [&](auto &r) { put_link("l", std::string(1023, 't'), r); }, 0, {}},
    };
    for (std::size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        std::string root = app_ / std::to_string(i), file = out(std::to_string(i));
        // Every tree has a main program "run" and a "sub" directory, so the socket can be made
        // below it and only the case's offender differs.
        put_child("run", root);
        fs::create_directories(root + "/sub");
        c.make(root);
        ProcessResult r = pack({"create", root, "-o", file});
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        for (const std::string &message : c.messages)
            EXPECT_NE(r.err.find(message), std::string::npos) << message << " in\n" << r.err;
        if (c.status == 0) {
            // An accepted file must also run.
            EXPECT_EQ(run(file, {"exit", "3"}).exit_code, 3);
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
    }
    // Only "2" and "4", the outputs of the accepted cases, are present.
    EXPECT_EQ(out_.entries().size(), 2u); // the two accepted ones, no temporary files
    EXPECT_TRUE(left_in_tmpdir().empty());
}

TEST_F(PackTest, WarnsAboutEmptyDirectoriesAndLeavesThemOut)
{
    put_child();
    // Three nested empty directories; the message is expected for cache alone.
    fs::create_directories(app_ / "cache/inner/deeper");
    put_file("keep/file", "x");
    ProcessResult r = pack({"create", app_.path(), "-o", out()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Only the topmost of the nest is named.
    EXPECT_NE(r.err.find("warning: '" + app_.path() + "/cache' is an empty directory"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("inner"), std::string::npos) << r.err;
    // Left-out directories do not appear in the listing either.
    EXPECT_EQ(pack({"list", out()}).out.find("cache"), std::string::npos);
}

// A create that fails once it has begun to write leaves the previous
// file in place and no temporary file.
TEST_F(PackTest, FailingCreateLeavesNothingBehind)
{
    put_child();
    // 3 MiB of high bytes from a linear congruential generator, which barely compress, so the
    // output cannot stay under the size limit of the third case.
    std::string noise(3 << 20, '\0');
    std::uint32_t x = 1;
    for (char &c : noise) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    put_file("data/noise", noise);
    write_file(work_ / "not-elf", "#!/bin/sh\n");

    struct Case {
        const char *what;
        ProcessOptions options;
        std::string message;
    };
    auto pack_options = [&](std::vector<std::string> extra) {
        ProcessOptions o;
        o.program = pack_path();
        o.args = {"create", app_.path(), "-o", out()};
        o.args.insert(o.args.end(), extra.begin(), extra.end());
        return o;
    };
    ProcessOptions limited;
    limited.program = "/bin/sh";
    // The shell sets the file size limit and then execs torvel-pack; pack_path becomes $0, and the
    // remaining arguments become "$@".
    limited.args = {"-c", "ulimit -f 1024 && exec \"$0\" \"$@\"", pack_path(), "create", app_.path(), "-o", out()};
    const std::vector<Case> cases{
        {"the launcher is not a program", pack_options({"--launcher", work_ / "not-elf"}),
         "'" + work_ / "not-elf" + "' is not the launcher: it is not an executable (ELF) file"},
        {"the launcher is missing", pack_options({"--launcher", work_ / "none"}),
         "cannot read the launcher '" + work_ / "none" + "': No such file or directory"},
        {"the file size limit is reached while writing", limited, "cannot write '" + out() + "': File too large"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The output is reset to "previous" before each case, so each case checks that this one
        // failure left it alone.
        write_file(out(), "previous");
        ProcessResult r = run_process(c.options);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.err, "torvel-pack: " + c.message + "\n");
        EXPECT_EQ(read_file(out()), "previous");
        // out() names the file "app", so the previous file is the only entry: no temporary file
        // survives.
        EXPECT_EQ(out_.entries(), std::vector<std::string>{"app"});
    }
}

// torvel-pack create reading its launcher from a fifo that the test feeds:
// until the test writes the rest, create waits with its temporary file made
// and the tree already walked.
class WaitingCreateTest : public PackTest {
protected:
    void SetUp() override
    {
        put_child();
        put_file("data/file", "twelve bytes");
        // The fixture's mkfifo must succeed before any test uses fifo_.
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    }
    void TearDown() override
    {
        if (writer_ >= 0)
            close(writer_);
    }

    // A nonblocking open for writing fails until a reader has the fifo open, so the loop polls
    // every 2 ms for up to 30 seconds. The first 4096 bytes of the stub are then written, and the
    // loop waits until the temporary output appears. The caller is left with create blocked on
    // reading the rest of the launcher.
    std::unique_ptr<RunningProcess> start_waiting()
    {
        ProcessOptions options;
        options.program = pack_path();
        options.args = {"create", app_.path(), "-o", out(), "--launcher", fifo_};
        auto packing = start(options);
        // Opening the fifo succeeds once torvel-pack has opened it to read.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((writer_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK)) < 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_GE(writer_, 0) << strerror(errno);
        EXPECT_EQ(write(writer_, stub().data(), 4096), 4096);
        while (out_.entries().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // The temporary file is the only entry.
        EXPECT_EQ(out_.entries().size(), 1u);
        return packing;
    }

    // The rest of the launcher, then the end of the fifo.
    void finish_launcher()
    {
        // Clears O_NONBLOCK so that the remaining writes wait for a full pipe to drain instead of
        // failing with EAGAIN.
        fcntl(writer_, F_SETFL, 0);
        for (std::size_t done = 4096; done < stub().size();) {
            ssize_t n = write(writer_, stub().data() + done, stub().size() - done);
            ASSERT_GT(n, 0) << strerror(errno);
            done += static_cast<std::size_t>(n);
        }
        // Closing gives the reader end of file.
        close(writer_);
        writer_ = -1;
    }

    std::string fifo_ = work_ / "launcher-fifo";
    int writer_ = -1;
};

// Interrupted while it writes, create removes its temporary file and ends
// by the signal.
TEST_F(WaitingCreateTest, InterruptedCreateLeavesNothingBehind)
{
    // Each signal restarts create from scratch with the same fifo.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        auto packing = start_waiting();
        // The temporary file's name begins with ".app.", next to the output "app".
        EXPECT_EQ(out_.entries().at(0).rfind(".app.", 0), 0u);
        packing->signal(sig);
        ProcessResult r = packing->wait();
        // The writer is closed only after the process has ended, and reset so that the next
        // start_waiting and TearDown do not reuse it.
        close(writer_);
        writer_ = -1;
        EXPECT_EQ(r.signal, sig) << r.err;
        EXPECT_TRUE(out_.entries().empty());
    }
}

// A file that changes between the walk and its reading would not match the
// size already counted: create fails and leaves nothing.
TEST_F(WaitingCreateTest, FileChangedWhilePackingIsRefused)
{
    auto packing = start_waiting();
    // The tree was walked with this file at 12 bytes; it now has 4, before create reads it.
    write_file(app_ / "data/file", "four");
    finish_launcher();
    ProcessResult r = packing->wait();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "torvel-pack: '" + app_ / "data/file" +
                         "' changed while it was packed (it was 12 bytes): pack the application when it is at rest\n");
    EXPECT_TRUE(out_.entries().empty());

    // With the tree at rest, the same fifo gives a sound file.
    auto again = start_waiting();
    // A second create, with the tree unchanged since its walk, packs the 4-byte file.
    finish_launcher();
    EXPECT_EQ(again->wait().exit_code, 0);
    EXPECT_EQ(run(out(), {"cat", "data/file"}).out, "four");
}

// Every preset gives a frame the launcher decodes: a window of at most
// 2^27 bytes (the default far less), no dictionary, the checksum unless
// left out.
TEST_F(PackTest, PresetsStayWithinTheDecoderLimits)
{
    // 5 MiB of word text, large enough for a level to choose a window near its limit.
    std::string text = text_of_size(5 << 20);
    put_child();
    put_file("data/text", text);
    struct Case {
        std::vector<std::string> args;
        std::uint64_t max_window;
        bool checksum;
    };
    // The default and --no-checksum must stay at 4 MiB or less, the high presets at
    // MAX_FRAME_WINDOW_SIZE; only --no-checksum drops the checksum flag.
    const std::vector<Case> cases{
        {{}, 1u << 22, true},
        {{"--level", "1"}, MAX_FRAME_WINDOW_SIZE, true},
        {{"--smallest"}, MAX_FRAME_WINDOW_SIZE, true},
        {{"--no-checksum", "-q"}, 1u << 22, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "default" : c.args[0]);
        std::string file = create(c.args);
        ZSTD_frameHeader header = frame_header(file);
        EXPECT_LE(header.windowSize, c.max_window);
        EXPECT_EQ(header.dictID, 0u);
        EXPECT_EQ(header.checksumFlag != 0, c.checksum);
        ProcessResult verify = pack({"verify", file});
        EXPECT_EQ(verify.exit_code, 0) << verify.err;
        ProcessResult r = run(file, {"cat", "data/text"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Compared with EXPECT_TRUE so a mismatch does not print 5 MiB.
        EXPECT_TRUE(r.out == text);
    }
}

// Usage errors exit with 2, and failures to read a file or directory exit with 1.
TEST_F(PackTest, CommandLine)
{
    put_child();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string in_out, in_err;
    };
    const std::vector<Case> cases{
        {{"--help"}, 0, "Subcommands:", ""},
        {{"create", "--help"}, 0, "--smallest", ""},
        {{"verify", "--help"}, 0, "FILE", ""},
        {{"--version"}, 0, "torvel-pack ", ""},
        {{}, 2, "", "torvel-pack: A subcommand is required"},
        {{"pack"}, 2, "", "torvel-pack: "},
        {{"create", app_.path()}, 2, "", "--output is required"},
        {{"create", app_.path(), "-o", out(), "--level", "23"}, 2, "", "--level"},
        {{"create", app_.path(), "-o", out(), "--level", "3", "--smallest"}, 2, "", "excludes"},
        {{"extract", out()}, 2, "", "DIR is required"},
        {{"list", out("none")}, 1, "", "torvel-pack: " + out("none") + ": No such file or directory\n"},
        {{"create", app_ / "none", "-o", out()}, 1, "", "'" + app_ / "none" + "': No such file or directory\n"},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        ProcessResult r = pack(c.args);
        EXPECT_EQ(r.exit_code, c.status);
        EXPECT_NE(r.out.find(c.in_out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
        // Whatever the failure, nothing is written to stdout.
        if (c.status != 0) {
            EXPECT_TRUE(r.out.empty()) << r.out;
        }
    }
    // No case, not even --help or --version, creates anything in the output directory.
    EXPECT_TRUE(out_.entries().empty());
}
