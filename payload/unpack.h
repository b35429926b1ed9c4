// Writes the archive entries below the target directory.
#pragma once

#include "payload/format.h"

extern char current_target_file_path[PATH_BUFFER_SIZE];

// Reads entries until the end marker; records the first entry's path as the
// child executable.
void unpack_entries();

// Closes a target file left open by a run that ended midway and forgets
// the links unpacked so far, for a fuzz harness that unpacks again in the
// same process.
void unpack_reset();
