/*
 * Reads a launcher file on the packing side. The constructor locates the attached data the way the
 * launcher does, from the trailer's length back to the header, checks the zstd frame header
 * against the launcher's limits, and allocates a decoder and two buffers. next() then decodes one
 * entry at a time: a NUL-terminated name, a flags byte, and either a NUL-terminated link target or
 * a size field followed by that many content bytes; an empty name ends the list. read_content()
 * passes content to a sink, and next() skips content left unread. finish() decodes to the end of
 * the frame and reports what lies past the end marker.
 */
#define ZSTD_STATIC_LINKING_ONLY
#include "pack/archive_reader.h"

#include "pack/failure.h"
#include "pack/text.h"
#include "payload/format.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd_errors.h>

namespace pack {

namespace {

// Compressed input is read in pieces of 1 MiB.
constexpr std::size_t INPUT_CHUNK = 1 << 20;

// Reads exactly count bytes at offset, or fails.
bool read_at(int fd, unsigned char *dst, std::size_t count, std::uint64_t offset)
{
    // A read of zero bytes (end of file) returns false, as does any error other than EINTR, which
    // retries; callers report errno, or EIO when errno is zero.
    while (count > 0) {
        ssize_t n = pread(fd, dst, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        dst += n;
        count -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

} // namespace

bool ArchiveEntry::symlink() const
{
    return flags & ENTRY_FLAG_SYMLINK;
}

bool ArchiveEntry::executable() const
{
    // A symlink entry is never executable, whatever its executable flag says.
    return !symlink() && (flags & ENTRY_FLAG_EXECUTABLE);
}

ArchiveReader::ArchiveReader(const std::string &path) : path_(path)
{
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        refuse_errno(path, errno);
    // Anything thrown after open passes through release() before it propagates, because the
    // destructor does not run for a constructor that throws.
    try {
        locate();
        check_frame_header();
        decoder_ = ZSTD_createDCtx();
        input_ = static_cast<unsigned char *>(std::malloc(INPUT_CHUNK));
        output_ = static_cast<unsigned char *>(std::malloc(STREAM_WINDOW_SIZE));
        if (!decoder_ || !input_ || !output_)
            throw std::bad_alloc();
        // The launcher's decoder has the library's default limit; say so
        // explicitly here, so a frame it refuses is refused here too.
        ZSTD_DCtx_setParameter(decoder_, ZSTD_d_windowLogMax, MAX_WINDOW_LOG);
    } catch (...) {
        release();
        throw;
    }
}

ArchiveReader::~ArchiveReader()
{
    release();
}

void ArchiveReader::release()
{
    // Each member is reset after it is released, so a second call frees and closes nothing again.
    ZSTD_freeDCtx(decoder_);
    decoder_ = nullptr;
    std::free(input_);
    input_ = nullptr;
    std::free(output_);
    output_ = nullptr;
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

void ArchiveReader::fail(const std::string &what) const
{
    throw Refused(path_ + ": " + what);
}

void ArchiveReader::locate()
{
    struct stat st;
    if (fstat(fd_, &st) != 0)
        refuse_errno(path_, errno);
    // Only regular files are accepted, so a pipe or a device with no fixed size is refused.
    if (!S_ISREG(st.st_mode))
        fail("not a regular file");
    file_size_ = static_cast<std::uint64_t>(st.st_size);
    if (file_size_ < ATTACHED_DATA_TRAILER_SIZE)
        fail("only " + std::to_string(file_size_) + " bytes long, too short for the " +
             std::to_string(ATTACHED_DATA_TRAILER_SIZE) + "-byte trailer: not a launcher file");

    unsigned char trailer[ATTACHED_DATA_TRAILER_SIZE];
    std::uint64_t trailer_offset = file_size_ - ATTACHED_DATA_TRAILER_SIZE;
    if (!read_at(fd_, trailer, sizeof trailer, trailer_offset))
        refuse_errno(path_ + ": reading the trailer", errno ? errno : EIO);
    std::uint64_t v = read_u64_le(trailer);
    // The same bounds the launcher applies: the header must fit before the trailer. If the trailer
    // starts at offset 9,000 and holds 8,000, the header starts at 1,000 and the frame right after
    // it.
    if (v > trailer_offset)
        fail("the trailer at offset " + with_separators(trailer_offset) + " gives an attached data size of " +
             with_separators(v) + " bytes, more than the " + with_separators(trailer_offset) +
             " bytes before it: not a launcher file, or a damaged one");
    if (v < ATTACHED_DATA_HEADER_SIZE)
        fail("the trailer at offset " + with_separators(trailer_offset) + " gives an attached data size of " +
             std::to_string(v) + " bytes, too small for the header: not a launcher file, or a damaged one");

    std::uint64_t header_offset = trailer_offset - v;
    unsigned char header[ATTACHED_DATA_HEADER_SIZE];
    if (!read_at(fd_, header, sizeof header, header_offset))
        refuse_errno(path_ + ": reading the header", errno ? errno : EIO);
    if (std::memcmp(header, ATTACHED_DATA_HEADER, ATTACHED_DATA_HEADER_SIZE) != 0)
        fail("no attached data header \"QZY\" at offset " + with_separators(header_offset) +
             " (found " + in_quotes(std::string(reinterpret_cast<char *>(header), sizeof header)) +
             "): not a launcher file, or the trailer is damaged");
    frame_offset_ = header_offset + ATTACHED_DATA_HEADER_SIZE;
    // frame_size_ covers everything up to the trailer, which may be more than one frame; fill()
    // goes on into later frames.
    frame_size_ = v - ATTACHED_DATA_HEADER_SIZE;
}

void ArchiveReader::check_frame_header()
{
    unsigned char bytes[ZSTD_FRAMEHEADERSIZE_MAX];
    // At most the largest possible frame header is read, and fewer bytes when the data is shorter.
    std::size_t available = frame_size_ < sizeof bytes ? static_cast<std::size_t>(frame_size_) : sizeof bytes;
    if (!read_at(fd_, bytes, available, frame_offset_))
        refuse_errno(path_ + ": reading the frame header", errno ? errno : EIO);
    std::string where = "file offset " + with_separators(frame_offset_);
    // This is checked after the read, which reads nothing when frame_size_ is zero.
    if (frame_size_ == 0)
        fail("no compressed data between the header and the trailer (" + where + ")");

    ZSTD_frameHeader header;
    std::size_t result = ZSTD_getFrameHeader(&header, bytes, available);
    if (ZSTD_isError(result))
        fail("no zstd frame at " + where + " (" + ZSTD_getErrorName(result) + ")");
    // A positive result is the number of bytes the header needs, so the data is shorter than its
    // own frame header.
    if (result > 0)
        fail("the compressed data at " + where + " is only " + std::to_string(frame_size_) +
             " bytes, too short for a zstd frame header");
    // A skippable first frame has no window, checksum or dictionary to check; only the flag is
    // recorded.
    if (header.frameType == ZSTD_skippableFrame) {
        frame_.skippable_first = true;
        return;
    }
    frame_.window_size = header.windowSize;
    frame_.checksum = header.checksumFlag;
    if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN)
        frame_.content_size = header.frameContentSize;
    // The window is checked here from the header, before any decoding, and again by the decoder
    // through ZSTD_d_windowLogMax.
    if (header.windowSize > MAX_FRAME_WINDOW_SIZE)
        fail("the zstd frame at " + where + " declares a window of " + with_separators(header.windowSize) +
             " bytes; the launcher decodes at most " + with_separators(MAX_FRAME_WINDOW_SIZE));
    if (header.dictID != 0)
        fail("the zstd frame at " + where + " needs dictionary " + std::to_string(header.dictID) +
             "; the launcher has none");
}

bool ArchiveReader::refill_input()
{
    // consumed is the frame offset just past the current input buffer. input_start_ keeps where
    // that buffer began, so fail_decoding and finish() can turn in_.pos into a file offset.
    std::uint64_t consumed = input_start_ + in_.size;
    if (consumed >= frame_size_)
        return false;
    std::uint64_t left = frame_size_ - consumed;
    std::size_t n = left < INPUT_CHUNK ? static_cast<std::size_t>(left) : INPUT_CHUNK;
    if (!read_at(fd_, input_, n, frame_offset_ + consumed))
        refuse_errno(path_ + ": reading the compressed data", errno ? errno : EIO);
    input_start_ = consumed;
    in_ = ZSTD_inBuffer{input_, n, 0};
    return true;
}

void ArchiveReader::fail_decoding(std::size_t zstd_result) const
{
    // This is where the decoder stopped reading input, which may lie past the damaged bytes.
    std::string where = "file offset " + with_separators(frame_offset_ + input_start_ + in_.pos);
    switch (ZSTD_getErrorCode(zstd_result)) {
    case ZSTD_error_checksum_wrong:
        fail("the content checksum does not match at " + where + ": the compressed data is damaged");
    case ZSTD_error_prefix_unknown:
        fail("no zstd frame at " + where);
    case ZSTD_error_frameParameter_windowTooLarge:
        fail("the zstd frame at " + where + " declares a window larger than the launcher decodes (" +
             with_separators(MAX_FRAME_WINDOW_SIZE) + " bytes)");
    case ZSTD_error_dictionary_wrong:
        fail("the zstd frame at " + where + " needs a dictionary; the launcher has none");
    default:
        fail("the compressed data is damaged near " + where + " (stream offset " +
             with_separators(stream_position_) + "): " + ZSTD_getErrorName(zstd_result));
    }
}

void ArchiveReader::fail_short(const std::string &while_reading) const
{
    // frame_complete_ from the last decode tells a frame that ended from input that ran out in the
    // middle of a frame.
    std::string cause = frame_complete_ ? "the frame ends" : "the compressed data is cut off before the trailer";
    fail(cause + " at stream offset " + with_separators(stream_position_) + ", inside " + while_reading);
}

bool ArchiveReader::fill()
{
    for (;;) {
        // At the end of the data; fail_short() tells a frame that ended
        // from one that was cut off.
        if (in_.pos == in_.size && !refill_input())
            return false;
        // Output always starts at the beginning of output_, so callers call fill() only once the
        // previous output has been fully taken.
        ZSTD_outBuffer out{output_, STREAM_WINDOW_SIZE, 0};
        std::size_t result = ZSTD_decompressStream(decoder_, &out, &in_);
        if (ZSTD_isError(result))
            fail_decoding(result);
        // A result of 0 means the frame just decoded has ended and been fully flushed.
        frame_complete_ = result == 0;
        if (out.pos > 0) {
            output_pos_ = 0;
            output_end_ = out.pos;
            return true;
        }
        // A complete frame and no more output: go on to the next frame, if
        // there is one, as the launcher does.
    }
}

bool ArchiveReader::take(unsigned char *dst, std::size_t count)
{
    while (count > 0) {
        if (output_pos_ == output_end_ && !fill())
            return false;
        // The copy spans as many fills as needed; stream_position_ counts every decoded byte
        // handed out and is the offset used in messages.
        std::size_t n = output_end_ - output_pos_;
        if (n > count)
            n = count;
        std::memcpy(dst, output_ + output_pos_, n);
        output_pos_ += n;
        stream_position_ += n;
        dst += n;
        count -= n;
    }
    return true;
}

std::string ArchiveReader::take_string(const char *what, const ArchiveEntry *entry)
{
    std::string s;
    std::uint64_t start = stream_position_;
    for (;;) {
        unsigned char c;
        if (!take(&c, 1))
            fail_short(entry ? std::string("the ") + what + " of entry " + in_quotes(entry->name)
                             : std::string("the ") + what + " that begins at stream offset " + with_separators(start));
        if (c == 0)
            return s;
        // The length is checked before appending, so a string may have at most ENTRY_NAME_MAX
        // bytes before its terminator.
        if (s.size() == ENTRY_NAME_MAX)
            fail(std::string("the ") + what + " at stream offset " + with_separators(start) +
                 (entry ? " (entry " + in_quotes(entry->name) + ")" : std::string()) + " does not end within " +
                 std::to_string(ENTRY_NAME_MAX) + " bytes (begins " + in_quotes(s.substr(0, 40)) + ")");
        s += static_cast<char>(c);
    }
}

bool ArchiveReader::next(ArchiveEntry &entry)
{
    if (at_end_)
        return false;
    // Content of the previous entry that was not read is skipped by decoding it with no sink.
    if (content_left_ > 0)
        read_content(nullptr);

    // The entry is reset so that no field of the previous entry remains, such as a size on a
    // symlink entry.
    entry = ArchiveEntry{};
    entry.offset = stream_position_;
    entry.name = take_string("name", nullptr);
    // An empty name is the end marker; after it, next() always returns false.
    if (entry.name.empty()) {
        at_end_ = true;
        return false;
    }
    if (!take(&entry.flags, 1))
        fail_short("the flags of entry " + in_quotes(entry.name));
    // A symlink entry has no size and no content, so content_left_ stays zero.
    if (entry.symlink()) {
        entry.target = take_string("link target", &entry);
        return true;
    }
    unsigned char size[ENTRY_SIZE_FIELD_SIZE];
    if (!take(size, sizeof size))
        fail_short("the size of entry " + in_quotes(entry.name));
    entry.size = read_u64_le(size);
    content_left_ = entry.size;
    // The name and offset are kept for messages about content read later, after the caller's entry
    // may have changed.
    current_name_ = entry.name;
    current_offset_ = entry.offset;
    return true;
}

void ArchiveReader::read_content(const std::function<void(const unsigned char *, std::size_t)> &sink)
{
    while (content_left_ > 0) {
        if (output_pos_ == output_end_ && !fill())
            fail_short("the content of entry " + in_quotes(current_name_) + " (stream offset " +
                       with_separators(current_offset_) + "), " + with_separators(content_left_) +
                       " bytes short of its size");
        std::size_t n = output_end_ - output_pos_;
        // Never more than the entry's remaining bytes are taken, so the next entry's bytes stay in
        // output_.
        if (n > content_left_)
            n = static_cast<std::size_t>(content_left_);
        if (sink)
            sink(output_ + output_pos_, n);
        output_pos_ += n;
        stream_position_ += n;
        content_left_ -= n;
    }
}

ArchiveTail ArchiveReader::finish()
{
    ArchiveTail tail;
    // Decoded bytes left after the end marker are counted, not returned, and the loop adds any
    // further output until the frame ends. If 12 bytes remain in output_ and the rest of the frame
    // yields 30 more, stream_bytes is 42.
    tail.stream_bytes = output_end_ - output_pos_;
    output_pos_ = output_end_;
    // Decode to the end of the frame that holds the end marker.
    while (!frame_complete_) {
        if (in_.pos == in_.size && !refill_input())
            fail("the compressed data is cut off before the trailer: the frame does not end (stream offset " +
                 with_separators(stream_position_ + tail.stream_bytes) + ")");
        ZSTD_outBuffer out{output_, STREAM_WINDOW_SIZE, 0};
        std::size_t result = ZSTD_decompressStream(decoder_, &out, &in_);
        if (ZSTD_isError(result))
            fail_decoding(result);
        frame_complete_ = result == 0;
        tail.stream_bytes += out.pos;
    }
    // The compressed bytes left after this frame's end, up to the trailer, such as further frames.
    tail.file_bytes = frame_size_ - (input_start_ + in_.pos);
    return tail;
}

} // namespace pack
