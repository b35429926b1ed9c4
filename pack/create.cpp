/*
 * Builds a launcher file: the launcher stub is copied unchanged, then the attached-data header,
 * then the application tree's entry stream compressed as one zstd frame, then a trailer.
 * create_command runs the steps in that order, and every check that can refuse runs before the
 * output file exists. A producer thread reads the files and builds the entry stream in pieces; the
 * main thread takes them from a bounded queue and passes them to the Compressor, which writes
 * through OutputFile. The output lives under a temporary name until commit() renames it, and a
 * global path shared with the signal handler lets a fatal signal remove the unfinished file.
 */
#define ZSTD_STATIC_LINKING_ONLY
#include "pack/create.h"

#include "pack/failure.h"
#include "pack/text.h"
#include "pack/tree.h"
#include "payload/format.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits.h>
#include <memory>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <zstd.h>

namespace fs = std::filesystem;

namespace pack {

namespace {

// The default favours start-up: decoding speed hardly depends on the level,
// but the window is memory the launcher's decoder fills on every start, so
// it is kept small; the level is the one above which packing slows down a
// lot for little gain.
constexpr int DEFAULT_LEVEL = 9;
// A cap, not a fixed value: choose_preset takes the smaller of this and the window the level would
// pick for the stream size, so by default the window never exceeds 2^22 bytes (4 MiB).
constexpr int DEFAULT_WINDOW_LOG = 22;

// Shared by the output buffer, the stub copy and the compressor's output chunks.
constexpr std::size_t IO_BUFFER_SIZE = 1 << 20;

// ---- Removal of the temporary file on a fatal signal ----------------------

char temp_path_for_signal[PATH_MAX + 1];
// Nonzero only while temp_path_for_signal names a temporary file that exists and is not yet
// renamed; the handler reads it, so it is a volatile sig_atomic_t.
volatile sig_atomic_t temp_armed = 0;
const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Uses only unlink, signal and raise. Restoring the default action and raising again makes the
// process end by the same signal, so the parent sees the usual status.
extern "C" void remove_temp_and_die(int sig)
{
    if (temp_armed)
        unlink(temp_path_for_signal);
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_signal_cleanup()
{
    // A signal that was ignored at start keeps being ignored; any other signal in the list gets
    // the removing handler.
    for (int sig : cleanup_signals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue; // started with it ignored (nohup): leave it so
        struct sigaction action {};
        action.sa_handler = remove_temp_and_die;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
    // A file size limit makes write() fail with EFBIG instead of killing us
    // with the temporary file left behind; a closed standard error must not
    // kill us either.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
}

// The output, written under a temporary name beside its final name and
// renamed into place only when complete.  Destroyed before commit(), it
// removes the temporary file.
class OutputFile {
public:
    // The temporary file sits in the output's own directory, so the final rename stays within one
    // file system. For example, "out/app" gets "out/.app.XXXXXX", and a bare "app" gets
    // "./.app.XXXXXX". The length check keeps the name plus its terminator within
    // temp_path_for_signal.
    explicit OutputFile(const std::string &path) : path_(path)
    {
        fs::path p(path);
        std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
        temp_ = dir + "/." + p.filename().string() + ".XXXXXX";
        if (temp_.size() > PATH_MAX)
            throw Refused(in_quotes(path) + ": the path is too long");
        sigset_t all, old;
        sigfillset(&all);
        // No signal between creating the file and arming its removal.
        pthread_sigmask(SIG_BLOCK, &all, &old);
        fd_ = mkstemp(temp_.data());
        // errno is saved before pthread_sigmask runs, so the error reported is the one from
        // mkstemp.
        int error = errno;
        if (fd_ >= 0) {
            // The copy includes the terminating NUL; the length check above keeps it in bounds.
            std::memcpy(temp_path_for_signal, temp_.c_str(), temp_.size() + 1);
            temp_armed = 1;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (fd_ < 0)
            refuse_errno("cannot create a file in " + in_quotes(dir), error);
        buffer_.reset(new unsigned char[IO_BUFFER_SIZE]);
    }

    // Without a commit, the temporary file is removed and the handler disarmed, so a thrown
    // Refused leaves nothing behind.
    ~OutputFile()
    {
        if (fd_ >= 0)
            close(fd_);
        if (!committed_) {
            unlink(temp_.c_str());
            temp_armed = 0;
        }
    }

    // Data is only copied into the buffer, and a write happens each time it fills; a partly filled
    // buffer stays unwritten until commit().
    void write(const void *data, std::size_t size)
    {
        const unsigned char *p = static_cast<const unsigned char *>(data);
        while (size > 0) {
            std::size_t n = std::min(size, IO_BUFFER_SIZE - used_);
            std::memcpy(buffer_.get() + used_, p, n);
            used_ += n;
            p += n;
            size -= n;
            if (used_ == IO_BUFFER_SIZE)
                flush();
        }
    }

    // The steps must run in this order: flush the last buffer, mark the file executable, close,
    // rename. fd_ is cleared before close so the destructor never closes it a second time.
    // committed_ is set only after a successful rename, so any earlier failure still lets the
    // destructor unlink the temporary file.
    void commit()
    {
        flush();
        // No fsync: like any build output the file only has to be complete
        // when it appears under its name, which the rename ensures.
        if (fchmod(fd_, 0755) != 0)
            fail(errno);
        int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0)
            fail(errno);
        if (rename(temp_.c_str(), path_.c_str()) != 0)
            fail(errno);
        committed_ = true;
        temp_armed = 0;
    }

private:
    // Loops over partial writes and retries after EINTR; any other error is refused with the
    // output path.
    void flush()
    {
        const unsigned char *p = buffer_.get();
        while (used_ > 0) {
            ssize_t n = ::write(fd_, p, used_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                fail(errno);
            p += n;
            used_ -= static_cast<std::size_t>(n);
        }
    }
    [[noreturn]] void fail(int error) const { refuse_errno("cannot write " + in_quotes(path_), error); }

    std::string path_, temp_;
    int fd_ = -1;
    bool committed_ = false;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t used_ = 0;
};

// Owns one descriptor and closes it on destruction; a negative value means there is none, so a
// failed open can be wrapped before it is checked.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads up to size bytes; fewer only at the end of the file.
std::size_t read_some(int fd, unsigned char *buffer, std::size_t size, const std::string &what)
{
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            refuse_errno("cannot read " + what, errno);
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// ---- Progress on a terminal -------------------------------------------------

class Progress {
public:
    // Does nothing unless enabled, which create_command allows only when standard error is a
    // terminal and output is not quiet.
    explicit Progress(bool enabled) : enabled_(enabled) {}

    // in: bytes handed to the compressor, out: bytes written; the ratio is
    // that of the part already compressed, which lags behind with threads.
    void update(std::size_t files, std::size_t total_files, std::uint64_t in, std::uint64_t out,
                const ZSTD_frameProgression &compressed)
    {
        if (!enabled_)
            return;
        auto now = std::chrono::steady_clock::now();
        // Redraws at most every 100 ms, so feeding 1 MiB pieces does not flood the terminal.
        if (now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        // "\r\033[K" returns to the start of the line and erases it, so each update overwrites the
        // one before.
        std::fprintf(stderr, "\r\033[Kpacking: %zu/%zu files, %s in, %s out, ratio %s", files, total_files,
                     human_size(in).c_str(), human_size(out).c_str(),
                     ratio(compressed.consumed, compressed.produced).c_str());
        std::fflush(stderr);
        shown_ = true;
    }

    // Erases the line only if something was drawn, so a quiet or non-terminal run prints no
    // control codes.
    void clear()
    {
        if (shown_) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
        }
        shown_ = false;
    }

    ~Progress() { clear(); }

private:
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// ---- Compression ------------------------------------------------------------

struct Preset {
    int level;
    int window_log;
    bool long_distance;
    std::string description;
};

// Three cases. "smallest" takes the library's maximum level, MAX_WINDOW_LOG and long-distance
// matching. An explicit level keeps the window that level would choose for this stream size,
// capped at MAX_WINDOW_LOG. The default uses level 9 with the cap at 22. ZSTD_getCParams shrinks
// the window for small inputs, so a small tree can end up with a window below the cap.
Preset choose_preset(const CreateOptions &options, std::uint64_t stream_size)
{
    Preset preset;
    if (options.smallest) {
        preset = {ZSTD_maxCLevel(), MAX_WINDOW_LOG, true, "smallest preset, level " + std::to_string(ZSTD_maxCLevel())};
    } else if (options.level) {
        int level_window = static_cast<int>(ZSTD_getCParams(*options.level, stream_size, 0).windowLog);
        preset = {*options.level, std::min(level_window, MAX_WINDOW_LOG), false,
                  "level " + std::to_string(*options.level)};
    } else {
        int level_window = static_cast<int>(ZSTD_getCParams(DEFAULT_LEVEL, stream_size, 0).windowLog);
        preset = {DEFAULT_LEVEL, std::min(level_window, DEFAULT_WINDOW_LOG), false,
                  "default preset, level " + std::to_string(DEFAULT_LEVEL)};
    }
    return preset;
}

// The cores this process may run on, which in a container or under
// taskset can be fewer than the machine has.
int usable_cores()
{
    // Counts the CPUs in the affinity mask; if that fails, it uses the hardware count, and never
    // returns less than one.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

class Compressor {
public:
    // The content size flag and the pledged size let the frame header record the decompressed
    // size. The pledged size must equal the bytes fed, so the stream the producer builds has to be
    // exactly tree.stream_size() long.
    Compressor(const Preset &preset, const CreateOptions &options, std::uint64_t stream_size, OutputFile &out)
        : out_(out), output_(new unsigned char[IO_BUFFER_SIZE])
    {
        cctx_ = ZSTD_createCCtx();
        if (!cctx_)
            throw std::bad_alloc();
        set(ZSTD_c_compressionLevel, preset.level);
        set(ZSTD_c_windowLog, preset.window_log);
        set(ZSTD_c_checksumFlag, options.checksum ? 1 : 0);
        set(ZSTD_c_contentSizeFlag, 1);
        if (preset.long_distance)
            set(ZSTD_c_enableLongDistanceMatching, 1);
        // Always the multithreaded mode when the library has it, even with
        // one worker: its output does not depend on the number of workers,
        // so every machine packs a tree to the same bytes.
        ZSTD_bounds workers = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
        // An upper bound of zero means the library has no multithreading; nbWorkers then keeps its
        // default and compression runs in this thread.
        if (!ZSTD_isError(workers.error) && workers.upperBound > 0) {
            int wanted = options.threads > 0 ? options.threads : usable_cores();
            set(ZSTD_c_nbWorkers, std::clamp(wanted, 1, workers.upperBound));
        }
        check(ZSTD_CCtx_setPledgedSrcSize(cctx_, stream_size), "content size");
    }
    ~Compressor() { ZSTD_freeCCtx(cctx_); }

    void feed(const unsigned char *data, std::size_t size) { push(data, size, ZSTD_e_continue); }
    void end()
    {
        // The first call must not be ZSTD_e_end: that would compress in
        // one thread and give other bytes than the multithreaded mode.
        if (!started_)
            push(nullptr, 0, ZSTD_e_continue);
        push(nullptr, 0, ZSTD_e_end);
    }

    ZSTD_frameProgression progression() const { return ZSTD_getFrameProgression(cctx_); }
    std::uint64_t bytes_in() const { return in_; }
    std::uint64_t bytes_out() const { return out_bytes_; }

private:
    void set(ZSTD_cParameter parameter, int value) { check(ZSTD_CCtx_setParameter(cctx_, parameter, value), "setting"); }
    void check(std::size_t result, const char *what)
    {
        if (ZSTD_isError(result))
            throw Refused(std::string("compression failed (") + what + "): " + ZSTD_getErrorName(result));
    }

    // Each output chunk is written to the file as soon as it is produced. With continue, the loop
    // stops when all input is consumed; with end, it stops only when the library reports nothing
    // left to flush, which means the frame is complete.
    void push(const unsigned char *data, std::size_t size, ZSTD_EndDirective mode)
    {
        started_ = true;
        ZSTD_inBuffer in{data, size, 0};
        for (;;) {
            ZSTD_outBuffer out{output_.get(), IO_BUFFER_SIZE, 0};
            std::size_t left = ZSTD_compressStream2(cctx_, &out, &in, mode);
            check(left, "compressing");
            out_.write(output_.get(), out.pos);
            out_bytes_ += out.pos;
            if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size)
                break;
        }
        in_ += size;
    }

    OutputFile &out_;
    ZSTD_CCtx *cctx_ = nullptr;
    std::unique_ptr<unsigned char[]> output_;
    std::uint64_t in_ = 0, out_bytes_ = 0;
    bool started_ = false;
};

// The entry stream, made in pieces on a thread of its own so that reading
// the files overlaps with compressing and writing, and handed over through
// a short queue.  A failure on that thread comes out of next().
class StreamProducer {
public:
    // One 1 MiB block of the entry stream; entries_done lets the progress line count files in step
    // with the data handed over.
    struct Piece {
        std::unique_ptr<unsigned char[]> data;
        std::size_t size = 0;
        std::size_t entries_done = 0; // entries complete at the end of the piece
    };

    // current_ gets its buffer before the thread starts; spare_ is still empty, so it is a fresh
    // allocation.
    StreamProducer(const SourceTree &tree, int root_fd, const std::string &root)
        : tree_(tree), root_fd_(root_fd), root_(root)
    {
        current_.data = buffer();
        thread_ = std::thread([this] { run(); });
    }

    // Lets the consumer quit early, for example when compression throws. The producer, if it is
    // waiting in hand_over, wakes up, throws Stopping and ends run(), so join() returns.
    ~StreamProducer()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // The next piece, false after the last.  The buffer of the piece passed
    // in is used again.
    bool next(Piece &piece)
    {
        // The buffer of the piece already consumed goes back to spare_, so normally no more than
        // MAX_READY plus two buffers exist.
        std::unique_lock<std::mutex> lock(mutex_);
        if (piece.data)
            spare_.push_back(std::move(piece.data));
        changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
        // A stored error surfaces only after every piece queued before it has been consumed; an
        // empty queue with no error is the normal end.
        if (ready_.empty()) {
            if (error_)
                std::rethrow_exception(error_);
            return false;
        }
        piece = std::move(ready_.front());
        ready_.pop_front();
        // Wakes a producer that is waiting for room in the queue.
        changed_.notify_all();
        return true;
    }

    // For the entry writers, on the producer's thread.
    unsigned char *space(std::size_t &available)
    {
        // A full piece is handed over only when more space is asked for; the last, partly filled
        // piece is handed over by run().
        if (current_.size == PIECE_SIZE)
            hand_over();
        available = PIECE_SIZE - current_.size;
        return current_.data.get() + current_.size;
    }
    // n must not exceed the available count that space() returned.
    void commit(std::size_t n) { current_.size += n; }
    void add(const void *data, std::size_t size)
    {
        const unsigned char *p = static_cast<const unsigned char *>(data);
        while (size > 0) {
            std::size_t available;
            unsigned char *dst = space(available);
            std::size_t n = std::min(size, available);
            std::memcpy(dst, p, n);
            commit(n);
            p += n;
            size -= n;
        }
    }

private:
    static constexpr std::size_t PIECE_SIZE = 1 << 20;
    static constexpr std::size_t MAX_READY = 8;
    struct Stopping {};

    void run();

    // Touches spare_, which next() also uses, so after the thread starts it is only called with
    // mutex_ held, from hand_over.
    std::unique_ptr<unsigned char[]> buffer()
    {
        if (spare_.empty())
            return std::unique_ptr<unsigned char[]>(new unsigned char[PIECE_SIZE]);
        std::unique_ptr<unsigned char[]> b = std::move(spare_.back());
        spare_.pop_back();
        return b;
    }

    // Back-pressure: with eight pieces waiting, the producer blocks, so reading stays at most
    // about 8 MiB ahead of compression.
    void hand_over()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return ready_.size() < MAX_READY || stopping_; });
        if (stopping_)
            throw Stopping{};
        current_.entries_done = entries_done_;
        ready_.push_back(std::move(current_));
        current_ = Piece{buffer(), 0, 0};
        changed_.notify_all();
    }

    const SourceTree &tree_;
    int root_fd_;
    std::string root_;
    std::size_t entries_done_ = 0;
    Piece current_; // only the producer's thread touches it

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> ready_;
    std::vector<std::unique_ptr<unsigned char[]>> spare_;
    bool finished_ = false, stopping_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

// readlink does not terminate the string, so one byte is kept free for the NUL.
std::string default_launcher()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n < 0)
        refuse_errno("cannot find torvel-launcher beside torvel-pack: /proc/self/exe", errno);
    self[n] = '\0';
    return (fs::path(self).parent_path() / "torvel-launcher").string();
}

// A launcher file inside the application directory would be packed into
// the next one made from it.
void refuse_output_inside(const std::string &app_dir, const std::string &output)
{
    std::error_code error;
    fs::path app = fs::canonical(app_dir, error);
    fs::path parent = fs::weakly_canonical(fs::absolute(output).parent_path(), error);
    if (error)
        return;
    auto [a, p] = std::mismatch(app.begin(), app.end(), parent.begin(), parent.end());
    if (a == app.end())
        throw Refused(in_quotes(output) + " is inside the application directory " + in_quotes(app_dir) +
                      ": write it elsewhere");
}

// The first read must begin with the ELF magic, so an empty or foreign launcher is refused.
// Copying continues until a short read, which read_some gives only at the end, so a pipe works
// too.
void copy_stub(const std::string &path, int fd, OutputFile &out)
{
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[IO_BUFFER_SIZE]);
    std::uint64_t total = 0;
    for (;;) {
        std::size_t n = read_some(fd, buffer.get(), IO_BUFFER_SIZE, in_quotes(path));
        if (total == 0 && (n < 4 || std::memcmp(buffer.get(), "\x7f" "ELF", 4) != 0))
            throw Refused(in_quotes(path) + " is not the launcher: it is not an executable (ELF) file");
        out.write(buffer.get(), n);
        total += n;
        if (n < IO_BUFFER_SIZE)
            return;
    }
}

// The entry layout is the name, a zero separator and a flags byte. A symbolic link is followed by
// its target and a terminating NUL; a file is followed by its size as a little-endian field. The
// symlink flag wins over the executable flag.
void add_entry_header(StreamProducer &stream, const SourceEntry &entry)
{
    stream.add(entry.name.data(), entry.name.size());
    unsigned char flags = entry.symlink ? ENTRY_FLAG_SYMLINK : entry.executable ? ENTRY_FLAG_EXECUTABLE : 0;
    unsigned char separator_and_flags[2] = {0, flags};
    stream.add(separator_and_flags, 2);
    if (entry.symlink) {
        stream.add(entry.target.c_str(), entry.target.size() + 1);
    } else {
        unsigned char size[ENTRY_SIZE_FIELD_SIZE];
        write_u64_le(size, entry.size);
        stream.add(size, sizeof size);
    }
}

void add_content(StreamProducer &stream, int root_fd, const std::string &root, const SourceEntry &entry)
{
    std::string shown = in_quotes(root + "/" + entry.name);
    FileDescriptor fd(openat(root_fd, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        refuse_errno("cannot read " + shown, errno);
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        refuse_errno("cannot read " + shown, errno);
    auto changed = [&](const std::string &how) {
        throw Refused(shown + " changed while it was packed (" + how + "): pack the application when it is at rest");
    };
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != entry.size)
        changed("it was " + with_separators(entry.size) + " bytes");
    std::uint64_t left = entry.size;
    while (left > 0) {
        std::size_t available;
        unsigned char *dst = stream.space(available);
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, available));
        std::size_t n = read_some(fd.get(), dst, want, shown);
        // A short read here means the file ended before its scanned size.
        if (n < want)
            changed("it became shorter");
        stream.commit(n);
        left -= n;
    }
}

// After the last entry comes a single zero byte as the end marker, then a final hand_over of the
// partial piece. Stopping ends quietly; any other exception is kept for next(). finished_ is set
// on every path, so next() cannot wait forever.
void StreamProducer::run()
{
    try {
        for (const SourceEntry &entry : tree_.entries) {
            add_entry_header(*this, entry);
            if (!entry.symlink)
                add_content(*this, root_fd_, root_, entry);
            entries_done_++;
        }
        unsigned char end_marker = 0;
        add(&end_marker, 1);
        hand_over();
    } catch (const Stopping &) {
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    changed_.notify_all();
}

} // namespace

// All refusals that need no output, such as the scan, a directory as output, output inside the
// app, or an unreadable launcher, come before the signal handlers and the temporary file.
void create_command(const CreateOptions &options)
{
    auto started = std::chrono::steady_clock::now();
    std::string launcher = options.launcher.empty() ? default_launcher() : options.launcher;

    SourceTree tree = scan_tree(options.app_dir, options.main_name);
    for (const std::string &warning : tree.warnings)
        std::fprintf(stderr, "torvel-pack: warning: %s\n", warning.c_str());

    std::error_code error;
    if (fs::is_directory(options.output, error))
        throw Refused(in_quotes(options.output) + " is a directory: give the path of the file to write");
    refuse_output_inside(options.app_dir, options.output);

    FileDescriptor root_fd(open(options.app_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.get() < 0)
        refuse_errno(in_quotes(options.app_dir), errno);
    // A pipe is fine as the launcher (as in --launcher <(...)); a
    // directory or device is not.
    FileDescriptor stub_fd(open(launcher.c_str(), O_RDONLY | O_CLOEXEC));
    if (stub_fd.get() < 0)
        refuse_errno("cannot read the launcher " + in_quotes(launcher), errno);
    struct stat st;
    if (fstat(stub_fd.get(), &st) != 0)
        refuse_errno("cannot read the launcher " + in_quotes(launcher), errno);
    // A pipe is accepted because copy_stub reads only sequentially and needs no size.
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
        throw Refused(in_quotes(launcher) + " is not the launcher: it is not a file");

    install_signal_cleanup();
    // Needed before compressing starts, for the preset and for the pledged content size.
    std::uint64_t stream_size = tree.stream_size();
    Preset preset = choose_preset(options, stream_size);
    OutputFile out(options.output);
    copy_stub(launcher, stub_fd.get(), out);
    out.write(ATTACHED_DATA_HEADER, ATTACHED_DATA_HEADER_SIZE);

    Progress progress(!options.quiet && isatty(STDERR_FILENO));
    std::uint64_t frame_size;
    {
        // Declared before the producer, so on a throw the producer is stopped and joined first.
        // The scope ends before the trailer, and OutputFile, destroyed afterwards, removes the
        // temporary file if anything failed.
        Compressor compressor(preset, options, stream_size, out);
        StreamProducer stream(tree, root_fd.get(), options.app_dir);
        StreamProducer::Piece piece;
        while (stream.next(piece)) {
            compressor.feed(piece.data.get(), piece.size);
            progress.update(piece.entries_done, tree.entries.size(), compressor.bytes_in(), compressor.bytes_out(),
                            compressor.progression());
        }
        compressor.end();
        frame_size = compressor.bytes_out();
    }
    unsigned char trailer[ATTACHED_DATA_TRAILER_SIZE];
    // The trailer holds the byte count of the header plus the frame, which lets a reader count
    // back from the trailer to where the attached data begins.
    write_u64_le(trailer, ATTACHED_DATA_HEADER_SIZE + frame_size);
    out.write(trailer, sizeof trailer);
    out.commit();
    progress.clear();

    if (!options.quiet) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "torvel-pack: wrote %s: %zu entries, %s compressed to %s (ratio %s, %s), %.1f s\n",
                     in_quotes(options.output).c_str(), tree.entries.size(), human_size(stream_size).c_str(),
                     human_size(frame_size).c_str(), ratio(stream_size, frame_size).c_str(),
                     preset.description.c_str(), seconds);
    }
}

} // namespace pack
