// Writes the seed corpora of the fuzz targets, built from the test
// writer's entries and frames:  make_seeds <corpus directory>
// Each target gets a subdirectory; existing seeds of the same name are
// overwritten, regression inputs kept.

#include "payload/format.h"
#include "tests/support/launcher_file.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using testing_support::compress_frame;
using testing_support::Entry;
using testing_support::entry_stream;
using testing_support::FrameOptions;

namespace {

// One case gives two seeds under the same name: a compressed frame of the entry stream, and the
// structured encoding of the same entries. end_marker false leaves the marker out, after_end is
// appended behind it, and cut drops trailing bytes from whichever of the two encodings is being
// built.
struct stream_case {
    const char *name;
    std::vector<Entry> entries;
    bool end_marker = true;
    std::string after_end = ""; // decompressed bytes behind the end marker
    std::size_t cut = 0;        // bytes cut off the end: a stream that stops early
};

// Repeats the 23 letters 'a' to 'w'; pattern(25), for instance, is the whole run followed by "ab".
std::string pattern(std::size_t size)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i++)
        out[i] = static_cast<char>('a' + i % 23);
    return out;
}

// Order matters: main takes cases[2], the "app" case, as the input that every frame-level variant
// wraps.
std::vector<stream_case> stream_cases()
{
    // The literal is split so that the hex escape cannot absorb the 'E' that follows, which is a
    // hex digit; the explicit length 4 plus 60 pattern bytes give 64 bytes.
    std::string elf = std::string("\x7f" "ELF", 4) + pattern(60);
    return {
        {"end_marker_only", {}},
        {"example", {Entry::file("run", "abc", true), Entry::symlink("lib/a", "b")}},
        {"app", {Entry::file("child", elf, true), Entry::file("lib/libx.so", pattern(300)),
                 Entry::file("share/data/a.txt", "hello\n"), Entry::symlink("lib/libx.so.1", "libx.so")}},
        {"flag_bits", {Entry{"x", 0x05, "12"}, Entry{"y", 0x03, "x"}, Entry{"z", 0xfc, ""}}},
        {"empty_files", {Entry::file("a", ""), Entry::file("b", "", true), Entry::file("a", "again")}},
        {"copy_buffer_edges", {Entry::file("f32768", pattern(COPY_BUFFER_SIZE)),
                               Entry::file("f32769", pattern(COPY_BUFFER_SIZE + 1))}},
        {"window_crossing", {Entry::file("big", pattern(STREAM_WINDOW_SIZE + 77)), Entry::file("after", "x")}},
        {"replace", {Entry::symlink("a", "b"), Entry::file("a", "file over link"), Entry::symlink("a", "/")}},
        {"link_then_below", {Entry::symlink("d", "."), Entry::file("d/x", "through the link")}},
        {"link_to_outside", {Entry::symlink("up", ".."), Entry::file("up/escape", "no")}},
        {"dotdot", {Entry::file("a/../../escape", "no")}},
        {"dots", {Entry::file("./a/./b", "1"), Entry::file("a//c", "2"), Entry::file(".../d", "3")}},
        {"link_over_directory", {Entry::file("d/f", "1"), Entry::symlink("d", "x")}},
        {"file_under_file", {Entry::file("f", "1"), Entry::file("f/g", "2")}},
        {"deep", {Entry::file("a/b/c/d/e/f/g/h/i/j/k", "deep", true)}},
        {"long_name", {Entry::file(testing_support::long_path(1023, 'n'), "x")}},
        {"name_too_long", {Entry::file(std::string(1024, 'n'), "x")}},
        {"no_end_marker", {Entry::file("a", "1")}, false},
        {"after_end", {Entry::file("a", "1")}, true, "garbage"},
        {"absolute", {Entry::file("/abs", "1"), Entry::symlink("/l", "/etc")}},
        {"ends_in_content", {Entry::file("child", pattern(100), true), Entry::file("b", pattern(5000))}, true, "", 1000},
        {"ends_in_size", {Entry::file("child", "abc", true)}, true, "", 5},
    };
}

std::string stream_of(const stream_case &c)
{
    // Appends after_end only after the entry stream, end marker included, has been built, then
    // removes cut bytes from the tail; every case keeps cut below the stream's length.
    std::string stream = entry_stream(c.entries, c.end_marker) + c.after_end;
    return stream.substr(0, stream.size() - c.cut);
}

// The structure-aware target's encoding of the same entries.
std::string structured(const stream_case &c, unsigned char options)
{
    // Layout: one options byte, then per entry its flags byte, the name and a NUL. A symlink's
    // target follows, NUL-ended. Data under 0x8000 bytes gets a two-byte little-endian length and
    // the data, so 300 bytes gives 0x2c 0x01. Larger data gets a count of 8-byte units with bit 7
    // of the high byte set, plus a single 'a' instead of the content: 40000 bytes gives 5000
    // units, that is 0x88 0x93.
    std::string out(1, static_cast<char>(options));
    for (const Entry &e : c.entries) {
        out += static_cast<char>(e.flags);
        out += e.name;
        out += '\0';
        if (e.flags & ENTRY_FLAG_SYMLINK) {
            out += e.data;
            out += '\0';
        } else if (e.data.size() < 0x8000) {
            out += static_cast<char>(e.data.size() & 0xff);
            out += static_cast<char>(e.data.size() >> 8);
            out += e.data;
        } else {
            std::size_t units = (e.data.size() + 7) / 8;
            out += static_cast<char>(units & 0xff);
            out += static_cast<char>(0x80 | (units >> 8));
            out += 'a';
        }
    }
    // Here cut counts bytes of this encoding, not of the decompressed stream, so the two seeds of
    // one case stop at different places.
    return out.substr(0, out.size() - c.cut);
}

// One byte of present bits, a two-byte little-endian capacity (64 becomes 0x40 0x00), then the
// fields joined by NUL with no NUL after the last, so {"a", "b"} gives "a\0b".
std::string path_spec_seed(unsigned char present, unsigned capacity, const std::vector<std::string> &fields)
{
    std::string out;
    out += static_cast<char>(present);
    out += static_cast<char>(capacity & 0xff);
    out += static_cast<char>(capacity >> 8);
    for (std::size_t i = 0; i < fields.size(); i++) {
        if (i)
            out += '\0';
        out += fields[i];
    }
    return out;
}

// Mode "wb" truncates a seed of the same name, while other files in the directory stay untouched.
void write(const std::filesystem::path &dir, const std::string &name, const std::string &content)
{
    std::filesystem::create_directories(dir);
    FILE *f = fopen((dir / name).c_str(), "wb");
    // Any failure to open, write in full or close stops the whole run with status 1, so a partly
    // written corpus is reported rather than passed over.
    if (!f || fwrite(content.data(), 1, content.size(), f) != content.size() || fclose(f) != 0) {
        perror((dir / name).c_str());
        std::exit(1);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Status 2 for a wrong argument count, 1 for a failed write.
    if (argc != 2) {
        fprintf(stderr, "usage: make_seeds CORPUS_DIRECTORY\n");
        return 2;
    }
    std::filesystem::path corpus = argv[1];

    const std::vector<stream_case> cases = stream_cases();
    const stream_case &example = cases[2];
    // Each case is written to both corpora; the entry_stream seed uses options byte 0x01.
    for (const stream_case &c : cases) {
        std::string stream = stream_of(c);
        write(corpus / "attached_data", c.name, compress_frame(stream));
        write(corpus / "entry_stream", c.name, structured(c, 0x01));
    }
    // The frame-level variants below all carry this same stream, so they differ only in framing.
    std::string app = stream_of(example);
    // Also reused as the options of the second frame in two_frames, which therefore has no
    // checksum.
    FrameOptions plain;
    plain.checksum = false;
    write(corpus / "attached_data", "no_checksum", compress_frame(app, plain));
    write(corpus / "attached_data", "bad_checksum", testing_support::with_bad_checksum(compress_frame(app)));
    write(corpus / "attached_data", "damaged_block", testing_support::with_damaged_block(compress_frame(app)));
    FrameOptions wide;
    // One above MAX_WINDOW_LOG.
    wide.declared_window_log = MAX_WINDOW_LOG + 1;
    write(corpus / "attached_data", "window_too_large", compress_frame(app, wide));
    // Two concatenated frames splitting the stream at its middle byte.
    std::size_t half = app.size() / 2;
    write(corpus / "attached_data", "two_frames",
          compress_frame(app.substr(0, half)) + compress_frame(app.substr(half), plain));
    write(corpus / "attached_data", "frame_then_zeros", compress_frame(app) + std::string(5, '\0'));
    std::string whole = compress_frame(app);
    // Drops the last 9 bytes of a complete frame.
    write(corpus / "attached_data", "truncated_frame", whole.substr(0, whole.size() - 9));
    write(corpus / "attached_data", "empty", "");

    // The same entries under options bytes other than 0x01; the bytes are written as they stand.
    write(corpus / "entry_stream", "app_three_frames_no_checksum", structured(example, 0x08));
    write(corpus / "entry_stream", "app_no_end_marker_junk", structured(example, 0x03 | 0x10));
    write(corpus / "entry_stream", "app_cut_and_zeros", structured(example, 0x01 | 0x20 | 0x40));
    // A deep target directory: the first name just fits the path buffer,
    // the second is one byte too long.
    const stream_case at_limit{"", {Entry::file(testing_support::long_path(1022, 'n'), "x", true),
                                    Entry::file(testing_support::long_path(1023, 'm'), "y")}};
    // Bit 0x80 is combined with 0x01 for this seed only.
    write(corpus / "entry_stream", "deep_target_names_at_limit", structured(at_limit, 0x80 | 0x01));

    // Copied into a std::string so that it can sit in the brace lists beside the other fields.
    const std::string spec = LAUNCHER_PATH_SPEC;
    auto seed = [&](const char *name, unsigned char present, unsigned capacity,
                    const std::vector<std::string> &fields) {
        write(corpus / "path_spec", name, path_spec_seed(present, capacity, fields));
    };
    // Each call gives the present byte, the capacity and the NUL-joined fields, in that order.
    seed("launcher_spec_plain", 0, PATH_BUFFER_SIZE, {spec});
    seed("launcher_spec_env", 0x1f, PATH_BUFFER_SIZE, {spec, "/var/tmp//", "/home/u", "/c", "700", "1700000000_5"});
    seed("parent_not_decimal", 0x08, PATH_BUFFER_SIZE, {spec, "", "", "", "7a"});
    // TMPDIR is present but empty.
    seed("empty_tmpdir", 0x01, PATH_BUFFER_SIZE, {"a/{TEMP}", ""});
    seed("all_tokens", 0x3f, PATH_BUFFER_SIZE,
         {"{temp}|{Program}|{PROGRAM_BASE}|{program_dir}|{PID}|{HOME}|{CACHE_DIR}|{TIME}", "/t/", "/h", "rel",
          "12", "9_9", "/opt/app/run.BIN"});
    // Capacity 64, with a program path that ends in "/.bin".
    seed("program_dir_root", 0x20, 64, {"{PROGRAM_DIR}/{PROGRAM_BASE}", "", "", "", "", "", "/.bin"});
    seed("cache_fallback", 0x06, PATH_BUFFER_SIZE, {"{CACHE_DIR}", "", "/", "relative"});
    // Capacity 32, with braces left open and nested.
    seed("unfinished_tokens", 0, 32, {"abc{AB{TEMP}x}{TEM"});
    seed("unknown_token", 0, PATH_BUFFER_SIZE, {"{FOO}"});
    // Capacity 12, smaller than the expansion of the two tokens.
    seed("tight_capacity", 0x11, 12, {"{TEMP}/{TIME}", "/tmp", "", "", "", "1_2"});
    // A 4095-byte directory value expanded through the launcher's spec.
    seed("long_tmpdir", 0x01, PATH_BUFFER_SIZE, {spec, std::string(4095, 'd')});
    // A token of 1100 characters between braces.
    seed("long_token_name", 0, PATH_BUFFER_SIZE, {"{" + std::string(1100, 'T') + "}"});
    seed("home_absent", 0x00, 200, {"{HOME}/x{CACHE_DIR}"});
    return 0;
}
