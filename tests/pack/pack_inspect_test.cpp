// torvel-pack verify, list and extract on damaged and hostile launcher
// files: each kind of damage is named with its place, nothing is written
// for a file that fails, and no input crashes the reader.
#include "tests/pack/pack_fixture.h"

#include "pack/failure.h"
#include "pack/inspect.h"
#include "payload/format.h"

#include <random>

using namespace testing_support;

namespace {

// A stub of 64 bytes, the ELF magic followed by 60 filler bytes; nothing runs it, so with the
// 3-byte header every frame in these cases starts at file offset 67.
const std::string fake_stub = std::string("\x7f" "ELF") + std::string(60, 's');

// Builds compressible text of exactly size bytes from words picked by an mt19937 seeded with seed,
// cutting the last word to fit, so a seed always yields the same bytes.
std::string text(std::size_t size, std::uint32_t seed)
{
    std::string out;
    std::mt19937 random(seed);
    static const char *const words[] = {"alpha ", "beta ", "gamma\n", "delta ", "epsilon ", "zeta "};
    while (out.size() < size)
        out += words[random() % 6];
    out.resize(size);
    return out;
}

// The frame with a dictionary ID in its header.
std::string with_dictionary_id(std::string frame)
{
    // Magic (4), frame header descriptor (1), window descriptor (1): set
    // the one-byte dictionary ID flag and insert the ID after the window.
    frame[4] = static_cast<char>(frame[4] | 0x01);
    // The inserted byte is dictionary ID 7, the number the expected message names; compress_frame
    // never writes a single-segment frame, so index 5 is always the window descriptor and index 6
    // is where the one-byte ID belongs.
    frame.insert(6, 1, '\x07');
    return frame;
}

// Entries become an entry stream with its end marker, then one checksummed zstd frame, then a
// launcher file around the fake stub with a trailer that matches the body.
std::string file_with(const std::vector<Entry> &entries)
{
    return launcher_file(fake_stub, compress_frame(entry_stream(entries)));
}

} // namespace

// Each case writes one launcher file and runs verify, extract and list on it as separate
// torvel-pack processes, checking exit codes and a piece of verify's standard error.
TEST_F(PackTest, VerifyNamesEachKindOfDamageAndExtractWritesNothing)
{
    const std::vector<Entry> good{Entry::file("run", "#!/bin/sh\n", true), Entry::file("data/a", "alpha"),
                                  Entry::symlink("link", "data/a")};
    const std::string stream = entry_stream(good);
    const std::string frame = compress_frame(stream);
    // With 309,000 bytes of content the frame spans several zstd blocks, so cutting it in half or
    // damaging its middle lands inside compressed blocks, not in the frame header.
    const std::string big_frame =
        compress_frame(entry_stream({Entry::file("run", text(300000, 1), true), Entry::file("b", text(9000, 2))}));
    // A real directory that the 'below a link' case points a link at; the end of the test checks
    // that nothing was written into it.
    const std::string outside = work_ / "outside";
    std::filesystem::create_directories(outside);
    const std::string frame_at = std::to_string(fake_stub.size() + 3);

    // The cases from the ".." component to the empty link target fail only for verify and extract
    // (list_status 0), since they concern what unpacking would write; the last three cases are
    // warnings with status 0.
    struct Case {
        const char *what;
        std::string bytes;
        int status;      // of verify and extract
        int list_status; // list reads the format, not what unpacking would do
        std::string message;
    };
    // Offsets follow entry_stream's layout: good[0] is "run", NUL, flag, 8 size bytes and 10
    // content bytes, 23 bytes, so the next entry starts at 23 and file("a","1") adds 12, giving
    // 35; 1ull << 40 is 1,099,511,627,776; window log 28 declares 268,435,456 bytes; 'content cut
    // short' keeps 4 name bytes, 1 flag, 8 size bytes and 50 of the 100 content bytes; without the
    // end marker the stream is one byte shorter, so it ends where the next name would start.
    const std::vector<Case> cases{
        {"shorter than the trailer", "abc", 1, 1, "only 3 bytes long, too short for the 8-byte trailer"},
        {"trailer beyond the start", launcher_file_raw(fake_stub, "QZY", frame, 1ull << 40), 1, 1,
         "gives an attached data size of 1,099,511,627,776 bytes, more than the"},
        {"trailer too small", launcher_file_raw(fake_stub, "QZY", frame, 2), 1, 1, "too small for the header"},
        {"no header", launcher_file_raw(fake_stub, "QZX", frame, 3 + frame.size()), 1, 1,
         "no attached data header \"QZY\" at offset " + std::to_string(fake_stub.size()) + " (found 'QZX')"},
        {"no compressed data", launcher_file(fake_stub, ""), 1, 1, "no compressed data between the header"},
        {"not a zstd frame", launcher_file(fake_stub, "certainly not zstd"), 1, 1,
         "no zstd frame at file offset " + frame_at},
        {"window above 2^27",
         launcher_file(fake_stub, compress_frame(stream, FrameOptions{3, true, 28})), 1, 1,
         "declares a window of 268,435,456 bytes; the launcher decodes at most 134,217,729"},
        {"a dictionary", launcher_file(fake_stub, with_dictionary_id(frame)), 1, 1, "needs dictionary 7"},
        {"damaged blocks", launcher_file(fake_stub, with_damaged_block(big_frame)), 1, 1,
         "the compressed data is damaged"},
        {"wrong checksum", launcher_file(fake_stub, with_bad_checksum(frame)), 1, 1,
         "the content checksum does not match"},
        {"frame cut off", launcher_file(fake_stub, big_frame.substr(0, big_frame.size() / 2)), 1, 1,
         "the compressed data is cut off before the trailer"},
        {"no end marker", launcher_file(fake_stub, compress_frame(entry_stream(good, false))), 1, 1,
         "the frame ends at stream offset " + std::to_string(stream.size() - 1) +
             ", inside the name that begins at stream offset " + std::to_string(stream.size() - 1)},
        {"content cut short",
         launcher_file(fake_stub, compress_frame(entry_stream({Entry::file("run", std::string(100, 'c'), true)})
                                                     .substr(0, 4 + 1 + 8 + 50))),
         1, 1, "inside the content of entry 'run' (stream offset 0), 50 bytes short of its size"},
        {"name without end", launcher_file(fake_stub, compress_frame(std::string(1100, 'n'))), 1, 1,
         "the name at stream offset 0 does not end within 1023 bytes"},
        {"a \"..\" component", file_with({good[0], Entry::file("../a\nb", "x")}), 1, 0,
         "entry '../a\\nb' at stream offset 23 has a \"..\" component, which leads out of the unpack directory"},
        {"an absolute name", file_with({good[0], Entry::file("/etc/x", "x")}), 1, 0, "'/etc/x' at stream offset 23 is an absolute name"},
        {"below a link", file_with({good[0], Entry::symlink("lib", outside), Entry::file("lib/x", "x")}), 1, 0,
         "entry 'lib/x' at stream offset " + std::to_string(23 + 4 + 1 + outside.size() + 1) +
             " lies below 'lib', a symbolic link made by an earlier entry"},
        {"below a file", file_with({good[0], Entry::file("a", "x"), Entry::file("a/b", "y")}), 1, 0,
         "entry 'a/b' at stream offset 35 lies below 'a', a file made by an earlier entry"},
        {"first entry not executable", file_with({Entry::file("run", "#!/bin/sh\n")}), 1, 0,
         "entry 'run' at stream offset 0 is the program the launcher starts, but it is not marked executable"},
        {"no entries", file_with({}), 1, 0, "the archive holds no entries"},
        {"empty link target", file_with({good[0], Entry::symlink("l", "")}), 1, 0,
         "entry 'l' at stream offset 23 is a symbolic link with an empty target"},
        {"bytes after the end marker", launcher_file(fake_stub, compress_frame(stream + "junk")), 0, 0,
         "warning: " + work_ / "case" + ": 4 bytes follow the end marker"},
        {"bytes after the frame", launcher_file_raw(fake_stub, "QZY", frame + "xyz", 3 + frame.size() + 3), 0, 0,
         "3 bytes between the end of the frame and the trailer"},
        {"a name twice", file_with({good[0], Entry::file("a", "1"), Entry::symlink("./a", "run")}), 0, 0,
         "entry './a' at stream offset 35 replaces an earlier entry of the same path 'a'"},
    };
    // All cases reuse one input path but each gets its own target out(i), so a directory wrongly
    // left by one case cannot be taken for another's.
    for (std::size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        std::string file = work_ / "case", target = out(std::to_string(i));
        write_file(file, c.bytes);

        ProcessResult verify = pack({"verify", file});
        EXPECT_EQ(verify.exit_code, c.status) << verify.err;
        EXPECT_NE(verify.err.find(c.message), std::string::npos) << verify.err;
        if (c.status != 0) {
            // rfind at position 0 matches only a prefix: the message must begin with the program
            // name and the input path.
            EXPECT_EQ(verify.err.rfind("torvel-pack: " + file + ": ", 0), 0u) << verify.err;
            // The first newline must also be the last character, so a refusal is exactly one line.
            EXPECT_EQ(verify.err.find('\n'), verify.err.size() - 1) << "one line: " << verify.err;
            EXPECT_TRUE(verify.out.empty());
        }

        ProcessResult extract = pack({"extract", file, target});
        EXPECT_EQ(extract.exit_code, c.status) << extract.err;
        if (c.status != 0) {
            // A refused extract must not leave even the target directory behind.
            EXPECT_FALSE(std::filesystem::exists(target));
        }

        ProcessResult list = pack({"list", file});
        EXPECT_EQ(list.exit_code, c.list_status) << list.err;
    }
    // No case may have written through the symbolic link into outside.
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

// Extract accepts a missing or empty directory as target and refuses a non-empty directory or an
// ordinary file.
TEST_F(PackTest, ExtractNeedsANewOrEmptyDirectory)
{
    std::string file = work_ / "app";
    write_file(file, file_with({Entry::file("run", "#!/bin/sh\n", true), Entry::file("d/x", "x")}));
    std::filesystem::create_directories(out("empty"));
    write_file(out("full"), "");
    std::filesystem::create_directories(out("busy"));
    write_file(out("busy") + "/old", "old");

    // Neither "new" nor "new/deeper" exists yet: both are created.
    EXPECT_EQ(pack({"extract", file, out("new/deeper")}).exit_code, 0);
    EXPECT_EQ(read_file(out("new/deeper/d/x")), "x");
    EXPECT_EQ(pack({"extract", file, out("empty")}).exit_code, 0);
    ProcessResult busy = pack({"extract", file, out("busy")});
    EXPECT_EQ(busy.exit_code, 1);
    EXPECT_EQ(busy.err, "torvel-pack: '" + out("busy") + "' is not empty: extract into a new or empty directory\n");
    // A target that is an ordinary file is refused like a non-empty directory.
    EXPECT_EQ(pack({"extract", file, out("full")}).exit_code, 1);
}

// The reader must end every input with a result or a Refused: cut at many
// lengths, with bytes flipped, with random entry streams in sound frames,
// and random files.  The sanitizer build catches what a crash would hide.
TEST_F(PackTest, ReaderSurvivesDamagedAndRandomInput)
{
    // A base launcher file of three entries with about 43,000 content bytes; every damaged input
    // below is derived from it.
    const std::string base = file_with({Entry::file("run", text(40000, 3), true), Entry::symlink("l", "run"),
                                        Entry::file("d/e", text(3000, 4))});
    std::vector<std::string> inputs;
    // Step base.size() / 400 + 1 gives about 400 prefixes starting at length 0; the + 1 keeps the
    // step positive for a short base.
    for (std::size_t length = 0; length < base.size(); length += base.size() / 400 + 1)
        inputs.push_back(base.substr(0, length));
    // Cuts of 1 to 47 bytes from the end land in the 8-byte trailer and the end of the frame.
    for (std::size_t cut = 1; cut < 48; cut++)
        inputs.push_back(base.substr(0, base.size() - cut));
    for (std::size_t at = 0; at < base.size(); at += base.size() / 400 + 1) {
        std::string flipped = base;
        // About 400 single bytes, spread over stub, header, frame and trailer, are changed by XOR.
        flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
        inputs.push_back(flipped);
    }
    // A fixed seed makes the random inputs the same on every run.
    std::mt19937 random(42);
    for (int i = 0; i < 300; i++) {
        // Entry streams of random bytes, many of them zero, so names end,
        // sizes are huge and flags are anything.
        std::string stream(random() % 3000, '\0');
        for (char &c : stream)
            c = random() % 4 == 0 ? '\0' : static_cast<char>(random());
        inputs.push_back(launcher_file(fake_stub, compress_frame(stream)));
    }
    for (int i = 0; i < 50; i++) {
        // Random files of up to 4,999 bytes, tried alone and as the body of a launcher file whose
        // trailer matches, so the frame check sees garbage.
        std::string noise(random() % 5000, '\0');
        for (char &c : noise)
            c = static_cast<char>(random());
        inputs.push_back(noise);
        inputs.push_back(launcher_file(fake_stub, noise));
    }

    std::string file = work_ / "input";
    std::size_t refused = 0;
    for (const std::string &input : inputs) {
        write_file(file, input);
        try {
            // The reader runs inside the test process, not through torvel-pack, so a memory fault
            // in it happens in the instrumented test itself.
            pack::verify_file(file);
        } catch (const pack::Refused &) {
            refused++;
        } catch (const std::exception &e) {
            ADD_FAILURE() << "unexpected exception: " << e.what();
        }
    }
    // Most inputs are damaged, so more than half must be refused; a reader that accepted
    // everything would fail here.
    EXPECT_GT(refused, inputs.size() / 2);
}
