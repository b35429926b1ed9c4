// torvel-pack list, verify and extract: reading launcher files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pack {

struct VerifyResult {
    std::size_t files = 0, links = 0;
    std::uint64_t content = 0;
    std::vector<std::string> warnings;
};

// Reads the whole file with every check, content checksum included, and
// writes nothing.  Throws Refused on the first problem.
VerifyResult verify_file(const std::string &file);

void list_command(const std::string &file, bool json);
void verify_command(const std::string &file);
void extract_command(const std::string &file, const std::string &directory);

} // namespace pack
