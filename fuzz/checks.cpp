/*
 * Cuts a fuzz input into control bytes and payload, both views that borrow the caller's bytes, and
 * renders raw bytes readable for messages.
 */
#include "fuzz/checks.hpp"

#include <algorithm>

namespace fuzz {

FuzzInput splitInput(std::span<const std::uint8_t> input) {
    if (input.empty()) {
        return {};
    }
    // The empty check above keeps size() - 1 from wrapping. A short input clamps the count: three
    // bytes starting with 40 ask for 8, get 2, and leave an empty payload.
    const std::size_t count = std::min<std::size_t>(input[0] % 32, input.size() - 1);
    const std::span<const std::uint8_t> rest = input.subspan(1 + count);
    return {input.subspan(1, count), {reinterpret_cast<const char *>(rest.data()), rest.size()}};
}

std::string escapeBytes(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        // Unsigned, so that bytes from 0x80 up cannot become negative indexes into hex: 0xe9 gives
        // 14 and 9, written \xe9.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            // Doubled, so a literal backslash followed by n stays distinct from an escaped
            // newline.
            out += "\\\\";
        } else if (byte < 0x20 || byte >= 0x7f) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace fuzz
