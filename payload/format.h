// Layout of a launcher file, shared by the launcher and the packing tool.
//
//   [launcher image][ "QZY" ][ one zstd frame ][ V: u64 little-endian ]
//
// V counts the header and the frame, so the header starts V + 8 bytes before
// the end of the file.  The frame decompresses to the entry stream:
//
//   entry   = name NUL flags ( target NUL | size:u64le content[size] )
//   stream  = entry* NUL
//
// A name is 1..1023 bytes relative to the unpack directory.  The first entry
// is the program that is started.
#pragma once

#include <cstddef>
#include <cstdint>

// Capacity of every path buffer, terminator included.
inline constexpr std::size_t PATH_BUFFER_SIZE = 4096;

inline constexpr unsigned char ATTACHED_DATA_HEADER[3] = {0x51, 0x5A, 0x59}; // "QZY"
inline constexpr std::size_t ATTACHED_DATA_HEADER_SIZE = 3;
inline constexpr std::size_t ATTACHED_DATA_TRAILER_SIZE = 8;

inline constexpr unsigned char ENTRY_FLAG_EXECUTABLE = 0x01;
inline constexpr unsigned char ENTRY_FLAG_SYMLINK = 0x02;

// Capacity of the buffer that holds one entry name or link target,
// terminator included.
inline constexpr std::size_t ENTRY_NAME_BUFFER_SIZE = 1024;
inline constexpr std::size_t ENTRY_NAME_MAX = ENTRY_NAME_BUFFER_SIZE - 1;

// Size of the 64-bit little-endian content size field of a file entry.
inline constexpr std::size_t ENTRY_SIZE_FIELD_SIZE = 8;

// The decoder refuses frames whose window exceeds 2^27 + 1 bytes.
inline constexpr int MAX_WINDOW_LOG = 27;
inline constexpr std::uint64_t MAX_FRAME_WINDOW_SIZE = (1ull << MAX_WINDOW_LOG) + 1;

// Decompressed bytes pass through a window of this size, and file content
// is copied in pieces of at most COPY_BUFFER_SIZE.
inline constexpr std::size_t STREAM_WINDOW_SIZE = 131072;
inline constexpr std::size_t COPY_BUFFER_SIZE = 32768;

// The directory the launcher unpacks into.
inline constexpr char LAUNCHER_PATH_SPEC[] = "{TEMP}/onefile_{PID}_{TIME}";

inline std::uint64_t read_u64_le(const unsigned char *p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

inline void write_u64_le(unsigned char *p, std::uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
