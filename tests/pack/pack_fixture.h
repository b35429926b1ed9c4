// Fixture of the torvel-pack tests: an application directory to fill, a
// directory for the files written, and torvel-pack run as a program.
#pragma once

#include "tests/e2e/e2e_fixture.h"

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

class PackTest : public LauncherTest {
protected:
    static std::string pack_path() { return TORVEL_PACK_PATH; }

    ProcessResult pack(const std::vector<std::string> &args)
    {
        ProcessOptions options;
        options.program = pack_path();
        options.args = args;
        return run_process(options);
    }

    // Creates a file or link below root (the application directory unless
    // told otherwise), parents included.
    void put_file(const std::string &name, const std::string &content, unsigned mode = 0644,
                  const std::string &root = "")
    {
        fs::path path = fs::path(root.empty() ? app_.path() : root) / name;
        fs::create_directories(path.parent_path());
        write_file(path.string(), content, mode);
    }
    void put_link(const std::string &name, const std::string &target, const std::string &root = "")
    {
        fs::path path = fs::path(root.empty() ? app_.path() : root) / name;
        fs::create_directories(path.parent_path());
        fs::create_symlink(target, path);
    }
    // The test child as an application's main executable.
    void put_child(const std::string &name = "child", const std::string &root = "")
    {
        put_file(name, child_program(), 0755, root);
    }

    std::string out(const std::string &name = "app") const { return out_ / name; }

    // Packs the application directory into out(); expects success.
    std::string create(const std::vector<std::string> &extra = {}, const std::string &name = "app",
                       const std::string &root = "")
    {
        std::vector<std::string> args{"create", root.empty() ? app_.path() : root, "-o", out(name)};
        args.insert(args.end(), extra.begin(), extra.end());
        ProcessResult r = pack(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return out(name);
    }

    ScratchDir app_{"torvel-app"};
    ScratchDir out_{"torvel-out"}; // only what torvel-pack writes
};

} // namespace testing_support
