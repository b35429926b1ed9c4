// torvel-pack create: writes a launcher file from an application directory.
#pragma once

#include <optional>
#include <string>

namespace pack {

struct CreateOptions {
    std::string app_dir;
    std::string output;
    std::string main_name;           // empty: the only executable at the top level
    std::string launcher;            // empty: torvel-launcher beside this program
    std::optional<int> level;        // --level N
    bool smallest = false;           // --smallest
    bool checksum = true;
    int threads = 0;                 // 0: one per core
    bool quiet = false;
};

void create_command(const CreateOptions &options);

} // namespace pack
