/* Fault injection for the end-to-end tests.  Loaded with LD_PRELOAD into a
 * launcher process, it makes chosen calls of one C library function fail
 * with a chosen error number.  Configured by the environment:
 *
 *   TORVEL_FAULT_CALL   the function: readlink, open, lseek, mmap, mkdir,
 *                       fdopen, fwrite, fclose, fstat, fchmod, symlink,
 *                       opendir, fork, execv, waitpid or malloc
 *   TORVEL_FAULT_ERRNO  the error number, by name (ENOSPC) or by value
 *   TORVEL_FAULT_NTH    the first counted call that fails (default 1)
 *   TORVEL_FAULT_TIMES  how many counted calls fail from there on
 *                       (default 1; 0 for every one)
 *   TORVEL_FAULT_SIZE   malloc only: count only requests of this size
 *   TORVEL_FAULT_AFTER  count only calls made after the first call of this
 *                       function has returned; "malloc:SIZE" waits for the
 *                       first malloc of SIZE bytes
 *   TORVEL_FAULT_PROGRAM  act only in a process whose executable has this
 *                       file name (default: any); others, such as a tool
 *                       that runs the program, leave all of it alone
 *
 * Only calls that reach the public symbol are seen: those of the program
 * itself and, for malloc, those of the C library's own allocations as
 * well.  TORVEL_FAULT_SIZE and TORVEL_FAULT_AFTER pick the program's calls
 * out of those deterministically.
 *
 * Without TORVEL_FAULT_CALL every call goes straight through.  The
 * variables and LD_PRELOAD are taken out of the environment as the library
 * loads into the chosen program, so the programs that it starts run without
 * faults; the counts carry over into a forked copy until it execs.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);

enum call {
    CALL_NONE,
    CALL_READLINK,
    CALL_OPEN,
    CALL_LSEEK,
    CALL_MMAP,
    CALL_MKDIR,
    CALL_FDOPEN,
    CALL_FWRITE,
    CALL_FCLOSE,
    CALL_FSTAT,
    CALL_FCHMOD,
    CALL_SYMLINK,
    CALL_OPENDIR,
    CALL_FORK,
    CALL_EXECV,
    CALL_WAITPID,
    CALL_MALLOC,
};

static const char *const CALL_NAMES[] = {
    "",       "readlink", "open",    "lseek",   "mmap", "mkdir", "fdopen",  "fwrite", "fclose",
    "fstat",  "fchmod",   "symlink", "opendir", "fork", "execv", "waitpid", "malloc",
};

static const struct {
    const char *name;
    int value;
} ERROR_NAMES[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EINTR", EINTR},   {"EIO", EIO},         {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EEXIST", EEXIST}, {"EINVAL", EINVAL},   {"ENFILE", ENFILE},
    {"EMFILE", EMFILE}, {"ETXTBSY", ETXTBSY}, {"EFBIG", EFBIG}, {"ENOSPC", ENOSPC},   {"ESPIPE", ESPIPE},
    {"EROFS", EROFS},   {"ECHILD", ECHILD}, {"EDQUOT", EDQUOT}, {"ENOEXEC", ENOEXEC}, {"ENOTDIR", ENOTDIR},
};

static struct {
    enum call call;
    int error;
    long nth;
    long times;
    size_t size; /* 0: any */
    enum call after;
    size_t after_size; /* 0: any */
    int armed;         /* counting has begun */
    long count;
} fault;

static enum call call_named(const char *name, size_t length)
{
    for (int i = 1; i < (int)(sizeof CALL_NAMES / sizeof CALL_NAMES[0]); i++)
        if (strlen(CALL_NAMES[i]) == length && strncmp(CALL_NAMES[i], name, length) == 0)
            return (enum call)i;
    return CALL_NONE;
}

static long number_in(const char *variable, long fallback)
{
    const char *text = getenv(variable);
    return text && *text ? strtol(text, NULL, 10) : fallback;
}

static int error_named(const char *text)
{
    if (!text || !*text)
        return EIO;
    for (size_t i = 0; i < sizeof ERROR_NAMES / sizeof ERROR_NAMES[0]; i++)
        if (strcmp(ERROR_NAMES[i].name, text) == 0)
            return ERROR_NAMES[i].value;
    return (int)strtol(text, NULL, 10);
}

static const char *const VARIABLES[] = {
    "TORVEL_FAULT_CALL", "TORVEL_FAULT_ERRNO", "TORVEL_FAULT_NTH",  "TORVEL_FAULT_TIMES",
    "TORVEL_FAULT_SIZE", "TORVEL_FAULT_AFTER", "TORVEL_FAULT_PROGRAM", "LD_PRELOAD",
};

static int is_chosen_program(void)
{
    const char *wanted = getenv("TORVEL_FAULT_PROGRAM");
    if (!wanted || !*wanted)
        return 1;
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length < 0)
        return 0;
    path[length] = '\0';
    const char *slash = strrchr(path, '/');
    return strcmp(slash ? slash + 1 : path, wanted) == 0;
}

__attribute__((constructor)) static void read_configuration(void)
{
    if (!is_chosen_program())
        return;
    const char *name = getenv("TORVEL_FAULT_CALL");
    if (name && *name) {
        fault.error = error_named(getenv("TORVEL_FAULT_ERRNO"));
        fault.nth = number_in("TORVEL_FAULT_NTH", 1);
        fault.times = number_in("TORVEL_FAULT_TIMES", 1);
        fault.size = (size_t)number_in("TORVEL_FAULT_SIZE", 0);
        const char *after = getenv("TORVEL_FAULT_AFTER");
        if (after && *after) {
            const char *colon = strchr(after, ':');
            fault.after = call_named(after, colon ? (size_t)(colon - after) : strlen(after));
            fault.after_size = colon ? (size_t)strtoul(colon + 1, NULL, 10) : 0;
        }
        fault.armed = fault.after == CALL_NONE;
        fault.call = call_named(name, strlen(name));
    }
    for (size_t i = 0; i < sizeof VARIABLES / sizeof VARIABLES[0]; i++)
        unsetenv(VARIABLES[i]);
}

/* Counts a call of the chosen function; true when this one is to fail. */
static int should_fail(enum call call, size_t size)
{
    if (call != fault.call || !fault.armed || (fault.size != 0 && size != fault.size))
        return 0;
    long n = ++fault.count;
    return n >= fault.nth && (fault.times == 0 || n < fault.nth + fault.times);
}

/* After every call that went through: has the marker call been seen? */
static void returned(enum call call, size_t size)
{
    if (!fault.armed && fault.call != CALL_NONE && call == fault.after &&
        (fault.after_size == 0 || size == fault.after_size))
        fault.armed = 1;
}

/* Declares real_NAME, the next definition of NAME after this library's. */
#define REAL(name)                                                                                           \
    static __typeof__(&name) real_##name;                                                                    \
    if (!real_##name)                                                                                        \
    *(void **)(&real_##name) = dlsym(RTLD_NEXT, #name)

void *malloc(size_t size)
{
    if (should_fail(CALL_MALLOC, size)) {
        errno = fault.error;
        return NULL;
    }
    void *block = __libc_malloc(size);
    returned(CALL_MALLOC, size);
    return block;
}

ssize_t readlink(const char *path, char *buffer, size_t size)
{
    REAL(readlink);
    if (should_fail(CALL_READLINK, 0)) {
        errno = fault.error;
        return -1;
    }
    ssize_t length = real_readlink(path, buffer, size);
    returned(CALL_READLINK, 0);
    return length;
}

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = (mode_t)va_arg(arguments, int);
        va_end(arguments);
    }
    REAL(open);
    if (should_fail(CALL_OPEN, 0)) {
        errno = fault.error;
        return -1;
    }
    int fd = real_open(path, flags, mode);
    returned(CALL_OPEN, 0);
    return fd;
}

off_t lseek(int fd, off_t offset, int whence)
{
    REAL(lseek);
    if (should_fail(CALL_LSEEK, 0)) {
        errno = fault.error;
        return -1;
    }
    off_t result = real_lseek(fd, offset, whence);
    returned(CALL_LSEEK, 0);
    return result;
}

void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset)
{
    REAL(mmap);
    if (should_fail(CALL_MMAP, 0)) {
        errno = fault.error;
        return MAP_FAILED;
    }
    void *result = real_mmap(address, length, protection, flags, fd, offset);
    returned(CALL_MMAP, 0);
    return result;
}

int mkdir(const char *path, mode_t mode)
{
    REAL(mkdir);
    if (should_fail(CALL_MKDIR, 0)) {
        errno = fault.error;
        return -1;
    }
    int result = real_mkdir(path, mode);
    returned(CALL_MKDIR, 0);
    return result;
}

FILE *fdopen(int fd, const char *mode)
{
    REAL(fdopen);
    if (should_fail(CALL_FDOPEN, 0)) {
        errno = fault.error;
        return NULL;
    }
    FILE *file = real_fdopen(fd, mode);
    returned(CALL_FDOPEN, 0);
    return file;
}

size_t fwrite(const void *data, size_t size, size_t count, FILE *file)
{
    REAL(fwrite);
    if (should_fail(CALL_FWRITE, 0)) {
        errno = fault.error;
        return 0;
    }
    size_t written = real_fwrite(data, size, count, file);
    returned(CALL_FWRITE, 0);
    return written;
}

/* A failed fclose has still released the stream, as the real one does. */
int fclose(FILE *file)
{
    REAL(fclose);
    if (should_fail(CALL_FCLOSE, 0)) {
        real_fclose(file);
        errno = fault.error;
        return EOF;
    }
    int result = real_fclose(file);
    returned(CALL_FCLOSE, 0);
    return result;
}

int fstat(int fd, struct stat *status)
{
    REAL(fstat);
    if (should_fail(CALL_FSTAT, 0)) {
        errno = fault.error;
        return -1;
    }
    int result = real_fstat(fd, status);
    returned(CALL_FSTAT, 0);
    return result;
}

int fchmod(int fd, mode_t mode)
{
    REAL(fchmod);
    if (should_fail(CALL_FCHMOD, 0)) {
        errno = fault.error;
        return -1;
    }
    int result = real_fchmod(fd, mode);
    returned(CALL_FCHMOD, 0);
    return result;
}

int symlink(const char *target, const char *path)
{
    REAL(symlink);
    if (should_fail(CALL_SYMLINK, 0)) {
        errno = fault.error;
        return -1;
    }
    int result = real_symlink(target, path);
    returned(CALL_SYMLINK, 0);
    return result;
}

DIR *opendir(const char *path)
{
    REAL(opendir);
    if (should_fail(CALL_OPENDIR, 0)) {
        errno = fault.error;
        return NULL;
    }
    DIR *directory = real_opendir(path);
    returned(CALL_OPENDIR, 0);
    return directory;
}

pid_t fork(void)
{
    REAL(fork);
    if (should_fail(CALL_FORK, 0)) {
        errno = fault.error;
        return -1;
    }
    pid_t pid = real_fork();
    returned(CALL_FORK, 0);
    return pid;
}

int execv(const char *path, char *const argv[])
{
    REAL(execv);
    if (should_fail(CALL_EXECV, 0)) {
        errno = fault.error;
        return -1;
    }
    int result = real_execv(path, argv);
    returned(CALL_EXECV, 0);
    return result;
}

pid_t waitpid(pid_t pid, int *status, int options)
{
    REAL(waitpid);
    if (should_fail(CALL_WAITPID, 0)) {
        errno = fault.error;
        return -1;
    }
    pid_t result = real_waitpid(pid, status, options);
    returned(CALL_WAITPID, 0);
    return result;
}
