// The walk over an application directory: what goes into a launcher file,
// in which order, and what cannot go in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pack {

struct SourceEntry {
    std::string name; // relative to the application directory, "/"-separated
    bool symlink = false;
    bool executable = false; // a file its owner may execute
    std::uint64_t size = 0;  // of a file, when it was walked
    std::string target;      // of a symbolic link, unchanged
};

struct SourceTree {
    // The main executable first, then every other entry sorted by the bytes
    // of its name, so the same tree always gives the same order.
    std::vector<SourceEntry> entries;
    std::vector<std::string> warnings;

    // Bytes of the decompressed entry stream, end marker included.
    std::uint64_t stream_size() const;
    std::uint64_t content_size() const;
};

// Walks root without following symbolic links.  main_name names the main
// executable relative to root; empty means the only executable file at the
// top level.  Throws Refused naming every file that cannot be packed.
SourceTree scan_tree(const std::string &root, const std::string &main_name);

} // namespace pack
