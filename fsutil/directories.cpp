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
static int known_directory_count;

static bool is_known_directory(const char *path)
{
    for (int i = 0; i < known_directory_count; i++)
        if (strcmp(known_directories[i], path) == 0)
            return true;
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
        if (copy)
            known_directories[known_directory_count++] = copy;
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
        snprintf(entry_path, size, "%s/%s", path, name);
        struct stat status;
        int result;
        if (lstat(entry_path, &status) != 0)
            result = -1;
        else if (S_ISDIR(status.st_mode))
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
