// Private mount namespaces for tests that need a file system of their own
// (full, read-only) where the launcher runs, without touching the host's.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace testing_support {

inline bool write_proc_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// Moves the calling process into a mount namespace of its own, in a user
// namespace too where that is needed, with every mount private so that
// nothing mounted here is seen outside.  False when not permitted.
inline bool enter_private_mount_namespace()
{
    if (unshare(CLONE_NEWNS) != 0) {
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        write_proc_file("/proc/self/setgroups", "deny");
        if (!write_proc_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_proc_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return false;
    }
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A fresh tmpfs over directory, e.g. with options "size=64k,mode=0700".
inline bool mount_tmpfs(const std::string &directory, unsigned long flags, const std::string &options)
{
    return mount("tmpfs", directory.c_str(), "tmpfs", flags | MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

} // namespace testing_support
