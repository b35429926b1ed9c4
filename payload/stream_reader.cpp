#include "payload/stream_reader.h"

#include "launcher/errors.h"
#include "launcher/startup.h"
#include "payload/format.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

stream_reader_record stream_reader;

static constexpr const char DECODE_ERROR[] = "Error, couldn't decode attached data.";

// Compressed input already consumed, up to this many bytes, has been
// dropped from the process's page tables.
static std::size_t input_released;
static constexpr std::size_t RELEASE_STEP = 1 << 18;

void stream_open(const unsigned char *compressed, std::uint64_t compressed_size)
{
    void *window = malloc(STREAM_WINDOW_SIZE);
    if (!window)
        fail("Error, couldn't allocate memory.");
    ZSTD_DCtx *decoder = ZSTD_createDCtx();
    if (!decoder)
        fail("Error, couldn't allocate memory.");
    stream_reader.decoder = decoder;
    stream_reader.input = {compressed, static_cast<std::size_t>(compressed_size), 0};
    stream_reader.window = {window, 0, 0};
    input_released = 0;
}

// The decoder never looks at consumed input again.  When the input lies in
// the launcher's own file mapping, its pages behind the decoder are dropped
// every RELEASE_STEP bytes: they are the file's pages in the page cache, and
// dropping them keeps the resident size bounded by the decoder's memory
// instead of growing with the compressed size.  Any other buffer (a test's)
// is left alone.
static void release_consumed_input()
{
    const ZSTD_inBuffer &input = stream_reader.input;
    if (input.pos - input_released < RELEASE_STEP)
        return;
    const unsigned char *mapped = executable_mapping.data;
    const unsigned char *src = static_cast<const unsigned char *>(input.src);
    if (!mapped || src < mapped || src + input.size > mapped + executable_mapping.size)
        return;
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(src) + input_released + page - 1) & ~(page - 1);
    std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(src) + input.pos) & ~(page - 1);
    if (end > start)
        madvise(reinterpret_cast<void *>(start), end - start, MADV_DONTNEED);
    input_released = input.pos;
}

// Makes decoding calls until the window holds at least one byte.  A call
// that filled the whole window may leave output inside the decoder even
// when all input is consumed, so it earns one more call.
static void refill_window(bool &window_was_full)
{
    ZSTD_outBuffer &window = stream_reader.window;
    ZSTD_inBuffer &input = stream_reader.input;
    do {
        if (input.pos >= input.size && !window_was_full)
            fail(DECODE_ERROR);
        window.size = STREAM_WINDOW_SIZE;
        window.pos = 0;
        std::size_t result = ZSTD_decompressStream(stream_reader.decoder, &window, &input);
        if (ZSTD_isError(result))
            fail(DECODE_ERROR);
        release_consumed_input();
        window_was_full = window.pos == STREAM_WINDOW_SIZE;
        window.size = window.pos;
        window.pos = 0;
    } while (window.size == 0);
}

void stream_read(void *dst, std::uint64_t count)
{
    ZSTD_outBuffer &window = stream_reader.window;
    unsigned char *out = static_cast<unsigned char *>(dst);
    bool window_was_full = false;
    for (;;) {
        std::size_t available = window.size - window.pos;
        if (available > 0) {
            std::size_t n = available < count ? available : static_cast<std::size_t>(count);
            memcpy(out, static_cast<unsigned char *>(window.dst) + window.pos, n);
            window.pos += n;
            count -= n;
            if (count == 0)
                return;
            out += n;
        }
        refill_window(window_was_full);
    }
}

void stream_read_byte(unsigned char *dst)
{
    ZSTD_outBuffer &window = stream_reader.window;
    if (window.pos == window.size) {
        bool window_was_full = false;
        refill_window(window_was_full);
    }
    *dst = static_cast<unsigned char *>(window.dst)[window.pos++];
}

void stream_read_string(char *dst, std::size_t capacity)
{
    for (std::size_t i = 0; i < capacity; i++) {
        unsigned char c;
        stream_read_byte(&c);
        dst[i] = static_cast<char>(c);
        if (c == '\0')
            return;
    }
    fail(DECODE_ERROR);
}

void stream_close()
{
    ZSTD_freeDCtx(stream_reader.decoder);
    free(stream_reader.window.dst);
    stream_reader.decoder = nullptr;
    stream_reader.window = {};
}

void stream_reset()
{
    stream_close();
    stream_reader = {};
}
