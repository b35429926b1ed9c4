#include "payload/unpack.h"

#include "fsutil/directories.h"
#include "launcher/child.h"
#include "launcher/cleanup.h"
#include "launcher/errors.h"
#include "launcher/startup.h"
#include "payload/stream_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

char current_target_file_path[PATH_BUFFER_SIZE];
static char entry_name[ENTRY_NAME_BUFFER_SIZE];
// Length of target_directory, measured once when unpacking starts: every
// entry path begins with it.
static std::size_t target_length;
static unsigned char copy_buffer[COPY_BUFFER_SIZE];
// The file being written, open from its creation until its close.
static FILE *output_file;

[[noreturn]] static void fail_to_create_entry()
{
    fprintf(stderr, "Error, failed to open '%s' for writing.\n", current_target_file_path);
    launcher_exit(2);
}

// A ".." component would put the entry outside the target directory.
static bool name_leaves_directory(const char *name)
{
    for (const char *component = name; *component;) {
        const char *slash = strchr(component, '/');
        std::size_t length = slash ? static_cast<std::size_t>(slash - component) : strlen(component);
        if (length == 2 && component[0] == '.' && component[1] == '.')
            return true;
        if (!slash)
            break;
        component = slash + 1;
    }
    return false;
}

[[noreturn]] static void refuse_entry(const char *reason)
{
    fprintf(stderr, "Error, refusing entry '%s': %s.\n", entry_name, reason);
    launcher_exit(2);
}

// Set once an entry has been unpacked as a symbolic link: from then on a
// name may lead through one.
static bool links_unpacked;

// The parent directory of the last entry whose path was checked and found
// free of links (its length; 0 when none).  Entries cannot turn a directory
// into a link (unlinking or truncating a directory fails and ends the
// launcher), so the entries that follow in the same directory need no
// second check: the per-component lstat calls are made once per directory.
static char checked_parent[PATH_BUFFER_SIZE];
static std::size_t checked_parent_length;

// Whether a directory on the way from the target directory to the current
// target file path is a symbolic link that an earlier entry left: writing
// below it would land wherever it points.  The last component is the
// entry's own business (replaced, never followed).
static bool path_passes_link()
{
    char *name = current_target_file_path + target_length + 1;
    char *last_slash = strrchr(name, '/');
    if (!last_slash)
        return false;
    std::size_t parent_length = static_cast<std::size_t>(last_slash - current_target_file_path);
    if (parent_length == checked_parent_length &&
        memcmp(current_target_file_path, checked_parent, parent_length) == 0)
        return false;
    for (char *slash = strchr(name, '/'); slash; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        struct stat status;
        bool link = lstat(current_target_file_path, &status) == 0 && S_ISLNK(status.st_mode);
        *slash = '/';
        if (link)
            return true;
    }
    memcpy(checked_parent, current_target_file_path, parent_length);
    checked_parent_length = parent_length;
    return false;
}

static void build_target_file_path()
{
    std::size_t directory_length = target_length;
    if (directory_length >= PATH_BUFFER_SIZE - 1)
        stop_immediately("the target directory leaves no room for entry names");
    std::size_t name_length = strlen(entry_name);
    if (directory_length + 1 + name_length > PATH_BUFFER_SIZE - 1)
        stop_immediately("an entry path does not fit the path buffer");
    memcpy(current_target_file_path, target_directory, directory_length);
    current_target_file_path[directory_length] = '/';
    memcpy(current_target_file_path + directory_length + 1, entry_name, name_length + 1);
}

// The directory name is predictable, so somebody else may have made it (or
// a symlink under its name) first.  Only a directory of our own that no one
// else can write to may receive the application.
static void check_target_directory()
{
    std::size_t length = target_length;
    char directory[PATH_BUFFER_SIZE];
    memcpy(directory, target_directory, length);
    directory[length] = '/';
    directory[length + 1] = '\0';
    create_parent_directories(directory);

    struct stat status;
    if (lstat(target_directory, &status) != 0)
        return; // it could not be made: creating the entry reports that
    const char *problem = nullptr;
    if (!S_ISDIR(status.st_mode))
        problem = "it is not a directory";
    else if (status.st_uid != geteuid())
        problem = "it belongs to another user";
    else if (status.st_mode & (S_IWGRP | S_IWOTH))
        problem = "others may write to it";
    if (problem) {
        fprintf(stderr, "Error, refusing to unpack into '%s': %s.\n", target_directory, problem);
        launcher_exit(2);
    }
}

// Before an entry is created: an interruption that removed the target
// directory ends unpacking, so nothing is written into a directory of the
// same name made after the removal.
static void prepare_entry_creation(bool first_entry)
{
    if (run_pending_cleanup())
        fail_to_create_entry();
    if (first_entry)
        check_target_directory();
    create_target_file_parents();
}

static void make_executable(FILE *file)
{
    struct stat status;
    int fd = fileno(file);
    if (fstat(fd, &status) != 0) {
        report_errno("fstat", errno);
        return;
    }
    mode_t mode = status.st_mode | S_IXUSR;
    if (mode & S_IRGRP)
        mode |= S_IXOTH;
    if (fchmod(fd, mode) != 0)
        report_errno("fchmod", errno);
}

static void unpack_symlink(bool first_entry)
{
    stream_read_string(entry_name, sizeof entry_name);
    prepare_entry_creation(first_entry);
    unlink(current_target_file_path);
    if (symlink(entry_name, current_target_file_path) != 0)
        fail_to_create_entry();
    links_unpacked = true;
}

// Creates or truncates the file at the current target file path.  An
// earlier entry of the same name may have left a symbolic link there: the
// file replaces the link instead of being written through it, which could
// reach anywhere outside the target directory.
static FILE *open_target_file()
{
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(current_target_file_path, flags, 0666);
    if (fd < 0 && errno == ELOOP && unlink(current_target_file_path) == 0)
        fd = open(current_target_file_path, flags, 0666);
    if (fd < 0)
        return nullptr;
    FILE *file = fdopen(fd, "wb");
    if (!file) {
        close(fd);
        return nullptr;
    }
    // Content arrives in whole copy-buffer pieces: a stdio buffer would only
    // split each piece into two writes (and fstat the file to size itself),
    // so every fwrite goes straight to write.
    setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

static void unpack_file(unsigned char flags, bool first_entry)
{
    unsigned char size_field[ENTRY_SIZE_FIELD_SIZE];
    stream_read(size_field, sizeof size_field);
    std::uint64_t remaining = read_u64_le(size_field);

    prepare_entry_creation(first_entry);
    output_file = open_target_file();
    if (!output_file)
        fail_to_create_entry();
    // Once an interruption has removed the directory the rest of the
    // content is only read, so the stream reaches the next entry without
    // filling the disk with a file nobody can see.
    bool removed = false;
    while (remaining > 0) {
        std::size_t n = remaining < COPY_BUFFER_SIZE ? static_cast<std::size_t>(remaining) : COPY_BUFFER_SIZE;
        stream_read(copy_buffer, n);
        if (!removed && fwrite(copy_buffer, 1, n, output_file) < n)
            fail_errno("Error, couldn't unpack file to target path.", errno);
        remaining -= n;
        removed = run_pending_cleanup();
    }
    if (flags & ENTRY_FLAG_EXECUTABLE)
        make_executable(output_file);
    FILE *file = output_file;
    output_file = nullptr;
    if (fclose(file) != 0)
        fail_errno("Error, couldn't unpack file to target path.", errno);
}

void unpack_reset()
{
    if (output_file) {
        fclose(output_file);
        output_file = nullptr;
    }
    links_unpacked = false;
    checked_parent_length = 0;
}

void unpack_entries()
{
    target_length = strlen(target_directory);
    for (;;) {
        stream_read_string(entry_name, sizeof entry_name);
        if (entry_name[0] == '\0')
            return;
        if (name_leaves_directory(entry_name))
            refuse_entry("its name leaves the target directory");
        build_target_file_path();
        if (links_unpacked && path_passes_link())
            refuse_entry("its name leads through a symbolic link");
        bool first_entry = child_executable[0] == '\0';
        if (first_entry)
            memcpy(child_executable, current_target_file_path, PATH_BUFFER_SIZE);

        unsigned char flags;
        stream_read_byte(&flags);
        if (flags & ENTRY_FLAG_SYMLINK)
            unpack_symlink(first_entry);
        else
            unpack_file(flags, first_entry);
    }
}
