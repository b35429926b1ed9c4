// The two ways a torvel-pack command fails.  main() turns them into a
// message and an exit status; nothing else catches them.
#pragma once

#include <stdexcept>
#include <string>

namespace pack {

// A refused or damaged input, or an output that could not be written:
// exit status 1.  The message names the file and the cause; it may hold
// several lines, one per problem.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Wrong use of the command line: exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "text: strerror(error)" as a Refused.
[[noreturn]] void refuse_errno(const std::string &text, int error);

} // namespace pack
