/*
 * Builds launcher files byte by byte for tests. Entries serialize into an entry stream, which
 * compress_frame turns into one zstd frame; launcher_file then wraps a body in stub, header and an
 * 8-byte little-endian trailer. The damage helpers alter finished frames after compression, so the
 * rest of the file stays valid around them. Small helpers for paths, noise and file I/O complete
 * it.
 */
#include "tests/support/launcher_file.h"

#include "payload/format.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <zstd.h>

namespace testing_support {

Entry Entry::file(std::string name, std::string content, bool executable)
{
    // A file that is not executable carries flag 0.
    return Entry{std::move(name), executable ? ENTRY_FLAG_EXECUTABLE : static_cast<unsigned char>(0),
                 std::move(content)};
}

Entry Entry::symlink(std::string name, std::string target)
{
    return Entry{std::move(name), ENTRY_FLAG_SYMLINK, std::move(target)};
}

// Each entry is its name, a NUL and one flag byte, then either the link target and a NUL, or an
// 8-byte little-endian size and the content; file("run", "#!/bin/sh\n") takes 3 + 1 + 1 + 8 + 10 =
// 23 bytes.
std::string entry_stream(const std::vector<Entry> &entries, bool end_marker)
{
    std::string out;
    for (const Entry &e : entries) {
        out += e.name;
        out += '\0';
        out += static_cast<char>(e.flags);
        if (e.flags & ENTRY_FLAG_SYMLINK) {
            out += e.data;
            out += '\0';
        } else {
            unsigned char size[8];
            write_u64_le(size, e.data.size());
            out.append(reinterpret_cast<const char *>(size), 8);
            out += e.data;
        }
    }
    if (end_marker)
        out += '\0';
    return out;
}

static void check(std::size_t result, const char *what)
{
    // Turns a zstd error code into a runtime_error naming the step and zstd's error name.
    if (ZSTD_isError(result))
        throw std::runtime_error(std::string(what) + ": " + ZSTD_getErrorName(result));
}

std::string compress_frame(const std::string &content, const FrameOptions &options)
{
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, options.level), "level");
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, options.checksum ? 1 : 0), "checksum");
    // No content size: the frame then always carries a window descriptor.
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0), "content size");
    // compressBound plus slack means one output buffer always holds the whole frame, so the loop
    // never has to grow it.
    std::string out(ZSTD_compressBound(content.size()) + 64, '\0');
    ZSTD_inBuffer in{content.data(), content.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    std::size_t left;
    do {
        left = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
        check(left, "compress");
    } while (left != 0);
    ZSTD_freeCCtx(cctx);
    out.resize(o.pos);
    // Only the header is changed, so blocks and checksum stay valid and just the declared window
    // is false.
    if (options.declared_window_log) {
        // Frame header: magic (4), descriptor (1), window descriptor (1).
        if (out.size() < 6 || (static_cast<unsigned char>(out[4]) & 0x20))
            throw std::runtime_error("frame has no window descriptor");
        // Exponent in the high five bits, mantissa 0: a log of 28 gives (28 - 10) << 3 = 144, a
        // window of 2^28 bytes.
        out[5] = static_cast<char>((options.declared_window_log - 10) << 3);
    }
    return out;
}

std::string launcher_file_raw(const std::string &stub, const std::string &header, const std::string &body,
                              std::uint64_t trailer_value)
{
    unsigned char trailer[8];
    write_u64_le(trailer, trailer_value);
    return stub + header + body + std::string(reinterpret_cast<const char *>(trailer), 8);
}

std::string launcher_file(const std::string &stub, const std::string &body)
{
    // The trailer counts the 3 header bytes plus the body: a 100-byte body gives 103.
    return launcher_file_raw(stub, "QZY", body, 3 + body.size());
}

std::string with_bad_checksum(std::string frame)
{
    frame.back() = static_cast<char>(frame.back() ^ 0x55);
    return frame;
}

std::string with_damaged_block(std::string frame)
{
    std::size_t middle = frame.size() / 2;
    frame[middle] = static_cast<char>(frame[middle] ^ 0xFF);
    frame[middle + 1] = static_cast<char>(frame[middle + 1] ^ 0xA5);
    return frame;
}

std::string u64_le(std::uint64_t v)
{
    unsigned char bytes[8];
    write_u64_le(bytes, v);
    return std::string(reinterpret_cast<const char *>(bytes), 8);
}

std::string long_path(std::size_t length, char fill)
{
    std::string path;
    while (path.size() < length) {
        if (!path.empty())
            path += '/';
        std::size_t left = length - path.size();
        // Never leave a single byte for the next round: it would be a lone "/".
        std::size_t component = left <= 200 ? left : std::min<std::size_t>(200, left - 2);
        path += std::string(component, fill);
    }
    return path;
}

std::string noise(std::size_t size, std::uint32_t seed)
{
    std::string out(size, '\0');
    for (char &c : out) {
        // A linear congruential step; the top byte is used since the low bits of such a generator
        // repeat quickly.
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes or truncates the file, then sets mode explicitly so the result does not depend on the
// umask; chmod errors are ignored.
void write_file(const std::string &path, const std::string &content, unsigned mode)
{
    {
        // The inner scope closes the stream, flushing all content, before chmod runs.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out)
            throw std::runtime_error("cannot write " + path);
        out << content;
    }
    chmod(path.c_str(), mode);
}

} // namespace testing_support
