// Structure-aware: the input describes a list of entries, the harness
// writes their entry stream, compresses it with zstd and hands the frames
// to the real reader and unpacker, so mutations act on names, flags,
// links and content instead of on compressed bits.
//
//   input = options:u8 item*
//   item  = flags:u8 name NUL ( target NUL                  if flags & 0x02
//                             | size:u16le content         otherwise )
//
// flags and name are written as they are (an empty name is the end
// marker).  size bit 15 clear: the next size bytes of the input are the
// content; when fewer are left the entry keeps its declared size and the
// stream ends inside its content.  Bit 15 set: 8 * (size & 0x7fff) bytes
// of generated content (up to 256 KiB, so contents cross the reader's
// window and the copy buffer) from one seed byte of the input.
//
// options: bit 0 content checksum; bit 1 no end marker; bits 2-3 the
// number of frames minus one; bit 4 junk after the end marker; bit 5 the
// last compressed byte cut off; bit 6 zero bytes after the last frame;
// bit 7 a target directory of DEEP_TARGET_LENGTH bytes, so that names of
// 1022 bytes just fit the path buffer and longer ones do not.

#include "tests/fuzz/fuzz_support.h"

#include "payload/format.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <zstd.h>

namespace {

// Bounds the stream (and so what lands on disk) whatever the input says.
constexpr std::size_t MAX_STREAM_BYTES = 2 << 20;
constexpr std::size_t DEEP_TARGET_LENGTH = PATH_BUFFER_SIZE - 1 - ENTRY_NAME_MAX;

class input_reader {
public:
    input_reader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // Bytes up to (not including) the next NUL, which is consumed.
    std::string string()
    {
        std::string out;
        while (pos_ < size_ && data_[pos_] != 0)
            out += static_cast<char>(data_[pos_++]);
        if (pos_ < size_)
            pos_++;
        return out;
    }
    std::string bytes(std::size_t count)
    {
        std::size_t n = count < size_ - pos_ ? count : size_ - pos_;
        std::string out(reinterpret_cast<const char *>(data_ + pos_), n);
        pos_ += n;
        return out;
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Returns false when the stream ended inside an entry.
bool append_item(input_reader &in, std::string &stream)
{
    unsigned char flags = in.byte();
    std::string name = in.string();
    stream += name;
    stream += '\0';
    if (name.empty())
        return true; // an end marker of the input's own
    stream += static_cast<char>(flags);
    if (flags & ENTRY_FLAG_SYMLINK) {
        stream += in.string();
        stream += '\0';
        return true;
    }
    unsigned size_field = in.byte();
    size_field |= static_cast<unsigned>(in.byte()) << 8;
    std::string content;
    std::size_t declared;
    if (size_field & 0x8000) {
        declared = 8 * static_cast<std::size_t>(size_field & 0x7fff);
        unsigned char seed = in.byte();
        content.resize(declared);
        for (std::size_t i = 0; i < declared; i++)
            content[i] = static_cast<char>(seed + (i / 7) * 3);
    } else {
        declared = size_field;
        content = in.bytes(declared);
    }
    unsigned char size[ENTRY_SIZE_FIELD_SIZE];
    write_u64_le(size, declared);
    stream.append(reinterpret_cast<const char *>(size), sizeof size);
    stream += content;
    return content.size() == declared;
}

std::string compress(const std::string &content, bool checksum)
{
    static ZSTD_CCtx *encoder = ZSTD_createCCtx();
    ZSTD_CCtx_reset(encoder, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(encoder, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(encoder, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    ZSTD_CCtx_setParameter(encoder, ZSTD_c_windowLog, MAX_WINDOW_LOG);
    std::string out(ZSTD_compressBound(content.size()), '\0');
    std::size_t n = ZSTD_compress2(encoder, out.data(), out.size(), content.data(), content.size());
    if (ZSTD_isError(n))
        abort();
    out.resize(n);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    input_reader in(data, size);
    unsigned char options = in.byte();
    std::string stream;
    bool complete = true;
    while (!in.done() && stream.size() < MAX_STREAM_BYTES) {
        complete = append_item(in, stream);
        if (!complete)
            break;
    }
    if (complete && !(options & 0x02))
        stream += '\0';
    if (options & 0x10)
        stream += "junk after the end";

    int frames = 1 + ((options >> 2) & 3);
    std::string compressed;
    for (int i = 0; i < frames; i++) {
        std::size_t begin = stream.size() * static_cast<std::size_t>(i) / static_cast<std::size_t>(frames);
        std::size_t end = stream.size() * static_cast<std::size_t>(i + 1) / static_cast<std::size_t>(frames);
        compressed += compress(stream.substr(begin, end - begin), options & 0x01);
    }
    if ((options & 0x20) && !compressed.empty())
        compressed.pop_back();
    if (options & 0x40)
        compressed.append(4, '\0');

    fuzz_support::unpack_into_scratch(reinterpret_cast<const unsigned char *>(compressed.data()),
                                      compressed.size(), options & 0x80 ? DEEP_TARGET_LENGTH : 0);
    return 0;
}
