#include "tests/fuzz/fuzz_support.h"

#include "fsutil/directories.h"
#include "launcher/child.h"
#include "launcher/errors.h"
#include "launcher/startup.h"
#include "payload/format.h"
#include "payload/stream_reader.h"
#include "payload/unpack.h"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

// The unpack targets are linked with --wrap for these calls: every change
// the unpacker or remove_tree makes to the file system passes through here
// while an input runs, and one that would land outside the target
// directory (<scratch>/t) stops the process before it happens.
extern "C" {
int __real_open(const char *path, int flags, ...);
int __real_unlink(const char *path);
int __real_symlink(const char *target, const char *path);
int __real_mkdir(const char *path, mode_t mode);
int __real_rmdir(const char *path);
}

namespace {

char scratch[PATH_MAX]; // resolved, no trailing slash
std::string guarded;    // <scratch>/t, the target directory
bool guard_active;

bool within_guarded(const std::string &landing)
{
    return landing.compare(0, guarded.size(), guarded) == 0 &&
           (landing.size() == guarded.size() || landing[guarded.size()] == '/');
}

[[noreturn]] void outside(const char *call, const char *path)
{
    fprintf(stderr, "fuzz guard: %s(\"%s\") reaches outside %s\n", call, path, guarded.c_str());
    abort();
}

// Where a call on path lands: none of the guarded calls follows the last
// component, so it is the resolved directory that holds it plus that
// component.  Returns false when that directory cannot be resolved (the
// call then fails on its own).
bool resolve_landing(const char *path, std::string &landing)
{
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back(); // "a/b/" names a/b
    std::string last;
    std::size_t slash = parent.find_last_of('/');
    if (slash == std::string::npos) {
        last = parent;
        parent = ".";
    } else {
        last = parent.substr(slash + 1);
        parent = slash == 0 ? "/" : parent.substr(0, slash);
    }
    char resolved[PATH_MAX];
    if (last == "." || last == ".." || last.empty()) {
        if (!realpath(path, resolved))
            return false;
        landing = resolved;
        return true;
    }
    if (!realpath(parent.c_str(), resolved))
        return false;
    landing = std::string(resolved) + "/" + last;
    return true;
}

// Checks path before a call that changes the file system.  Returns true
// when the path could not be resolved: the caller then lets the call run
// and insists that it fails.
bool check_before(const char *call, const char *path)
{
    if (!guard_active)
        return false;
    std::string landing;
    if (!resolve_landing(path, landing))
        return true;
    if (!within_guarded(landing))
        outside(call, path);
    return false;
}

void check_after(bool unresolved, int result, const char *call, const char *path)
{
    if (unresolved && result >= 0)
        outside(call, path);
}

} // namespace

extern "C" {

int __wrap_open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    bool writes = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
    bool unresolved = writes && check_before("open", path);
    int fd = __real_open(path, flags, mode);
    check_after(unresolved, fd, "open", path);
    return fd;
}

int __wrap_unlink(const char *path)
{
    bool unresolved = check_before("unlink", path);
    int result = __real_unlink(path);
    check_after(unresolved, result, "unlink", path);
    return result;
}

int __wrap_symlink(const char *target, const char *path)
{
    bool unresolved = check_before("symlink", path);
    int result = __real_symlink(target, path);
    check_after(unresolved, result, "symlink", path);
    return result;
}

int __wrap_mkdir(const char *path, mode_t mode)
{
    bool unresolved = check_before("mkdir", path);
    int result = __real_mkdir(path, mode);
    check_after(unresolved, result, "mkdir", path);
    return result;
}

int __wrap_rmdir(const char *path)
{
    bool unresolved = check_before("rmdir", path);
    int result = __real_rmdir(path);
    check_after(unresolved, result, "rmdir", path);
    return result;
}

} // extern "C"

namespace fuzz_support {

bool run_until_launcher_exit(void (*fn)(void *), void *arg)
{
    static std::jmp_buf landing;
    if (setjmp(landing) != 0)
        return false;
    launcher_exit_landing = &landing;
    fn(arg);
    launcher_exit_landing = nullptr;
    return true;
}

static void remove_scratch()
{
    guard_active = false;
    remove_tree(scratch);
}

void init_scratch()
{
    if (scratch[0] != '\0')
        return;
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/torvel-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data()) || !realpath(pattern.c_str(), scratch)) {
        perror("fuzz scratch directory");
        abort();
    }
    guarded = std::string(scratch) + "/t";
    atexit(remove_scratch);
}

static void reset_launcher_state()
{
    stream_reset();
    unpack_reset();
    forget_known_directories();
    child_executable[0] = '\0';
    remove_target_on_exit = 0;
}

struct unpack_input {
    const unsigned char *compressed;
    std::size_t size;
};

static void open_and_unpack(void *arg)
{
    const unpack_input *input = static_cast<const unpack_input *>(arg);
    stream_open(input->compressed, input->size);
    unpack_entries();
}

// The number of open descriptors.  Compared before and after each input,
// not across inputs: libFuzzer itself may keep new ones (the symbolizer's
// pipes) between inputs.
static int open_descriptors()
{
    DIR *directory = opendir("/proc/self/fd");
    if (!directory)
        return -1;
    int count = 0;
    while (readdir(directory))
        count++;
    closedir(directory);
    return count;
}

static bool scratch_is_empty()
{
    DIR *directory = opendir(scratch);
    if (!directory)
        return false;
    bool empty = true;
    while (const dirent *entry = readdir(directory))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            empty = false;
    closedir(directory);
    return empty;
}

// <scratch>/t, continued by components of at most 200 bytes up to length
// bytes (when that is longer).
static std::string deep_target(std::size_t length)
{
    std::string path = guarded;
    while (path.size() < length) {
        std::size_t left = length - path.size();
        std::size_t component = left <= 201 ? left - 1 : std::min<std::size_t>(200, left - 3);
        path += "/" + std::string(component, 'p');
    }
    return path;
}

void unpack_into_scratch(const unsigned char *compressed, std::size_t size, std::size_t target_length)
{
    init_scratch();
    int descriptors = open_descriptors();

    reset_launcher_state();
    std::string target = deep_target(target_length);
    if (target.size() >= sizeof target_directory)
        abort();
    memcpy(target_directory, target.c_str(), target.size() + 1);
    unpack_input input{compressed, size};
    guard_active = true;
    bool finished = run_until_launcher_exit(open_and_unpack, &input);
    if (finished) {
        // A finished run recorded the first entry (if any) below the target.
        std::size_t length = strlen(target_directory);
        if (child_executable[0] != '\0' &&
            (strncmp(child_executable, target_directory, length) != 0 || child_executable[length] != '/')) {
            fprintf(stderr, "fuzz: child executable %s is not below %s\n", child_executable, target_directory);
            abort();
        }
    }
    reset_launcher_state();

    struct stat status;
    if (lstat(guarded.c_str(), &status) == 0 && remove_tree(guarded.c_str()) != 0) {
        fprintf(stderr, "fuzz: remove_tree could not remove %s\n", guarded.c_str());
        abort();
    }
    guard_active = false;
    if (!scratch_is_empty()) {
        fprintf(stderr, "fuzz: something is left in %s\n", scratch);
        abort();
    }
    if (open_descriptors() != descriptors) {
        fprintf(stderr, "fuzz: a descriptor leaked\n");
        abort();
    }
}

// Walks the decoded entry stream the way the unpacker does, counting
// entries up to the end marker or the end of the data.
static bool entries_within(const std::string &stream, int max_entries)
{
    std::size_t pos = 0;
    for (int count = 0;; count++) {
        std::size_t name_end = stream.find('\0', pos);
        if (name_end == std::string::npos || name_end == pos)
            return true; // the stream ends, or the end marker
        if (count >= max_entries)
            return false;
        pos = name_end + 1;
        if (pos >= stream.size())
            return true;
        unsigned char flags = static_cast<unsigned char>(stream[pos++]);
        if (flags & ENTRY_FLAG_SYMLINK) {
            std::size_t target_end = stream.find('\0', pos);
            if (target_end == std::string::npos)
                return true;
            pos = target_end + 1;
        } else {
            if (stream.size() - pos < ENTRY_SIZE_FIELD_SIZE)
                return true;
            std::uint64_t content = read_u64_le(reinterpret_cast<const unsigned char *>(stream.data() + pos));
            pos += ENTRY_SIZE_FIELD_SIZE;
            if (content >= stream.size() - pos)
                return true;
            pos += static_cast<std::size_t>(content);
        }
    }
}

bool stream_within_limits(const unsigned char *compressed, std::size_t size, std::size_t max_bytes,
                          int max_entries)
{
    static ZSTD_DCtx *decoder = ZSTD_createDCtx();
    ZSTD_DCtx_reset(decoder, ZSTD_reset_session_only);
    std::string stream;
    std::string window(STREAM_WINDOW_SIZE, '\0');
    ZSTD_inBuffer in{compressed, size, 0};
    for (;;) {
        ZSTD_outBuffer out{window.data(), window.size(), 0};
        std::size_t result = ZSTD_decompressStream(decoder, &out, &in);
        if (ZSTD_isError(result))
            break;
        stream.append(window.data(), out.pos);
        if (stream.size() > max_bytes)
            return false;
        if (out.pos < out.size && in.pos == in.size)
            break;
    }
    return entries_within(stream, max_entries);
}

} // namespace fuzz_support
