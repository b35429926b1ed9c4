// Checks of archive entries that go beyond the format: what the launcher
// would fail on when it unpacks, and what would put a file outside the
// unpack directory.  Shared by verify and extract.
#pragma once

#include "pack/archive_reader.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pack {

// The components of a name, without empty and "." components.
std::vector<std::string> name_components(std::string_view name);

// Why a name cannot be written below the unpack directory, if it cannot:
// absolute, a ".." component, no component at all, or a trailing "/".
std::optional<std::string> unsafe_name(std::string_view name);

class EntryChecker {
public:
    // Fails through reader.fail() on an entry the launcher could not unpack
    // or that would leave the directory; adds notes on harmless oddities
    // to warnings.
    void check(const ArchiveReader &reader, const ArchiveEntry &entry, std::vector<std::string> &warnings);
    // At the end marker: an archive without entries starts nothing.
    void check_end(const ArchiveReader &reader) const;

private:
    enum class Kind { directory, file, symlink };
    std::map<std::string, Kind> paths_; // what each path is after the entries so far
    bool first_ = true;
};

} // namespace pack
