// torvel-pack: makes launcher files from application directories, and
// lists, verifies and extracts them.
#include "pack/create.h"
#include "pack/failure.h"
#include "pack/inspect.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <zstd.h>

#ifndef TORVEL_VERSION
// Text that follows "torvel-pack " in the --version output when the build defines no version.
#define TORVEL_VERSION "unknown"
#endif

namespace {

// Parses the command line with CLI11, fills the option variables of the chosen subcommand and
// calls exactly one command. Exceptions thrown by the commands pass up to main.
// require_subcommand(1) makes parsing fail when no subcommand is given.
int run(int argc, char **argv)
{
    CLI::App app{"Packs an application directory into one executable file, and inspects such files.",
                 "torvel-pack"};
    app.set_version_flag("--version", std::string("torvel-pack ") + TORVEL_VERSION + " (zstd " +
                                          ZSTD_versionString() + ")");
    app.require_subcommand(1);

    // CLI11 fills create in place while parsing. Its defaults, checksum on and threads 0, stay
    // when those options are absent.
    pack::CreateOptions create;
    CLI::App *create_cmd = app.add_subcommand(
        "create", "Write a launcher file that unpacks APPDIR and runs its main executable.");
    create_cmd->add_option("APPDIR", create.app_dir, "The application directory")->required();
    create_cmd->add_option("-o,--output", create.output, "The launcher file to write")->required();
    create_cmd->add_option("--main", create.main_name,
                           "The program to start, relative to APPDIR (default: the only executable file at "
                           "the top level)");
    // The accepted range comes from the linked zstd library's minimum and maximum levels.
    CLI::Option *level = create_cmd
                             ->add_option("--level", create.level,
                                          "zstd level instead of the default preset (window at most 128 MiB)")
                             ->check(CLI::Range(ZSTD_minCLevel(), ZSTD_maxCLevel()));
    CLI::Option *smallest = create_cmd->add_flag(
        "--smallest", create.smallest,
        "Maximum compression with long-distance matching over a 128 MiB window: slow to pack, "
        "slower to start");
    // Giving --level together with --smallest becomes a parse error, so run returns 2.
    level->excludes(smallest);
    // A callback flag that can only clear checksum, which starts true.
    create_cmd->add_flag("--no-checksum", [&](std::int64_t) { create.checksum = false; },
                         "Leave out the content checksum");
    // Accepted values are 1 to 256. The default 0 is reached only by leaving the option out.
    create_cmd->add_option("--threads", create.threads, "Compression threads (default: one per core)")
        ->check(CLI::Range(1, 256));
    create_cmd->add_option("--launcher", create.launcher,
                           "The launcher program (default: torvel-launcher beside torvel-pack)");
    create_cmd->add_flag("-q,--quiet", create.quiet, "No progress display and no summary");

    // list, verify and extract share file and directory. Only one subcommand is parsed, so only
    // its positional arguments fill them.
    std::string file, directory;
    bool json = false;
    CLI::App *list_cmd = app.add_subcommand("list", "List the entries of a launcher file: flags, size, name, link.");
    list_cmd->add_option("FILE", file, "The launcher file")->required();
    list_cmd->add_flag("--json", json, "One JSON object with an array of entries");

    CLI::App *verify_cmd = app.add_subcommand(
        "verify", "Check a launcher file: trailer, header, frame, checksum, entries and end marker.");
    verify_cmd->add_option("FILE", file, "The launcher file")->required();

    CLI::App *extract_cmd = app.add_subcommand(
        "extract", "Unpack the entries of a launcher file into DIR (new or empty) without running anything.");
    extract_cmd->add_option("FILE", file, "The launcher file")->required();
    extract_cmd->add_option("DIR", directory, "Where to unpack")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 reports --help and --version as a ParseError with exit code 0, and app.exit prints
        // the text and returns that code. Every other parse error gives status 2, as UsageError
        // does in main.
        if (e.get_exit_code() == 0)
            return app.exit(e); // --help, --version
        std::fprintf(stderr, "torvel-pack: %s\nRun 'torvel-pack --help' for usage.\n", e.what());
        return 2;
    }

    // A subcommand pointer tests true when that subcommand was given on the command line.
    if (*create_cmd)
        pack::create_command(create);
    else if (*list_cmd)
        pack::list_command(file, json);
    else if (*verify_cmd)
        pack::verify_command(file);
    else if (*extract_cmd)
        pack::extract_command(file, directory);
    return 0;
}

// A Refused message may hold one problem per line. Each line gets its own "torvel-pack: " prefix,
// so "a\nb" prints two lines.
void print_error(const char *message)
{
    // One line per problem, each naming its file.
    const char *line = message;
    for (;;) {
        const char *end = std::strchr(line, '\n');
        int length = end ? static_cast<int>(end - line) : static_cast<int>(std::strlen(line));
        std::fprintf(stderr, "torvel-pack: %.*s\n", length, line);
        if (!end)
            break;
        line = end + 1;
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Order matters. UsageError is caught before std::exception so it yields 2, and bad_alloc is
    // caught before it so its text is fixed. Refused and any other std::exception give 1.
    try {
        return run(argc, argv);
    } catch (const pack::UsageError &e) {
        print_error(e.what());
        return 2;
    } catch (const std::bad_alloc &) {
        print_error("out of memory");
        return 1;
    } catch (const std::exception &e) {
        print_error(e.what());
        return 1;
    } catch (...) {
        print_error("unexpected failure");
        return 1;
    }
}
