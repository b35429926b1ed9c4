// The start-up sequence: target directory, own file mapping, attached data.
#pragma once

#include "payload/format.h"

#include <csignal>
#include <cstdint>

struct executable_mapping_record {
    bool failed;
    int error_code;
    const char *failed_call;
    const unsigned char *data;
    int fd;
    std::int64_t size;
};

extern char target_directory[PATH_BUFFER_SIZE];
extern executable_mapping_record executable_mapping;
// Set just before unpacking begins, never reset.  Read by the signal handler.
extern volatile sig_atomic_t remove_target_on_exit;

// Opens, measures and maps the file named by self_exe_link into
// executable_mapping.  Reports nothing; the caller does.
void map_own_executable();

// The attached data header inside the mapping, or nullptr when the trailer
// points outside the mapping.
const unsigned char *locate_attached_data_header();

// Unmaps and closes the own file.
void release_own_executable();

// Steps from process start until the child is launched; returns the exit
// status of the launcher.
int launcher_main(int argc, char **argv);
