// What the fuzz targets share: running launcher code until it returns or
// ends the launcher, and unpacking into a private scratch directory that
// is emptied after every input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz_support {

// Runs fn(arg).  True when it returned; false when it ended the launcher
// (launcher_exit, taken back by a longjmp in the fuzz build).
bool run_until_launcher_exit(void (*fn)(void *), void *arg);

// Creates the scratch directory under $TMPDIR (or /tmp) once per process
// and arranges for its removal at exit.
void init_scratch();

// Resets the launcher's process-wide state, unpacks the compressed data
// (what follows the attached data header) into <scratch>/t with the real
// reader and unpacker, then resets again and removes <scratch>/t with the
// real remove_tree.  Aborts when anything was written outside <scratch>/t,
// when the tree cannot be removed, or when a descriptor leaked.  With
// target_length set, the target directory is a path of that many bytes
// below <scratch>/t instead, for entry paths at the limit of the path
// buffer.
void unpack_into_scratch(const unsigned char *compressed, std::size_t size, std::size_t target_length = 0);

// False when the compressed data decodes to more than max_bytes, or when
// the decoded entry stream holds more than max_entries entries before its
// end marker.  Inputs that fail this would fill the disk or take seconds,
// and are skipped.
bool stream_within_limits(const unsigned char *compressed, std::size_t size, std::size_t max_bytes,
                          int max_entries);

} // namespace fuzz_support
