// torvel-pack list, verify and extract: reading launcher files.
#pragma once

#include <string>

namespace pack {

void list_command(const std::string &file, bool json);
void verify_command(const std::string &file);
void extract_command(const std::string &file, const std::string &directory);

} // namespace pack
