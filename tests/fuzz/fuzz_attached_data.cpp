// Arbitrary bytes as the compressed data behind the attached data header,
// through the real reader and unpacker into a scratch directory.

#include "tests/fuzz/fuzz_support.h"

#include <cstddef>
#include <cstdint>

// A few zstd bytes can stand for gigabytes: inputs whose stream outgrows
// these limits are skipped rather than written out.
constexpr std::size_t MAX_STREAM_BYTES = 1 << 20;
constexpr int MAX_ENTRIES = 512;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (!fuzz_support::stream_within_limits(data, size, MAX_STREAM_BYTES, MAX_ENTRIES))
        return -1;
    fuzz_support::unpack_into_scratch(data, size);
    return 0;
}
