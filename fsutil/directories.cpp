#include "fsutil/directories.h"

#include "launcher/errors.h"
#include "payload/format.h"
#include "payload/unpack.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

// Directories that existed or were made, so later entries in them cost no
// system call.  Appended only; lives until the process ends.
static char *known_directories[KNOWN_DIRECTORIES_MAX];
static std::size_t known_directory_lengths[KNOWN_DIRECTORIES_MAX];
static int known_directory_count;
// The entry found by the last lookup: entries arrive grouped by directory,
// so it is nearly always the next one asked for.
static int last_found_directory;

static bool is_known(int i, const char *path, std::size_t length)
{
    return known_directory_lengths[i] == length && memcmp(known_directories[i], path, length) == 0;
}

static bool is_known_directory(const char *path)
{
    std::size_t length = strlen(path);
    if (last_found_directory < known_directory_count && is_known(last_found_directory, path, length))
        return true;
    for (int i = 0; i < known_directory_count; i++)
        if (is_known(i, path, length)) {
            last_found_directory = i;
            return true;
        }
    return false;
}

bool ensure_directory(const char *path)
{
    if (is_known_directory(path))
        return true;
    if (access(path, F_OK) != 0 && mkdir(path, 0700) != 0)
        return false;
    if (known_directory_count < KNOWN_DIRECTORIES_MAX) {
        char *copy = strdup(path);
        if (copy) {
            known_directory_lengths[known_directory_count] = strlen(copy);
            known_directories[known_directory_count++] = copy;
        }
    }
    return true;
}

void forget_known_directories()
{
    for (int i = 0; i < known_directory_count; i++) {
        free(known_directories[i]);
        known_directories[i] = nullptr;
    }
    known_directory_count = 0;
    last_found_directory = 0;
}

// Works on path in place: cuts it at its last '/' (not the first byte).
static void create_parents_in_place(char *path)
{
    char *slash = strrchr(path, '/');
    if (!slash || slash == path)
        return;
    *slash = '\0';
    if (ensure_directory(path))
        return;
    create_parent_directories(path);
    ensure_directory(path);
}

void create_parent_directories(const char *path)
{
    std::size_t length = strlen(path);
    if (length > PATH_BUFFER_SIZE - 1)
        stop_immediately("a directory path does not fit the path buffer");
    char copy[PATH_BUFFER_SIZE];
    memcpy(copy, path, length + 1);
    create_parents_in_place(copy);
}

void create_target_file_parents()
{
    create_parent_directories(current_target_file_path);
}

// 1 for a directory, 0 for anything else, symbolic links included, -1 when
// the entry cannot be examined.  The type that readdir reports spares an
// lstat; only file systems that leave it unknown need the examination.
static int entry_kind(const dirent *entry, const char *entry_path)
{
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type == DT_DIR ? 1 : 0;
    struct stat status;
    if (lstat(entry_path, &status) != 0)
        return -1;
    return S_ISDIR(status.st_mode) ? 1 : 0;
}

int remove_tree(const char *path)
{
    DIR *directory = opendir(path);
    if (!directory)
        return -1;
    std::size_t path_length = strlen(path);
    while (const dirent *entry = readdir(directory)) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        std::size_t size = path_length + 1 + strlen(name) + 1;
        char *entry_path = static_cast<char *>(malloc(size));
        if (!entry_path)
            fail("Error, couldn't allocate memory.");
        memcpy(entry_path, path, path_length);
        entry_path[path_length] = '/';
        memcpy(entry_path + path_length + 1, name, size - path_length - 1);
        int kind = entry_kind(entry, entry_path);
        int result;
        if (kind < 0)
            result = -1;
        else if (kind == 1)
            result = remove_tree(entry_path);
        else
            result = unlink(entry_path) == 0 ? 0 : -1;
        free(entry_path);
        if (result != 0) {
            closedir(directory);
            return result;
        }
    }
    closedir(directory);
    rmdir(path);
    return 0;
}
