// Reads launcher files: locates the attached data through the trailer,
// checks the header and the frame header, and walks the entry stream one
// entry at a time.  Every input is untrusted: damage of any kind ends in a
// Refused that says what is wrong and where, never in a crash, and nothing
// is allocated from sizes stored in the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <zstd.h>

namespace pack {

struct ArchiveEntry {
    std::string name;
    unsigned char flags = 0;
    std::string target;        // link target of a symbolic link
    std::uint64_t size = 0;    // content size of a file
    std::uint64_t offset = 0;  // where the entry begins in the entry stream

    bool symlink() const;
    bool executable() const; // a file with the executable flag
};

struct FrameInfo {
    bool skippable_first = false; // the data starts with a skippable frame
    std::uint64_t window_size = 0;
    std::optional<std::uint64_t> content_size;
    bool checksum = false;
};

// What follows the end marker: ignored by the launcher, worth a warning.
struct ArchiveTail {
    std::uint64_t stream_bytes = 0; // decompressed bytes after the end marker
    std::uint64_t file_bytes = 0;   // compressed bytes after the frame
};

class ArchiveReader {
public:
    explicit ArchiveReader(const std::string &path);
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader &) = delete;
    ArchiveReader &operator=(const ArchiveReader &) = delete;

    const std::string &path() const { return path_; }
    std::uint64_t file_size() const { return file_size_; }
    std::uint64_t stub_size() const { return frame_offset_ - 3; }
    std::uint64_t compressed_size() const { return frame_size_; }
    const FrameInfo &frame() const { return frame_; }

    // The next entry; false at the end marker.  Content of the previous
    // entry that was not read is skipped.
    bool next(ArchiveEntry &entry);
    // Delivers the content of the file entry that next() returned, in
    // pieces; a null sink skips it.
    void read_content(const std::function<void(const unsigned char *, std::size_t)> &sink);
    // After the end marker: decodes the rest of the frame, which checks its
    // content checksum, and measures what follows.
    ArchiveTail finish();

    // Decompressed bytes taken from the entry stream so far.
    std::uint64_t stream_position() const { return stream_position_; }

    // "FILE: what" as a Refused.
    [[noreturn]] void fail(const std::string &what) const;

private:
    void release();
    void locate();
    void check_frame_header();
    bool fill();        // decodes more output; false at the end of the data
    bool refill_input();
    [[noreturn]] void fail_decoding(std::size_t zstd_result) const;
    [[noreturn]] void fail_short(const std::string &while_reading) const;
    bool take(unsigned char *dst, std::size_t count);
    std::string take_string(const char *what, const ArchiveEntry *entry);

    std::string path_;
    int fd_ = -1;
    std::uint64_t file_size_ = 0;
    std::uint64_t frame_offset_ = 0; // first byte after the header
    std::uint64_t frame_size_ = 0;   // bytes up to the trailer
    FrameInfo frame_;

    ZSTD_DCtx *decoder_ = nullptr;
    unsigned char *input_ = nullptr;
    std::uint64_t input_start_ = 0; // compressed offset of input_[0]
    ZSTD_inBuffer in_{nullptr, 0, 0};
    unsigned char *output_ = nullptr;
    std::size_t output_pos_ = 0, output_end_ = 0;
    bool frame_complete_ = false;

    std::uint64_t stream_position_ = 0;
    std::uint64_t content_left_ = 0; // of the current file entry
    std::string current_name_;
    std::uint64_t current_offset_ = 0;
    bool at_end_ = false;
};

} // namespace pack
