// Builds launcher files for tests: good ones and deliberately broken ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct Entry {
    std::string name;
    unsigned char flags = 0;
    std::string data; // file content, or the link target of a symlink entry

    static Entry file(std::string name, std::string content, bool executable = false);
    static Entry symlink(std::string name, std::string target);
};

// The decompressed entry stream, closed by the end marker unless told not to.
std::string entry_stream(const std::vector<Entry> &entries, bool end_marker = true);

struct FrameOptions {
    int level = 3;
    bool checksum = true;
    // Declare a window of 2^window_log bytes in the frame header (patched
    // after compression), 0 for what the encoder chose.
    int declared_window_log = 0;
};

// One zstd frame.  Never single-segment, so the header has a window byte.
std::string compress_frame(const std::string &content, const FrameOptions &options = {});

// stub + "QZY" + body + trailer(3 + body size).
std::string launcher_file(const std::string &stub, const std::string &body);

// stub + header bytes + body + an explicit trailer value.
std::string launcher_file_raw(const std::string &stub, const std::string &header, const std::string &body,
                              std::uint64_t trailer_value);

// Damage: flips the last byte of the frame (inside the checksum when there
// is one).
std::string with_bad_checksum(std::string frame);
// Flips a byte in the middle of the compressed blocks.
std::string with_damaged_block(std::string frame);

// v as 8 bytes, little-endian, as the format stores sizes and the trailer.
std::string u64_le(std::uint64_t v);

// A relative path of exactly length bytes, in components of at most 200
// bytes (any file system takes them), neither starting nor ending in "/".
std::string long_path(std::size_t length, char fill = 'd');

// Deterministic bytes that no compressor shortens much.
std::string noise(std::size_t size, std::uint32_t seed);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content, unsigned mode = 0755);

} // namespace testing_support
