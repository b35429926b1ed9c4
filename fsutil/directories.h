// Creating parent directories (remembered in a table) and removing trees.
#pragma once

inline constexpr int KNOWN_DIRECTORIES_MAX = 1024;

// True when path is known, exists, or was created with mode 0700.
bool ensure_directory(const char *path);

// Frees and forgets every recorded directory (for a fuzz harness that
// unpacks again in the same process).
void forget_known_directories();

// Creates every missing directory above the last component of path.
void create_parent_directories(const char *path);

// create_parent_directories for the unpacker's current target file path.
void create_target_file_parents();

// Removes a directory tree without following symbolic links.
// Returns 0 when the walk finished, -1 when it stopped at a failure.
int remove_tree(const char *path);
