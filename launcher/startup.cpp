/*
 * Runs the launcher's start-up. It expands the target directory spec, maps its own file read-only
 * and finds the attached data from the length stored in the trailer at the file's end. It then
 * opens a stream over the bytes between the header and the trailer, unpacks them and hands over to
 * run_child. executable_mapping holds the mapping and its descriptor from map_own_executable until
 * release_own_executable, which runs before the child is forked. remove_target_on_exit is set only
 * just before unpacking.
 */
#include "launcher/startup.h"

#include "fsutil/path_spec.h"
#include "fsutil/self_exe.h"
#include "launcher/child.h"
#include "launcher/cleanup.h"
#include "launcher/errors.h"
#include "payload/stream_reader.h"
#include "payload/unpack.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

char target_directory[PATH_BUFFER_SIZE];
executable_mapping_record executable_mapping;
volatile sig_atomic_t remove_target_on_exit;

static void record_mapping_failure(const char *call, int error_code)
{
    executable_mapping.failed = true;
    executable_mapping.error_code = error_code;
    executable_mapping.failed_call = call;
}

void map_own_executable()
{
    // self_exe_link must already be filled; launcher_main reads it before calling this.
    int fd = open(self_exe_link, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        record_mapping_failure("open", errno);
        return;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    // A negative size or a failed rewind is recorded as a failure of lseek, with its errno.
    if (size < 0 || lseek(fd, 0, SEEK_SET) < 0) {
        record_mapping_failure("lseek", errno);
        close(fd);
        return;
    }
    void *data = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
        record_mapping_failure("mmap", errno);
        close(fd);
        return;
    }
    executable_mapping.data = static_cast<const unsigned char *>(data);
    executable_mapping.fd = fd;
    executable_mapping.size = size;
}

const unsigned char *locate_attached_data_header()
{
    const std::int64_t size = executable_mapping.size;
    // A file too short to hold both a header and a trailer has no attached data.
    if (size < static_cast<std::int64_t>(ATTACHED_DATA_HEADER_SIZE + ATTACHED_DATA_TRAILER_SIZE))
        return nullptr;
    const unsigned char *trailer = executable_mapping.data + size - ATTACHED_DATA_TRAILER_SIZE;
    std::uint64_t v = read_u64_le(trailer);
    // v is the length from the start of the header to the start of the trailer. It must cover at
    // least the header and must not reach before the file start. If the trailer starts at offset
    // 9,000 and holds 8,000, the header is at 1,000.
    if (v < ATTACHED_DATA_HEADER_SIZE || v > static_cast<std::uint64_t>(size) - ATTACHED_DATA_TRAILER_SIZE)
        return nullptr;
    return trailer - v;
}

void release_own_executable()
{
    munmap(const_cast<unsigned char *>(executable_mapping.data),
           static_cast<std::size_t>(executable_mapping.size));
    close(executable_mapping.fd);
    executable_mapping.data = nullptr;
    executable_mapping.size = 0;
    executable_mapping.fd = -1;
}

int launcher_main(int argc, char **argv)
{
    // The spec is expanded first, but a refusal is reported only after the mapping, so a file that
    // cannot be mapped reports that error instead.
    bool expanded = expand_path_spec(target_directory, LAUNCHER_PATH_SPEC, sizeof target_directory);
    if (self_exe_link[0] == '\0')
        read_self_exe_link();

    map_own_executable();
    if (executable_mapping.failed) {
        char text[64];
        snprintf(text, sizeof text, "Error, couldn't find attached data:%s", executable_mapping.failed_call);
        fail_errno(text, executable_mapping.error_code);
    }
    const unsigned char *header = locate_attached_data_header();

    if (!expanded) {
        fprintf(stderr, "Error, couldn't runtime expand spec '%s'.\n", LAUNCHER_PATH_SPEC);
        launcher_exit(2);
    }

    // Handlers are installed only now; interrupt_handler records nothing until
    // remove_target_on_exit is set.
    install_interrupt_handlers();

    if (!header || memcmp(header, ATTACHED_DATA_HEADER, ATTACHED_DATA_HEADER_SIZE) != 0)
        fail("Error, couldn't find attached data header.");

    // The stream is everything from the end of the header up to the start of the trailer.
    const unsigned char *trailer = executable_mapping.data + executable_mapping.size - ATTACHED_DATA_TRAILER_SIZE;
    stream_open(header + ATTACHED_DATA_HEADER_SIZE,
                static_cast<std::uint64_t>(trailer - header) - ATTACHED_DATA_HEADER_SIZE);

    // From here on, a recorded interruption leads to a clean-up that removes the target directory.
    remove_target_on_exit = true;
    unpack_entries();

    // The file is unmapped and closed before forking, so neither the launcher, while it waits, nor
    // the forked child holds it.
    release_own_executable();
    stream_close();

    return run_child(argc, argv);
}
