/*
 * Checks archive entries one at a time, beyond what the format guarantees. name_components splits
 * a name on "/" and drops empty and "." parts, and unsafe_name rejects names that cannot land
 * below the unpack directory. EntryChecker::check applies both and keeps a map from each path to
 * what the entries so far made of it. check must therefore see every entry in stream order, with
 * check_end called once after the last. Hard problems go through reader.fail(), and harmless
 * oddities are appended to the caller's warnings.
 */
#include "pack/entry_check.h"

#include "pack/text.h"
#include "payload/format.h"

#include <cstdio>

namespace pack {

std::vector<std::string> name_components(std::string_view name)
{
    std::vector<std::string> components;
    std::size_t start = 0;
    // The loop also runs with start equal to name.size(), so a trailing "/" yields an empty last
    // piece that is dropped. For example, "a//./b/" gives {"a", "b"}.
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        if (slash == std::string_view::npos)
            slash = name.size();
        std::string_view component = name.substr(start, slash - start);
        if (!component.empty() && component != ".")
            components.emplace_back(component);
        start = slash + 1;
    }
    return components;
}

std::optional<std::string> unsafe_name(std::string_view name)
{
    // Absolute names and ".." are tested before the empty case, so "/" is reported as absolute and
    // "../" as leaving the directory.
    if (!name.empty() && name.front() == '/')
        return "is an absolute name";
    std::vector<std::string> components = name_components(name);
    for (const std::string &component : components)
        if (component == "..")
            return "has a \"..\" component, which leads out of the unpack directory";
    if (components.empty())
        return "names the unpack directory itself";
    // Tested only after the component checks, so "a/" lands here while "./", which has no
    // components, is reported as the directory itself.
    if (name.back() == '/')
        return "ends with \"/\"";
    return std::nullopt;
}

void EntryChecker::check(const ArchiveReader &reader, const ArchiveEntry &entry, std::vector<std::string> &warnings)
{
    std::string where = "entry " + in_quotes(entry.name) + " at stream offset " + with_separators(entry.offset);
    // first_ is cleared on the first call. Only the very first entry must carry the executable
    // flag, and check_end can tell whether any entry came.
    bool first = first_;
    first_ = false;

    if (std::optional<std::string> problem = unsafe_name(entry.name))
        reader.fail(where + " " + *problem);
    if (first && !entry.symlink() && !(entry.flags & ENTRY_FLAG_EXECUTABLE))
        reader.fail(where + " is the program the launcher starts, but it is not marked executable");
    if (entry.symlink() && entry.target.empty())
        reader.fail(where + " is a symbolic link with an empty target");
    if (entry.flags & ~(ENTRY_FLAG_EXECUTABLE | ENTRY_FLAG_SYMLINK)) {
        char bits[8];
        std::snprintf(bits, sizeof bits, "0x%02x", entry.flags);
        warnings.push_back(where + " has flags " + bits + ": bits the launcher ignores are set");
    }

    std::vector<std::string> components = name_components(entry.name);
    std::string path;
    // Every component but the last is a parent directory. An entry "lib" stored as a link,
    // followed by "lib/x", fails here, because writing "lib/x" would go through the link.
    for (std::size_t i = 0; i + 1 < components.size(); i++) {
        path += (i ? "/" : "") + components[i];
        auto [it, inserted] = paths_.try_emplace(path, Kind::directory);
        if (it->second == Kind::symlink)
            reader.fail(where + " lies below " + in_quotes(path) +
                        ", a symbolic link made by an earlier entry: it would be written through the link, "
                        "possibly outside the unpack directory");
        if (it->second == Kind::file)
            reader.fail(where + " lies below " + in_quotes(path) + ", a file made by an earlier entry");
    }
    // The key is rebuilt from the components, so "a/./b" and "a//b" meet the same record as "a/b".
    path += (components.size() > 1 ? "/" : "") + components.back();
    Kind kind = entry.symlink() ? Kind::symlink : Kind::file;
    // A new path is recorded. An earlier directory at the same path fails. An earlier file or link
    // is replaced with a warning and takes the new kind.
    auto [it, inserted] = paths_.try_emplace(path, kind);
    if (inserted)
        return;
    if (it->second == Kind::directory)
        reader.fail(where + " names " + in_quotes(path) + ", a directory made for earlier entries");
    warnings.push_back(where + " replaces an earlier entry of the same path " + in_quotes(path));
    it->second = kind;
}

void EntryChecker::check_end(const ArchiveReader &reader) const
{
    if (first_)
        reader.fail("the archive holds no entries: the launcher would have no program to start");
}

} // namespace pack
