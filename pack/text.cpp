/*
 * Formats text for messages and listings: escaping name bytes for one line, grouping digits, sizes
 * in binary units, ratios, and JSON string literals. JSON output is checked by a UTF-8 validator,
 * so invalid bytes are replaced and flagged. All of it works on raw bytes with no locale.
 * refuse_errno, declared with the failure types, is defined here too.
 */
#include "pack/text.h"

#include "pack/failure.h"

#include <cstdio>
#include <cstring>

namespace pack {

void refuse_errno(const std::string &text, int error)
{
    throw Refused(text + ": " + std::strerror(error));
}

// Bytes 0x80 and above pass through unchanged, so UTF-8 names stay readable. The backslash itself
// is escaped, so a name that contains "\x41" stays distinct from an escaped byte.
std::string printable(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string in_quotes(std::string_view bytes)
{
    return "'" + printable(bytes) + "'";
}

// A comma goes before each digit that has a multiple of three digits to its right: 1234567 becomes
// "1,234,567". Numbers under 1000 get none.
std::string with_separators(std::uint64_t n)
{
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); i++) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

// Divides by 1024 until the value is under 1024 or the unit is TiB, then picks the decimals by
// magnitude. So 1536 becomes "1.50 KiB" and 24,536,678 becomes "23.4 MiB". Beyond TiB the number
// simply grows.
std::string human_size(std::uint64_t n)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    if (n < 1024)
        return std::to_string(n) + " B";
    double value = static_cast<double>(n);
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        unit++;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, value < 10 ? "%.2f %s" : value < 100 ? "%.1f %s" : "%.0f %s", value, units[unit]);
    return buf;
}

std::string ratio(std::uint64_t a, std::uint64_t b)
{
    if (b == 0)
        return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(a) / static_cast<double>(b));
    return buf;
}

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
static std::size_t utf8_sequence(std::string_view s, std::size_t i)
{
    // The lead byte gives the length and the first payload bits, and each following byte must look
    // like 10xxxxxx. Overlong forms, values past U+10FFFF and surrogates are then rejected. For
    // example, C0 80 decodes to 0, below the two-byte minimum 0x80, so the result is 0.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    std::size_t length;
    std::uint32_t code;
    if (c < 0x80)
        return 1;
    if ((c & 0xE0) == 0xC0) {
        length = 2;
        code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        code = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string counts as invalid, so only whole sequences are
    // copied.
    if (i + length > s.size())
        return 0;
    for (std::size_t k = 1; k < length; k++) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    static const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

std::string json_string(std::string_view bytes, bool *lossy)
{
    std::string out = "\"";
    if (lossy)
        *lossy = false;
    for (std::size_t i = 0; i < bytes.size();) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        std::size_t length = utf8_sequence(bytes, i);
        if (length == 0) {
            out += "\\ufffd";
            if (lossy)
                *lossy = true;
            i++;
            continue;
        }
        if (length > 1) {
            out.append(bytes.substr(i, length));
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
        i += length;
    }
    return out + "\"";
}

// Two digits per byte, high nibble first, so "A\n" gives "410a".
std::string hex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace pack
