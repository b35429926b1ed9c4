// Expansion of path specs: tokens, environment, trailing slashes, room limits.

#include "fsutil/path_spec.h"
#include "fsutil/self_exe.h"
#include "payload/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <pwd.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

// The expander's clock.  Defined here, it takes the place of the C library's
// for the code linked into this test, so time stamps are known in advance and
// the reads can be counted.
static timeval fake_now{1700000000, 123456};
static int clock_reads;

extern "C" int gettimeofday(timeval *__restrict now, void *__restrict) noexcept
{
    clock_reads++;
    *now = fake_now;
    return 0;
}

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

const char *const VARIABLES_READ[] = {"TMPDIR", "HOME", "XDG_CACHE_HOME", "TORVEL_ONEFILE_PARENT",
                                      "TORVEL_ONEFILE_START"};

// Every variable the expander reads is unset unless env sets it.
void use_environment(const Env &env)
{
    for (const char *name : VARIABLES_READ)
        unsetenv(name);
    for (const auto &[name, value] : env)
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
}

std::optional<std::string> env_value(const char *name)
{
    const char *value = getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

constexpr std::size_t GUARD = 32;

// The text, or nullopt when the expansion was refused.  Fails the test when
// anything past capacity was written.
std::optional<std::string> expand(const std::string &spec, std::size_t capacity = PATH_BUFFER_SIZE)
{
    std::vector<char> out(capacity + GUARD, '#');
    bool ok = expand_path_spec(out.data(), spec.c_str(), capacity);
    EXPECT_EQ(std::string(out.data() + capacity, GUARD), std::string(GUARD, '#')) << "written past capacity";
    if (!ok)
        return std::nullopt;
    EXPECT_NE(memchr(out.data(), '\0', capacity), nullptr) << "result not terminated";
    return std::string(out.data());
}

const std::optional<std::string> REFUSED = std::nullopt;

// Cases are named in test names and printed by name.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case> &param)
{
    return param.param.name;
}

class PathSpec : public ::testing::Test {
protected:
    void SetUp() override
    {
        use_environment({});
        fake_now = {1700000000, 123456};
        clock_reads = 0;
    }
};

struct ExpansionCase {
    const char *name;
    std::string spec;
    Env env;
    std::optional<std::string> result; // REFUSED for false
    std::size_t capacity = PATH_BUFFER_SIZE;
};

void PrintTo(const ExpansionCase &c, std::ostream *os)
{
    *os << c.name;
}

class PathSpecTable : public PathSpec, public ::testing::WithParamInterface<ExpansionCase> {};

TEST_P(PathSpecTable, Expands)
{
    const ExpansionCase &c = GetParam();
    use_environment(c.env);
    EXPECT_EQ(expand(c.spec, c.capacity), c.result);

    // An inherited time stamp is used as it is: no clock, no export.  The
    // process id is never exported by the expansion.
    if (c.env.count("TORVEL_ONEFILE_START")) {
        EXPECT_EQ(clock_reads, 0);
        EXPECT_EQ(env_value("TORVEL_ONEFILE_START"), c.env.at("TORVEL_ONEFILE_START"));
    }
    EXPECT_EQ(env_value("TORVEL_ONEFILE_PARENT"),
              c.env.count("TORVEL_ONEFILE_PARENT") ? c.env.at("TORVEL_ONEFILE_PARENT") : std::nullopt);
}

const std::string FIXED = LAUNCHER_PATH_SPEC;
// Stands for a launcher with process id 812.
const Env PID_812 = {{"TORVEL_ONEFILE_PARENT", "812"}};

Env with(Env env, const std::string &name, const std::string &value)
{
    env[name] = value;
    return env;
}

const ExpansionCase EXPANSION_CASES[] = {
    // The launcher's own spec.
    {"FixedTmpdirAbsent", FIXED, PID_812, "/tmp/onefile_812_1700000000_123456"},
    {"FixedTmpdirTrailingSlash", FIXED, with(PID_812, "TMPDIR", "/var/tmp/"), "/var/tmp/onefile_812_1700000000_123456"},
    {"FixedTmpdirTwoTrailingSlashes", FIXED, with(PID_812, "TMPDIR", "/data//"), "/data/onefile_812_1700000000_123456"},
    {"FixedTmpdirRoot", FIXED, with(PID_812, "TMPDIR", "/"), "/onefile_812_1700000000_123456"},
    {"FixedTmpdirEmpty", FIXED, with(PID_812, "TMPDIR", ""), "/onefile_812_1700000000_123456"},
    {"FixedInherited", FIXED, {{"TORVEL_ONEFILE_PARENT", "700"}, {"TORVEL_ONEFILE_START", "1700000000_5"}},
     "/tmp/onefile_700_1700000000_5"},
    // 4095 characters fill the buffer; the literal "/" after them does not fit.
    {"FixedTmpdirFillsBuffer", FIXED, with(PID_812, "TMPDIR", "/" + std::string(4094, 'd')), REFUSED},

    // Literals and the scanner.
    {"EmptySpec", "", {}, ""},
    {"LiteralsOnly", "ab/c d.e", {}, "ab/c d.e"},
    {"ClosingBraceOutsideTokenIsLiteral", "a}b}", {}, "a}b}"},
    {"Literals4095Fit", std::string(4095, 'l'), {}, std::string(4095, 'l')},
    {"Literals4096Refused", std::string(4096, 'l'), {}, REFUSED},
    {"LiteralNeedsRoomForTerminator", "abc", {}, REFUSED, 3},
    {"LowerCaseName", "{temp}", {{"TMPDIR", "/t"}}, "/t"},
    {"MixedCaseName", "{Temp}:{cache_Dir}", {{"TMPDIR", "/t"}, {"XDG_CACHE_HOME", "/c"}}, "/t:/c"},
    {"UnknownToken", "x{FOO}", {}, REFUSED},
    {"NameMatchedWhole", "{TEMPX}", {}, REFUSED},
    {"EmptyTokenName", "{}", {}, REFUSED},
    {"UnfinishedTokenDropped", "abc{TEM", {}, "abc"},
    {"BraceRestartsToken", "{AB{TEMP}", {{"TMPDIR", "/t"}}, "/t"},
    {"TokenName1023Unknown", "{" + std::string(1023, 'N') + "}", {}, REFUSED},
    {"TokenName1024Refused", "{" + std::string(1024, 'N') + "}", {}, REFUSED},
    {"OverlongNameRestarted", "{" + std::string(2000, 'N') + "{TEMP}", {{"TMPDIR", "/t"}}, "/t"},

    // Trailing slashes: after TEMP, HOME and CACHE_DIR only, over the whole text.
    {"SlashBeforeEmptyTempRemoved", "a/{TEMP}", {{"TMPDIR", ""}}, "a"},
    {"SlashesOnlyBecomeEmpty", "//{TEMP}", {{"TMPDIR", "/"}}, ""},
    {"SlashAfterTokenKept", "{TEMP}/", {{"TMPDIR", "/t/"}}, "/t/"},
    {"TempValueFillsCapacityExactly", "{TEMP}", {{"TMPDIR", "/abcdef"}}, "/abcdef", 8},

    // HOME and CACHE_DIR.
    {"HomeEmptyUsedAsIs", "{HOME}x", {{"HOME", ""}}, "x"},
    {"HomeTrailingSlashes", "{home}", {{"HOME", "/h//"}}, "/h"},
    {"CacheFromXdg", "{CACHE_DIR}", {{"XDG_CACHE_HOME", "/c//"}, {"HOME", "/h"}}, "/c"},
    {"CacheRelativeXdgIgnored", "{CACHE_DIR}", {{"XDG_CACHE_HOME", "rel/c"}, {"HOME", "/h"}}, "/h/.cache"},
    {"CacheEmptyXdgIgnored", "{CACHE_DIR}", {{"XDG_CACHE_HOME", ""}, {"HOME", "/h/"}}, "/h/.cache"},
    {"CacheHomeRoot", "{CACHE_DIR}", {{"HOME", "/"}}, "/.cache"},
    // The nested HOME removes the slash the outer spec wrote before it.
    {"NestedHomeReachesBack", "x/{CACHE_DIR}", {{"HOME", ""}}, "x/.cache"},
    {"XdgRootReachesBack", "x/{CACHE_DIR}", {{"XDG_CACHE_HOME", "/"}}, "x"},

    // PID and TIME values.
    {"ParentLeadingZerosKept", "{PID}", {{"TORVEL_ONEFILE_PARENT", "007"}}, "007"},
    {"InheritedTimeWhateverItHolds", "{TIME}|{time}", {{"TORVEL_ONEFILE_START", ""}}, "|"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PathSpecTable, ::testing::ValuesIn(EXPANSION_CASES), case_name<ExpansionCase>);

TEST_F(PathSpec, GeneratedTimeIsExportedAndReused)
{
    fake_now = {1700000000, 5};
    EXPECT_EQ(expand("{TIME}/{TIME}"), "1700000000_5/1700000000_5");
    EXPECT_EQ(env_value("TORVEL_ONEFILE_START"), "1700000000_5");

    fake_now = {1800000000, 999999};
    EXPECT_EQ(expand("{time}"), "1700000000_5");
    EXPECT_EQ(clock_reads, 1);
}

TEST_F(PathSpec, PidWithoutParentIsOwnProcessId)
{
    EXPECT_EQ(expand("{PID}"), std::to_string(getpid()));
    EXPECT_EQ(env_value("TORVEL_ONEFILE_PARENT"), std::nullopt) << "nothing is exported for PID";
}

TEST_F(PathSpec, HomeAbsentComesFromUserDatabase)
{
    const passwd *entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr) << "no user database entry for this user";
    std::string home = entry->pw_dir;
    while (!home.empty() && home.back() == '/')
        home.pop_back();
    EXPECT_EQ(expand("{HOME}"), home);
    EXPECT_EQ(expand("{CACHE_DIR}"), home + "/.cache");
}

TEST_F(PathSpec, ProgramIsOwnExecutablePath)
{
    EXPECT_EQ(expand("{PROGRAM}"), std::string(own_executable_path()));
}

// Ends at once: one line "Error, <what>." on standard error, status 2.
struct StopCase {
    const char *name;
    std::string spec;
    Env env;
    std::size_t capacity = PATH_BUFFER_SIZE;
};

void PrintTo(const StopCase &c, std::ostream *os)
{
    *os << c.name;
}

class PathSpecStop : public PathSpec, public ::testing::WithParamInterface<StopCase> {};

TEST_P(PathSpecStop, StopsImmediately)
{
    const StopCase &c = GetParam();
    use_environment(c.env);
    EXPECT_EXIT(expand(c.spec, c.capacity), ::testing::ExitedWithCode(2), "^Error, [^\n]*\\.\n$");
}

const StopCase STOP_CASES[] = {
    {"Tmpdir4096", FIXED, with(PID_812, "TMPDIR", "/" + std::string(4095, 'd'))},
    {"ValueAsLongAsRoomLeft", "x{TEMP}", {{"TMPDIR", "/abcdef"}}, 8},
    {"ProgramTooLong", "{PROGRAM}", {}, 4},
    {"XdgTooLong", "{CACHE_DIR}", {{"XDG_CACHE_HOME", "/" + std::string(4095, 'c')}}},
    {"ParentNotDecimal", FIXED, {{"TORVEL_ONEFILE_PARENT", "7a"}}},
    {"ParentEmpty", FIXED, {{"TORVEL_ONEFILE_PARENT", ""}}},
    {"ParentSigned", FIXED, {{"TORVEL_ONEFILE_PARENT", "-7"}}},
    {"ParentSpace", FIXED, {{"TORVEL_ONEFILE_PARENT", " 7"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PathSpecStop, ::testing::ValuesIn(STOP_CASES), case_name<StopCase>);

// PROGRAM, PROGRAM_BASE and PROGRAM_DIR over a chosen own path.  The own path
// is cached for the life of the process, so each case needs a fresh process
// (ctest runs every test in one).
struct ProgramCase {
    const char *name;
    const char *own_path;
    const char *spec;
    std::optional<std::string> result;
};

void PrintTo(const ProgramCase &c, std::ostream *os)
{
    *os << c.name;
}

class PathSpecProgram : public PathSpec, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(PathSpecProgram, Expands)
{
    const ProgramCase &c = GetParam();
    snprintf(self_exe_link, sizeof self_exe_link, "%s", c.own_path);
    if (std::string(own_executable_path()) != c.own_path)
        GTEST_SKIP() << "own path already cached in this process; run this case on its own";
    EXPECT_EQ(expand(c.spec), c.result);
}

const ProgramCase PROGRAM_CASES[] = {
    {"ProgramAsIs", "/opt/app.bin/", "{PROGRAM}", "/opt/app.bin/"},
    {"BaseCutsBin", "/opt/app.bin", "{PROGRAM_BASE}", "/opt/app"},
    {"BaseCutsUpperCaseBin", "/opt/app.BIN", "{program_base}", "/opt/app"},
    {"BaseExactlyBinBecomesEmpty", ".bin", "<{PROGRAM_BASE}>", "<>"},
    {"BaseShortKeptWhole", "bin", "{PROGRAM_BASE}", "bin"},
    {"BaseBinNotAtEndKept", "/opt/app.bin.gz", "{PROGRAM_BASE}", "/opt/app.bin.gz"},
    {"BaseKeepsTrailingSlash", "/opt/app/", "{PROGRAM_BASE}", "/opt/app/"},
    {"BaseAfterOuterText", "/a.bin", "x/{PROGRAM_BASE}", "x//a"},
    {"DirOfPath", "/opt/app/run", "{PROGRAM_DIR}", "/opt/app"},
    {"DirOfTopLevelFile", "/run", "{PROGRAM_DIR}", "/"},
    {"DirOfBareName", "run", "{PROGRAM_DIR}", "."},
    {"DirIgnoresTrailingSlash", "/opt/app/", "{Program_Dir}", "/opt"},
    {"DirLeavesOuterTextAlone", "run", "pre/{PROGRAM_DIR}", "pre/."},
};

INSTANTIATE_TEST_SUITE_P(Cases, PathSpecProgram, ::testing::ValuesIn(PROGRAM_CASES), case_name<ProgramCase>);

} // namespace
