/*
 * Scans an application directory into the entry list that create packs. Walker recurses through
 * the tree by directory descriptors without following symbolic links. It turns regular files and
 * links into SourceEntry values and records every unpackable item as a problem, rather than
 * stopping at the first. scan_tree then refuses the tree if any problem was found, adds warnings
 * for empty directories and sorts all entries by name bytes. Finally it moves the program to start
 * to the front, where the entry checks expect it.
 */
#include "pack/tree.h"

#include "pack/entry_check.h"
#include "pack/failure.h"
#include "pack/text.h"
#include "payload/format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pack {

namespace {

// Problems are collected over the whole walk, so one run names them all;
// past this many the rest are only counted.
constexpr std::size_t MAX_PROBLEMS_SHOWN = 20;

// Describes an item that is neither a directory, a regular file nor a link, for its problem
// message.
const char *special_kind(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a named pipe (fifo)";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    return "of an unknown file type";
}

// True when a link stored at name with this target resolves outside the
// application directory (judged on the names alone).
bool leaves_tree(const std::string &name, const std::string &target)
{
    // Resolves the target against the link's own directory by names only, where ".." pops a
    // component. For link "bin/run" to "../../x", where starts as {"bin"}. The first ".." empties
    // it and the second finds it empty, so the result is true. "../lib/x" stays inside.
    if (!target.empty() && target.front() == '/')
        return true;
    // pop_back drops the link's own name, leaving the directory that holds it.
    std::vector<std::string> where = name_components(name);
    where.pop_back();
    for (const std::string &component : name_components(target)) {
        if (component != "..")
            where.push_back(component);
        else if (where.empty())
            return true;
        else
            where.pop_back();
    }
    return false;
}

class Walker {
public:
    explicit Walker(std::string root) : root_(std::move(root)) {}

    void walk(int dir_fd, const std::string &prefix, SourceTree &tree);
    void add_empty_directory_warnings(SourceTree &tree) const
    {
        for (const std::string &name : empty_directories_)
            tree.warnings.push_back(shown(name) +
                                    " is an empty directory: it is left out, since the launcher only makes "
                                    "directories that hold files or links");
    }

    // problems keeps at most MAX_PROBLEMS_SHOWN messages while problem_count counts them all, so
    // scan_tree can add "... and N more".
    std::vector<std::string> problems; // the first MAX_PROBLEMS_SHOWN
    std::size_t problem_count = 0;

private:
    void problem(const std::string &name, const std::string &cause);
    std::string shown(const std::string &name) const
    {
        // Names are shown below the root as given. An empty name stands for the root itself.
        return in_quotes(name.empty() ? root_ : root_ + "/" + name);
    }

    std::string root_;
    // Empty directories, only the topmost of a nest of them.
    std::vector<std::string> empty_directories_;
};

void Walker::problem(const std::string &name, const std::string &cause)
{
    // The post-increment compares the count before this problem, so problems 1 to 20 are kept and
    // the rest are only counted.
    if (problem_count++ < MAX_PROBLEMS_SHOWN)
        problems.push_back(shown(name) + " " + cause);
}

void Walker::walk(int dir_fd, const std::string &prefix, SourceTree &tree)
{
    // On success closedir later closes dir_fd along with the stream. On failure the descriptor is
    // closed here.
    DIR *dir = fdopendir(dir_fd);
    if (!dir) {
        problem(prefix, std::string("cannot be read: ") + std::strerror(errno));
        close(dir_fd);
        return;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on error, so errno is cleared before each call to
    // tell the two apart.
    errno = 0;
    while (dirent *e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
        errno = 0;
    }
    if (errno != 0) {
        problem(prefix, std::string("cannot be read: ") + std::strerror(errno));
        closedir(dir);
        return;
    }
    // Sorting makes the walk order, and with it the order of problems and warnings, independent of
    // how the directory lists its names.
    std::sort(names.begin(), names.end());

    // The counts taken before the loop let the walk see afterwards whether this directory added
    // any entry.
    std::size_t entries_before = tree.entries.size();
    std::size_t empty_before = empty_directories_.size();
    for (const std::string &leaf : names) {
        std::string name = prefix.empty() ? leaf : prefix + "/" + leaf;
        struct stat st;
        // AT_SYMLINK_NOFOLLOW examines a link as a link, not as what it points to.
        if (fstatat(dirfd(dir), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            problem(name, std::string("cannot be examined: ") + std::strerror(errno));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // Every name below would be too long: say so once, for the
            // directory, rather than descend without end.
            if (name.size() + 2 > ENTRY_NAME_MAX) {
                problem(name, "is a directory whose names are longer than the " + std::to_string(ENTRY_NAME_MAX) +
                                  " bytes the launcher takes for a name");
                continue;
            }
            // If the name has become a link since fstatat, O_NOFOLLOW makes the open fail instead
            // of entering it. The recursive walk owns sub and closes it.
            int sub = openat(dirfd(dir), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                problem(name, std::string("cannot be read: ") + std::strerror(errno));
                continue;
            }
            walk(sub, name, tree);
            continue;
        }
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            problem(name, std::string("is ") + special_kind(st.st_mode) +
                              ": only files and symbolic links can be packed");
            continue;
        }
        if (name.size() > ENTRY_NAME_MAX) {
            problem(name, "has a name of " + std::to_string(name.size()) + " bytes; the launcher takes at most " +
                              std::to_string(ENTRY_NAME_MAX));
            continue;
        }
        SourceEntry entry;
        entry.name = name;
        if (S_ISREG(st.st_mode)) {
            // Only the owner's execute bit decides whether the file is marked executable.
            entry.executable = st.st_mode & S_IXUSR;
            entry.size = static_cast<std::uint64_t>(st.st_size);
        } else {
            entry.symlink = true;
            char target[PATH_BUFFER_SIZE];
            // readlinkat adds no terminator, so the target is copied by the returned length n.
            ssize_t n = readlinkat(dirfd(dir), leaf.c_str(), target, sizeof target);
            if (n < 0) {
                problem(name, std::string("cannot be read: ") + std::strerror(errno));
                continue;
            }
            if (static_cast<std::size_t>(n) > ENTRY_NAME_MAX) {
                problem(name, "is a symbolic link whose target has " + std::to_string(n) +
                                  " bytes; the launcher takes at most " + std::to_string(ENTRY_NAME_MAX));
                continue;
            }
            entry.target.assign(target, static_cast<std::size_t>(n));
            // A link leading outside the tree is still packed as it is; only a warning is added.
            if (leaves_tree(name, entry.target))
                tree.warnings.push_back(shown(name) + " is a symbolic link to " + in_quotes(entry.target) +
                                        ", outside the application: it is stored as it is");
        }
        tree.entries.push_back(std::move(entry));
    }
    closedir(dir);

    // If this directory added no entry, records left by its subdirectories are dropped and it is
    // recorded itself, so only the topmost of an empty nest remains. The root, with an empty
    // prefix, is never recorded.
    if (!prefix.empty() && tree.entries.size() == entries_before) {
        empty_directories_.resize(empty_before);
        empty_directories_.push_back(prefix);
    }
}

// Applies the same rules as archive names, then rewrites the name in the form entries use, so
// "./bin//app" becomes "bin/app".
std::string normalised_main(const std::string &main_name)
{
    if (std::optional<std::string> problem = unsafe_name(main_name))
        throw UsageError("--main " + in_quotes(main_name) + " " + *problem +
                         "; give a path relative to the application directory");
    std::string name;
    for (const std::string &component : name_components(main_name))
        name += (name.empty() ? "" : "/") + component;
    return name;
}

void put_main_first(const std::string &root, const std::string &main_name, SourceTree &tree)
{
    auto &entries = tree.entries;
    auto main = entries.end();
    // Without --main, there must be exactly one top-level file that is executable and not a link.
    // When there are several, all of them are named.
    if (main_name.empty()) {
        std::vector<std::string> candidates;
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->name.find('/') == std::string::npos && !it->symlink && it->executable) {
                candidates.push_back(in_quotes(it->name));
                main = it;
            }
        if (candidates.empty())
            throw Refused(in_quotes(root) +
                          " has no executable file at its top level: name the program to start with --main");
        if (candidates.size() > 1) {
            std::string list;
            for (const std::string &c : candidates)
                list += (list.empty() ? "" : ", ") + c;
            throw Refused(in_quotes(root) + " has " + std::to_string(candidates.size()) +
                          " executable files at its top level (" + list +
                          "): name the program to start with --main");
        }
    } else {
        std::string name = normalised_main(main_name);
        main = std::find_if(entries.begin(), entries.end(), [&](const SourceEntry &e) { return e.name == name; });
        std::string shown = "--main " + in_quotes(main_name);
        if (main == entries.end())
            throw Refused(shown + ": there is no file " + in_quotes(name) + " in " + in_quotes(root));
        if (main->symlink)
            throw Refused(shown + " is a symbolic link (to " + in_quotes(main->target) +
                          "): name the file it leads to");
        if (!main->executable)
            throw Refused(shown + " is not executable (its owner has no execute permission)");
    }
    // rotate moves the main entry to the front and shifts the entries before it back by one,
    // keeping everything else in sorted order.
    std::rotate(entries.begin(), main, main + 1);
}

} // namespace

std::uint64_t SourceTree::stream_size() const
{
    // Each entry takes its name plus 2 bytes. A link then adds its target plus 1 byte, and a file
    // adds the size field plus its content. For example, a link "lib" to "x" takes 3 + 2 + 1 + 1 =
    // 7 bytes.
    std::uint64_t size = 1; // end marker
    for (const SourceEntry &e : entries)
        size += e.name.size() + 2 + (e.symlink ? e.target.size() + 1 : ENTRY_SIZE_FIELD_SIZE + e.size);
    return size;
}

std::uint64_t SourceTree::content_size() const
{
    std::uint64_t size = 0;
    for (const SourceEntry &e : entries)
        size += e.size;
    return size;
}

SourceTree scan_tree(const std::string &root, const std::string &main_name)
{
    // The result is discarded here; put_main_first normalises the name again.
    if (!main_name.empty())
        normalised_main(main_name); // a malformed --main is a usage error before any work

    // The root is opened without O_NOFOLLOW, so a root given as a link to a directory is followed.
    // Nothing below it is followed.
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        refuse_errno(in_quotes(root), errno);
    SourceTree tree;
    Walker walker(root);
    walker.walk(fd, "", tree);
    // Any problem refuses the whole scan. The kept messages are joined one per line, which main
    // prints as separate lines.
    if (walker.problem_count > 0) {
        std::string message;
        for (const std::string &p : walker.problems)
            message += (message.empty() ? "" : "\n") + p;
        if (walker.problem_count > walker.problems.size())
            message += "\n... and " + std::to_string(walker.problem_count - walker.problems.size()) +
                       " more that cannot be packed";
        throw Refused(message);
    }
    walker.add_empty_directory_warnings(tree);
    // Names were sorted per directory; sort the whole list by bytes, which
    // orders "a.txt" before "a/b" regardless of the directory walk.
    std::sort(tree.entries.begin(), tree.entries.end(),
              [](const SourceEntry &a, const SourceEntry &b) { return a.name < b.name; });
    // Runs after the sort, so the main entry comes first and the rest stay in byte order.
    put_main_first(root, main_name, tree);
    return tree;
}

} // namespace pack
