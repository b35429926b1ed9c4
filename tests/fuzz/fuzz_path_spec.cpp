// Arbitrary path specs, capacities, environment values and own paths
// through the real expander.
//
//   input = present:u8 capacity:u16le field*      fields split at NUL bytes
//
// The fields, in order: the spec, TMPDIR, HOME, XDG_CACHE_HOME,
// TORVEL_ONEFILE_PARENT, TORVEL_ONEFILE_START, and the launcher's own path
// (what /proc/self/exe would say).  Bit i of present (0 to 5) sets the
// variable or the own path from field i + 1, otherwise it is absent (the
// own path is then read from /proc/self/exe).  The output buffer has
// exactly capacity % 6001 bytes, so a write past it is caught.
//
// The clock is fixed (the target is linked with --wrap=gettimeofday):
// inputs replay the same way, and the C library, which keeps every value
// ever given to setenv, keeps only one generated time stamp.

#include "tests/fuzz/fuzz_support.h"

#include "fsutil/path_spec.h"
#include "fsutil/self_exe.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

extern "C" int __wrap_gettimeofday(timeval *now, void *)
{
    now->tv_sec = 1700000000;
    now->tv_usec = 5;
    return 0;
}

namespace {

const char *const VARIABLES[] = {"TMPDIR", "HOME", "XDG_CACHE_HOME", "TORVEL_ONEFILE_PARENT",
                                 "TORVEL_ONEFILE_START"};
constexpr int VARIABLE_COUNT = 5;

struct expansion_call {
    char *out;
    const char *spec;
    std::size_t capacity;
    bool result;
};

void expand(void *arg)
{
    expansion_call *call = static_cast<expansion_call *>(arg);
    call->result = expand_path_spec(call->out, call->spec, call->capacity);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3)
        return -1;
    unsigned present = data[0];
    std::size_t capacity = (data[1] | static_cast<std::size_t>(data[2]) << 8) % 6001;

    std::vector<std::string> fields(1 + VARIABLE_COUNT + 1);
    std::size_t field = 0;
    for (std::size_t i = 3; i < size && field < fields.size(); i++) {
        if (data[i] == 0)
            field++;
        else
            fields[field] += static_cast<char>(data[i]);
    }

    // The environment is replaced as a whole: setenv would keep a copy of
    // every value ever set, and the process would grow without end.
    static std::string definitions[VARIABLE_COUNT];
    static char *environment[VARIABLE_COUNT + 1];
    int defined = 0;
    for (int i = 0; i < VARIABLE_COUNT; i++) {
        if (present & (1u << i)) {
            definitions[i] = std::string(VARIABLES[i]) + "=" + fields[1 + static_cast<std::size_t>(i)];
            environment[defined++] = definitions[i].data();
        }
    }
    environment[defined] = nullptr;
    environ = environment;
    forget_own_path();
    if (present & (1u << VARIABLE_COUNT)) {
        const std::string &own = fields[1 + VARIABLE_COUNT];
        memcpy(self_exe_link, own.data(), own.size() < sizeof self_exe_link ? own.size() : sizeof self_exe_link - 1);
    }

    // Exactly capacity bytes on the heap, so a write past them is caught.
    char *out = static_cast<char *>(malloc(capacity ? capacity : 1));
    expansion_call call{out, fields[0].c_str(), capacity, false};
    bool returned = fuzz_support::run_until_launcher_exit(expand, &call);
    if (returned && call.result && strnlen(out, capacity) == capacity) {
        fprintf(stderr, "fuzz: expansion returned true with no terminator in %zu bytes\n", capacity);
        abort();
    }
    free(out);
    return 0;
}
