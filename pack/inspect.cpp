/*
 * Implements list, verify and extract on top of ArchiveReader, which yields entries in stream
 * order through next(), passes file content through read_content() and reports leftover bytes from
 * finish(). verify and extract share check_entries, which runs every entry through an EntryChecker
 * and totals files, links and content bytes. extract opens the file twice: once for a full
 * verify_file pass, and again with a fresh reader that writes each entry. The writing pass goes
 * through descriptors opened relative to the target directory, without following symbolic links.
 * Failures are thrown as Refused and are not caught in this file.
 */
#include "pack/inspect.h"

#include "pack/archive_reader.h"
#include "pack/entry_check.h"
#include "pack/failure.h"
#include "pack/text.h"
#include "payload/format.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace pack {

namespace {

// Reads every entry up to the end marker before finish() is called. The two leftover byte counts
// it returns become warnings, not failures.
void check_entries(ArchiveReader &reader, VerifyResult &result)
{
    EntryChecker checker;
    ArchiveEntry entry;
    while (reader.next(entry)) {
        checker.check(reader, entry, result.warnings);
        // Links are counted apart and add nothing to content; only files contribute their size.
        if (entry.symlink()) {
            result.links++;
        } else {
            result.files++;
            result.content += entry.size;
        }
    }
    checker.check_end(reader);
    ArchiveTail tail = reader.finish();
    if (tail.stream_bytes > 0)
        result.warnings.push_back(with_separators(tail.stream_bytes) +
                                  " bytes follow the end marker in the entry stream; the launcher ignores them");
    if (tail.file_bytes > 0)
        result.warnings.push_back(with_separators(tail.file_bytes) +
                                  " bytes between the end of the frame and the trailer; the launcher ignores them");
}

void print_warnings(const std::string &file, const std::vector<std::string> &warnings)
{
    for (const std::string &warning : warnings)
        std::fprintf(stderr, "torvel-pack: warning: %s: %s\n", file.c_str(), warning.c_str());
}

// A window of 8,388,608 bytes shows as "8.00 MiB (8,388,608 bytes)". With a skippable frame first,
// only that fact is shown.
std::string window_text(const FrameInfo &frame)
{
    if (frame.skippable_first)
        return "behind a skippable frame";
    return human_size(frame.window_size) + " (" + with_separators(frame.window_size) + " bytes)";
}

// A count of exactly 1 takes the singular ("1 file"); 0 and every other count take the plural, as
// in "1,234 files".
std::string plural(std::size_t n, const char *one, const char *many)
{
    return with_separators(n) + " " + (n == 1 ? one : many);
}

} // namespace

VerifyResult verify_file(const std::string &file)
{
    ArchiveReader reader(file);
    VerifyResult result;
    check_entries(reader, result);
    return result;
}

// The whole listing is built in one string and written with a single fwrite, so nothing reaches
// stdout until the last entry has been read.
void list_command(const std::string &file, bool json)
{
    ArchiveReader reader(file);
    std::string out;
    ArchiveEntry entry;
    // first records whether an entry has been written yet. It picks the separator before each JSON
    // object and decides whether the closing bracket needs a newline, so an empty archive ends
    // with "[]}".
    bool first = true;
    if (json)
        out += "{\"file\": " + json_string(file) + ", \"entries\": [";
    while (reader.next(entry)) {
        if (json) {
            bool lossy;
            out += first ? "\n  " : ",\n  ";
            // When a name is not valid UTF-8, json_string puts U+FFFD in place of the bad bytes
            // and sets lossy. The exact bytes are then added as name_hex, and a link target gets
            // target_hex the same way.
            out += "{\"name\": " + json_string(entry.name, &lossy);
            if (lossy)
                out += ", \"name_hex\": \"" + hex(entry.name) + "\"";
            out += ", \"flags\": " + std::to_string(entry.flags);
            if (entry.symlink()) {
                out += ", \"type\": \"symlink\", \"target\": " + json_string(entry.target, &lossy);
                if (lossy)
                    out += ", \"target_hex\": \"" + hex(entry.target) + "\"";
            } else {
                out += ", \"type\": \"file\", \"executable\": ";
                out += entry.executable() ? "true" : "false";
                out += ", \"size\": " + std::to_string(entry.size);
            }
            out += "}";
        } else {
            // Each text line is a type letter, then the size right-aligned in 15 columns, then the
            // escaped name. The letter is "l" for a link, "x" for an executable file and "-"
            // otherwise. A link shows "-" for its size and gets " -> target" after the name. The
            // name is appended outside the 64-byte buffer, so its length is not bounded by it.
            char line[64];
            if (entry.symlink())
                std::snprintf(line, sizeof line, "l %15s  ", "-");
            else
                std::snprintf(line, sizeof line, "%c %15llu  ", entry.executable() ? 'x' : '-',
                              static_cast<unsigned long long>(entry.size));
            out += line + printable(entry.name);
            if (entry.symlink())
                out += " -> " + printable(entry.target);
            out += "\n";
        }
        first = false;
    }
    if (json)
        out += first ? "]}\n" : "\n]}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
}

void verify_command(const std::string &file)
{
    ArchiveReader reader(file);
    VerifyResult totals;
    check_entries(reader, totals);
    print_warnings(file, totals.warnings);
    const FrameInfo &frame = reader.frame();
    // Read after check_entries has consumed the whole stream and called finish(), and printed as
    // the entry stream's size. A 1,000,000-byte stream compressed to 250,000 bytes shows ratio
    // "4.00".
    std::uint64_t stream = reader.stream_position();
    // "sound" is printed only after check_entries has returned.
    std::printf("%s: sound\n", file.c_str());
    std::printf("  entries:    %s (%s, %s)\n", with_separators(totals.files + totals.links).c_str(),
                plural(totals.files, "file", "files").c_str(), plural(totals.links, "link", "links").c_str());
    std::printf("  content:    %s bytes (%s) in an entry stream of %s bytes\n",
                with_separators(totals.content).c_str(), human_size(totals.content).c_str(),
                with_separators(stream).c_str());
    std::printf("  compressed: %s bytes (%s), ratio %s\n", with_separators(reader.compressed_size()).c_str(),
                human_size(reader.compressed_size()).c_str(), ratio(stream, reader.compressed_size()).c_str());
    std::printf("  window:     %s\n", window_text(frame).c_str());
    std::printf("  checksum:   %s\n", frame.checksum ? "present and correct" : "none (not checked)");
    std::printf("  launcher:   %s bytes before the attached data\n", with_separators(reader.stub_size()).c_str());
}

namespace {

// An open descriptor, closed on destruction.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Descriptor(Descriptor &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        // Swapping hands the previously held descriptor to the moved-from object, which closes it
        // on destruction. In open_parent that object is the temporary Descriptor(fd), so each step
        // closes the directory it leaves.
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens (making it if missing) each directory on the way to the entry,
// never following a symbolic link, and returns the last one.
Descriptor open_parent(const Descriptor &top, const std::vector<std::string> &components, const std::string &shown)
{
    // dup gives the walk its own copy, so reassigning dir at each step never closes the caller's
    // top descriptor.
    Descriptor dir(dup(top.get()));
    for (std::size_t i = 0; i + 1 < components.size(); i++) {
        const char *name = components[i].c_str();
        // O_NOFOLLOW with O_DIRECTORY makes openat fail with ELOOP on a link or ENOTDIR on a
        // non-directory, instead of entering it.
        int fd = openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            // EEXIST is accepted here. The openat that follows still refuses the name if it is now
            // a link or a file.
            if (mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST)
                refuse_errno("cannot make the directory for " + shown, errno);
            fd = openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0 && (errno == ELOOP || errno == ENOTDIR))
            throw Refused(shown + " would be written through a symbolic link or into a file: refused");
        if (fd < 0)
            refuse_errno("cannot open the directory for " + shown, errno);
        dir = Descriptor(fd);
    }
    return dir;
}

// write may take fewer bytes than asked, so the loop advances by what was written until nothing is
// left. An interrupted call (EINTR) is retried.
void write_all(int fd, const unsigned char *p, std::size_t n, const std::string &shown)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            refuse_errno("cannot write " + shown, errno);
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void extract_entry(ArchiveReader &reader, const ArchiveEntry &entry, const Descriptor &top, const std::string &directory)
{
    std::string shown = in_quotes(directory + "/" + entry.name);
    std::vector<std::string> components = name_components(entry.name);
    Descriptor parent = open_parent(top, components, shown);
    const char *leaf = components.back().c_str();
    if (entry.symlink()) {
        // unlinkat with flag 0 removes a file or link left by an earlier entry of the same name,
        // since symlinkat fails when the name exists. ENOENT only means there was no earlier
        // entry.
        if (unlinkat(parent.get(), leaf, 0) != 0 && errno != ENOENT)
            refuse_errno("cannot replace " + shown, errno);
        if (symlinkat(entry.target.c_str(), parent.get(), leaf) != 0)
            refuse_errno("cannot make the symbolic link " + shown, errno);
        return;
    }
    // A link left by an earlier entry of the same name is replaced, never
    // written through.
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(parent.get(), leaf, flags, 0666);
    // O_NOFOLLOW makes the open fail with ELOOP on an existing link. The link is then removed and
    // the open retried, so content goes into a new file.
    if (fd < 0 && errno == ELOOP && unlinkat(parent.get(), leaf, 0) == 0)
        fd = openat(parent.get(), leaf, flags, 0666);
    if (fd < 0)
        refuse_errno("cannot write " + shown, errno);
    Descriptor file(fd);
    // Content arrives in chunks through the callback and is written straight to fd. file keeps the
    // descriptor open until the function returns.
    reader.read_content([&](const unsigned char *p, std::size_t n) { write_all(fd, p, n, shown); });
    if (entry.executable()) {
        // Execute permission wherever there is read permission.
        struct stat st;
        // (mode & 0444) >> 2 moves each read bit onto the execute bit of the same class. So 0644
        // becomes 0644 | 0111 = 0755, and 0640 becomes 0750.
        if (fstat(fd, &st) != 0 || fchmod(fd, (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2)) != 0)
            refuse_errno("cannot make " + shown + " executable", errno);
    }
}

} // namespace

void extract_command(const std::string &file, const std::string &directory)
{
    // Everything is checked before anything is written, so a damaged or
    // hostile file leaves nothing behind.
    VerifyResult totals = verify_file(file);
    print_warnings(file, totals.warnings);

    std::error_code error;
    // An existing path must be an empty directory; a missing one is made along with its parents.
    // The error_code overloads report failure through error instead of throwing.
    if (fs::exists(fs::status(directory, error))) {
        if (!fs::is_directory(fs::status(directory, error)))
            throw Refused(in_quotes(directory) + " exists and is not a directory");
        if (!fs::is_empty(directory, error))
            throw Refused(in_quotes(directory) + " is not empty: extract into a new or empty directory");
    } else if (!fs::create_directories(directory, error) && error) {
        refuse_errno("cannot make " + in_quotes(directory), error.value());
    }
    // The directory is opened once, and every entry is then placed relative to this descriptor.
    Descriptor top(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0)
        refuse_errno("cannot open " + in_quotes(directory), errno);

    // A fresh reader re-reads the file from its start for the writing pass.
    ArchiveReader reader(file);
    ArchiveEntry entry;
    while (reader.next(entry))
        extract_entry(reader, entry, top, directory);
    std::printf("%s: extracted %s (%s, %s, %s) into %s\n", file.c_str(),
                plural(totals.files + totals.links, "entry", "entries").c_str(),
                plural(totals.files, "file", "files").c_str(), plural(totals.links, "link", "links").c_str(),
                human_size(totals.content).c_str(), directory.c_str());
}

} // namespace pack
