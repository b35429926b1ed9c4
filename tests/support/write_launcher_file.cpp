// Writes a launcher file from explicit entries, for scripts and tests:
//   write_launcher_file STUB OUT ENTRY...
// ENTRY is x:NAME=PATH (executable file), f:NAME=PATH (file) or
// l:NAME=TARGET (symbolic link).  The first entry is the program started.
#include "tests/support/launcher_file.h"

#include <cstdio>
#include <exception>

using namespace testing_support;

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s STUB OUT ENTRY...\n", argv[0]);
        return 2;
    }
    try {
        std::vector<Entry> entries;
        for (int i = 3; i < argc; i++) {
            std::string spec = argv[i];
            std::size_t eq = spec.find('=');
            if (spec.size() < 3 || spec[1] != ':' || eq == std::string::npos) {
                fprintf(stderr, "bad entry: %s\n", argv[i]);
                return 2;
            }
            std::string name = spec.substr(2, eq - 2), value = spec.substr(eq + 1);
            if (spec[0] == 'l')
                entries.push_back(Entry::symlink(name, value));
            else
                entries.push_back(Entry::file(name, read_file(value), spec[0] == 'x'));
        }
        write_file(argv[2], launcher_file(read_file(argv[1]), compress_frame(entry_stream(entries))), 0755);
    } catch (const std::exception &e) {
        fprintf(stderr, "write_launcher_file: %s\n", e.what());
        return 1;
    }
    return 0;
}
