// Reads the decompressed entry stream out of the zstd frame in the mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <zstd.h>

struct stream_reader_record {
    ZSTD_DCtx *decoder;
    ZSTD_inBuffer input;
    // dst is the output window; between decoding calls size holds the
    // bytes filled and pos the bytes already handed out.
    ZSTD_outBuffer window;
};

extern stream_reader_record stream_reader;

void stream_open(const unsigned char *compressed, std::uint64_t compressed_size);
// Delivers exactly count bytes or ends the launcher.
void stream_read(void *dst, std::uint64_t count);
void stream_read_byte(unsigned char *dst);
// Reads up to and including the next NUL; a string that does not end within
// capacity bytes ends the launcher as undecodable.
void stream_read_string(char *dst, std::size_t capacity);
void stream_close();
// Frees whatever an earlier run left open and empties the record, so a
// fuzz harness can open the reader again after a run that ended midway.
void stream_reset();
