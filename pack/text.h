// Formatting of names, sizes and JSON strings for messages and listings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pack {

// Bytes shown on one line: control bytes and backslashes escaped (\n, \t,
// \xNN, \\), everything else as it is.
std::string printable(std::string_view bytes);
// printable() in single quotes, for messages.
std::string in_quotes(std::string_view bytes);

// "12,345,678"
std::string with_separators(std::uint64_t n);
// "512 B", "1.5 KiB", "23.4 MiB", "1.02 GiB"
std::string human_size(std::uint64_t n);
// "3.17" (a / b), "-" when b is 0
std::string ratio(std::uint64_t a, std::uint64_t b);

// A JSON string literal.  Bytes that are not valid UTF-8 become U+FFFD;
// *lossy is set when that happened.
std::string json_string(std::string_view bytes, bool *lossy = nullptr);
// Lower-case hex of the bytes.
std::string hex(std::string_view bytes);

} // namespace pack
