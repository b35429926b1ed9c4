// The decompressing stream reader over zstd frames made by the test support.

#include "payload/format.h"
#include "payload/stream_reader.h"
#include "tests/support/launcher_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testing_support::compress_frame;
using testing_support::FrameOptions;

// Incompressible bytes: every window needs decoding calls of its own.
std::string random_bytes(std::size_t size, unsigned seed = 7)
{
    std::mt19937 generator(seed);
    std::string out(size, '\0');
    for (char &c : out)
        c = static_cast<char>(generator() & 0xFF);
    return out;
}

// Compressible bytes: a few compressed bytes hold many windows.
std::string text(std::size_t size)
{
    std::string out;
    for (int line = 0; out.size() < size; line++)
        out += "entry " + std::to_string(line % 97) + " of the archive\n";
    out.resize(size);
    return out;
}

const unsigned char *bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

// Read steps: a count for stream_read, BYTE for stream_read_byte, REST for
// stream_read of everything not yet read.
constexpr std::size_t BYTE = 0;
constexpr std::size_t REST = std::numeric_limits<std::size_t>::max();

std::string read_steps(const std::vector<std::size_t> &steps, std::size_t total)
{
    std::string got;
    for (std::size_t step : steps) {
        if (step == BYTE) {
            unsigned char c = 0;
            stream_read_byte(&c);
            got += static_cast<char>(c);
        } else {
            std::size_t count = step == REST ? total - got.size() : step;
            std::string chunk(count, '\0');
            stream_read(chunk.data(), count);
            got += chunk;
        }
    }
    return got;
}

// Compares without printing megabytes.
::testing::AssertionResult same_bytes(const std::string &got, const std::string &expected)
{
    if (got == expected)
        return ::testing::AssertionSuccess();
    std::size_t i = 0;
    while (i < got.size() && i < expected.size() && got[i] == expected[i])
        i++;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, expected " << expected.size()
                                         << ", first difference at offset " << i;
}

// The reader record is process-wide; each test opens it once at most and the
// fixture closes it.
class StreamReader : public ::testing::Test {
protected:
    void open(const std::string &body)
    {
        body_ = body;
        stream_open(bytes(body_), body_.size());
        opened_ = true;
    }
    void TearDown() override
    {
        if (opened_)
            stream_close();
    }
    std::string body_; // stands for the mapped file: outlives the reads
    bool opened_ = false;
};

struct Frame {
    std::string content;
    FrameOptions options{};
};

struct ReadCase {
    const char *name;
    std::vector<Frame> (*frames)();
    std::vector<std::size_t> steps;
};

void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << c.name;
}

class StreamReaderReads : public StreamReader, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(StreamReaderReads, DeliversTheStreamInOrder)
{
    const ReadCase &c = GetParam();
    std::string body, expected;
    for (const Frame &f : c.frames()) {
        body += compress_frame(f.content, f.options);
        expected += f.content;
    }
    open(body);
    EXPECT_TRUE(same_bytes(read_steps(c.steps, expected.size()), expected));
}

constexpr std::size_t W = STREAM_WINDOW_SIZE;

std::vector<Frame> random_300k() { return {{random_bytes(300000)}}; }
std::vector<Frame> random_400k() { return {{random_bytes(400000)}}; }
std::vector<Frame> random_two_windows_and_one() { return {{random_bytes(2 * W + 1)}}; }
std::vector<Frame> text_three_windows_and_more() { return {{text(3 * W + 1000)}}; }
std::vector<Frame> several_frames()
{
    return {{random_bytes(50000, 1)}, {text(1000)}, {""}, {std::string(200000, '\0')}, {"x"}, {random_bytes(70000, 2)}};
}
std::vector<Frame> window_2pow27() { return {{text(5000), {.declared_window_log = MAX_WINDOW_LOG}}}; }

const ReadCase READ_CASES[] = {
    {"CrossingWindowBoundary", random_300k, {100000, 100000, REST}},
    {"ExactlyToWindowEndThenOn", random_300k, {W, W, BYTE, REST}},
    {"LargerThanWindow", random_400k, {400000}},
    {"ByteReadsAroundWindowEnd", random_two_windows_and_one, {W - 1, BYTE, BYTE, W - 1, BYTE}},
    // The last windows of a frame come out of few compressed bytes: they are
    // delivered over several decoding calls, in separate reads or in one.
    {"CompressedTailOverSeparateReads", text_three_windows_and_more, {W, W, W, 1000}},
    {"CompressedTailInOneRead", text_three_windows_and_more, {1000, REST}},
    // Frames one after another, an empty one among them, read as one stream.
    {"SeveralFramesInOneRead", several_frames, {REST}},
    // A decoding call stops at the end of a frame.  The first single-byte
    // read finds the window exhausted at the end of the text frame, and its
    // first decoding call takes the empty frame and gives nothing.
    {"SeveralFramesInOddPieces", several_frames, {49999, 2, 999, BYTE, 199999, BYTE, 1, 19999, BYTE, REST}},
    {"DeclaredWindowOf2pow27", window_2pow27, {REST}},
};

INSTANTIATE_TEST_SUITE_P(Cases, StreamReaderReads, ::testing::ValuesIn(READ_CASES),
                         [](const ::testing::TestParamInfo<ReadCase> &param) { return std::string(param.param.name); });

TEST_F(StreamReader, OpeningDecodesNothing)
{
    open("not a zstd frame at all");
    EXPECT_EQ(stream_reader.input.pos, 0u);
    EXPECT_EQ(stream_reader.window.size, 0u);
    EXPECT_EQ(stream_reader.window.pos, 0u);
}

TEST_F(StreamReader, ReadToTheWindowEndLeavesItExhaustedUntilTheNextRead)
{
    std::string content = random_bytes(300000);
    open(compress_frame(content));
    std::string got(W, '\0');
    stream_read(got.data(), W);
    ASSERT_EQ(stream_reader.window.size, W) << "the first decoding call did not fill the window";
    EXPECT_EQ(stream_reader.window.pos, W);
    std::size_t consumed = stream_reader.input.pos;

    unsigned char next = 0;
    stream_read_byte(&next);
    EXPECT_GT(stream_reader.input.pos, consumed) << "the next read starts with a decoding call";
    EXPECT_EQ(stream_reader.window.pos, 1u);
    EXPECT_EQ(next, static_cast<unsigned char>(content[W]));
    EXPECT_TRUE(same_bytes(got, content.substr(0, W)));
}

TEST_F(StreamReader, WhatTheReadsDoNotReachIsNeverExamined)
{
    // Behind the data read: garbage after the frame, and a frame whose
    // checksum is wrong but is never reached.
    std::string content = text(1000);
    std::string big = random_bytes(400000);
    open(compress_frame(content) + "garbage that is no frame" +
         testing_support::with_bad_checksum(compress_frame(big)));
    EXPECT_TRUE(same_bytes(read_steps({REST}, content.size()), content));
}

TEST_F(StreamReader, StringOfALoneNulStoresOnlyTheNul)
{
    std::string stream = std::string(1, '\0') + "rest";
    open(compress_frame(stream));
    char name[8];
    memset(name, 'x', sizeof name);
    stream_read_string(name, sizeof name);
    EXPECT_EQ(name[0], '\0');
    EXPECT_EQ(std::string(name + 1, sizeof name - 1), std::string(sizeof name - 1, 'x'));
    EXPECT_EQ(read_steps({4}, 4), "rest");
}

TEST_F(StreamReader, StringsAcrossTheWindowEndAndFillingTheirBuffer)
{
    // Non-NUL filler up to two bytes before the window end, then strings.
    std::string filler(W - 2, 'f');
    std::string stream = filler + "across" + '\0' + "1234567" + '\0' + "tail";
    open(compress_frame(stream));
    EXPECT_EQ(read_steps({filler.size()}, filler.size()), filler);

    char name[ENTRY_NAME_BUFFER_SIZE];
    stream_read_string(name, sizeof name);
    EXPECT_STREQ(name, "across");
    char exact[8]; // seven characters and the NUL fill it
    stream_read_string(exact, sizeof exact);
    EXPECT_EQ(std::string(exact, sizeof exact), std::string("1234567") + '\0');
    EXPECT_EQ(read_steps({4}, 4), "tail");
}

// Failures: "Error, couldn't decode attached data." on standard output and
// status 2.  The death test's child sends standard output to standard error,
// where the expectation looks.
const char DECODE_FAILURE[] = "^Error, couldn't decode attached data\\.\n$";

void standard_output_to_standard_error()
{
    fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

struct FailureCase {
    const char *name;
    std::string (*body)();
    std::vector<std::size_t> steps; // the last one fails
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class StreamReaderFailure : public StreamReader, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StreamReaderFailure, EndsWithDecodeError)
{
    const FailureCase &c = GetParam();
    open(c.body());
    EXPECT_EXIT(
        {
            standard_output_to_standard_error();
            read_steps(c.steps, 0);
        },
        ::testing::ExitedWithCode(2), DECODE_FAILURE);
}

const FailureCase FAILURE_CASES[] = {
    {"EmptyBody", [] { return std::string(); }, {1}},
    {"EmptyBodyByte", [] { return std::string(); }, {BYTE}},
    {"StreamEndsInsideTheRead", [] { return compress_frame(random_bytes(1000)); }, {1001}},
    {"StreamEndsBeforeTheNextRead", [] { return compress_frame(random_bytes(1000)); }, {1000, 1}},
    {"StreamEndsAfterFullWindows", [] { return compress_frame(text(2 * W)); }, {W, W, BYTE}},
    {"TruncatedFrame",
     [] {
         std::string frame = compress_frame(random_bytes(200000));
         return frame.substr(0, frame.size() / 2);
     },
     {200000}},
    {"DamagedBlock", [] { return testing_support::with_damaged_block(compress_frame(text(200000))); }, {200000}},
    // A good frame follows, so only the checksum can stop the read.
    {"BadChecksum",
     [] { return testing_support::with_bad_checksum(compress_frame(text(1000))) + compress_frame("more"); },
     {1001}},
    {"DeclaredWindowOf2pow28", [] { return compress_frame(text(1000), {.declared_window_log = 28}); }, {1}},
    {"NotAFrame", [] { return std::string("definitely not a zstd frame"); }, {BYTE}},
};

INSTANTIATE_TEST_SUITE_P(Cases, StreamReaderFailure, ::testing::ValuesIn(FAILURE_CASES),
                         [](const ::testing::TestParamInfo<FailureCase> &param) {
                             return std::string(param.param.name);
                         });

// A string that has not ended within its buffer: the reader stops without
// storing past the capacity.
char guarded_name[8 + 32];
constexpr std::size_t GUARDED_CAPACITY = 8;

void check_guard_at_exit()
{
    for (std::size_t i = GUARDED_CAPACITY; i < sizeof guarded_name; i++)
        if (guarded_name[i] != 'G') {
            fprintf(stderr, "stored past the capacity at %zu\n", i);
            _exit(3);
        }
}

TEST_F(StreamReader, StringLongerThanItsBufferEndsWithDecodeError)
{
    open(compress_frame(std::string("12345678") + '\0'));
    memset(guarded_name, 'G', sizeof guarded_name);
    EXPECT_EXIT(
        {
            standard_output_to_standard_error();
            atexit(check_guard_at_exit);
            stream_read_string(guarded_name, GUARDED_CAPACITY);
        },
        ::testing::ExitedWithCode(2), DECODE_FAILURE);
}

} // namespace
