// The own executable path: read from /proc/self/exe once, then cached.

#include "fsutil/self_exe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

// readlink() for the code linked into this test.  It counts the reads of
// /proc/self/exe and can make them fail or return a chosen text; everything
// else goes to the kernel.
static int link_reads;
static const char *fake_link_text;
static bool link_read_fails;

extern "C" ssize_t readlink(const char *__restrict path, char *__restrict buffer, size_t size) noexcept
{
    if (strcmp(path, "/proc/self/exe") == 0) {
        link_reads++;
        if (link_read_fails) {
            errno = ENOENT;
            return -1;
        }
        if (fake_link_text) {
            size_t n = std::min(strlen(fake_link_text), size);
            memcpy(buffer, fake_link_text, n);
            return static_cast<ssize_t>(n);
        }
    }
    return syscall(SYS_readlink, path, buffer, size);
}

namespace {

std::string kernel_link_text()
{
    char text[8192];
    long n = syscall(SYS_readlink, "/proc/self/exe", text, sizeof text);
    return n < 0 ? std::string() : std::string(text, static_cast<std::size_t>(n));
}

// Both buffers start empty in a fresh process; ctest gives each test one.
class SelfExeFresh : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (self_exe_link[0] != '\0')
            GTEST_SKIP() << "own path already read in this process; run this test on its own";
    }
};

TEST_F(SelfExeFresh, OwnPathIsTheLinkTextReadOnceAndCached)
{
    std::string expected = kernel_link_text();
    ASSERT_FALSE(expected.empty());

    const char *first = own_executable_path();
    EXPECT_EQ(first, expected);
    EXPECT_STREQ(self_exe_link, expected.c_str()) << "the link buffer is filled on the way";
    EXPECT_EQ(link_reads, 1);

    // A later change of the link buffer does not reach the cached path.
    snprintf(self_exe_link, sizeof self_exe_link, "/elsewhere");
    const char *second = own_executable_path();
    EXPECT_EQ(second, first) << "same buffer";
    EXPECT_EQ(second, expected);
    EXPECT_EQ(link_reads, 1);
}

TEST_F(SelfExeFresh, FilledLinkBufferIsNotReadAgain)
{
    snprintf(self_exe_link, sizeof self_exe_link, "/opt/app/run");
    EXPECT_STREQ(own_executable_path(), "/opt/app/run");
    EXPECT_EQ(link_reads, 0);
}

TEST(SelfExe, ReadClearsTheBufferAndCutsLongText)
{
    struct {
        std::size_t length;
        std::size_t kept;
    } const cases[] = {{1, 1}, {4095, 4095}, {4096, 4095}, {5000, 4095}};
    for (const auto &c : cases) {
        SCOPED_TRACE("link text of " + std::to_string(c.length) + " bytes");
        std::string text = "/" + std::string(c.length - 1, 'p');
        fake_link_text = text.c_str();
        memset(self_exe_link, 'Z', sizeof self_exe_link); // leftovers of a longer text
        read_self_exe_link();
        EXPECT_EQ(std::string(self_exe_link), text.substr(0, c.kept));
        EXPECT_EQ(std::count(self_exe_link, self_exe_link + sizeof self_exe_link, '\0'),
                  static_cast<long>(sizeof self_exe_link - c.kept));
    }
    fake_link_text = nullptr;
}

TEST(SelfExe, UnreadableLinkStopsImmediately)
{
    link_read_fails = true;
    EXPECT_EXIT(read_self_exe_link(), ::testing::ExitedWithCode(2), "^Error, [^\n]*\\.\n$");
    link_read_fails = false;
}

} // namespace
