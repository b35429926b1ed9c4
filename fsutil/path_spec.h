// Expansion of path specs such as "{TEMP}/onefile_{PID}_{TIME}".
#pragma once

#include <cstddef>

// Expands spec into out (capacity bytes, terminator included).  Returns
// false when the spec is refused; a value that does not fit ends the
// launcher at once.
bool expand_path_spec(char *out, const char *spec, std::size_t capacity);
