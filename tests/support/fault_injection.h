// Settings of the fault injection library of tests/fault for a process
// that a test starts.
#pragma once

#include "tests/support/process.h"

#include <cstddef>
#include <string>

namespace testing_support {

struct Fault {
    std::string call; // empty: the library is loaded but does nothing
    int nth = 1;
    int times = 1; // 0: every call from the nth on
    std::string error = "EIO";
    std::size_t size = 0; // malloc: only requests of this size count
    std::string after;    // only calls after the first call of this one count ("malloc:SIZE" too)
};

inline Fault fail_call(std::string call, int nth, int times, std::string error, std::size_t size = 0,
                       std::string after = "")
{
    return Fault{std::move(call), nth, times, std::move(error), size, std::move(after)};
}

// Preloads library into the started process.  With a program name, only a
// process whose executable has that name is affected (one started through
// a tool such as valgrind).
inline void inject_fault(ProcessOptions &options, const std::string &library, const Fault &fault,
                         const std::string &program = "")
{
    options.env["LD_PRELOAD"] = library;
    if (fault.call.empty())
        return;
    options.env["TORVEL_FAULT_CALL"] = fault.call;
    options.env["TORVEL_FAULT_NTH"] = std::to_string(fault.nth);
    options.env["TORVEL_FAULT_TIMES"] = std::to_string(fault.times);
    options.env["TORVEL_FAULT_ERRNO"] = fault.error;
    options.env["TORVEL_FAULT_SIZE"] = std::to_string(fault.size);
    options.env["TORVEL_FAULT_AFTER"] = fault.after;
    options.env["TORVEL_FAULT_PROGRAM"] = program;
}

} // namespace testing_support
