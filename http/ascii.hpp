#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace http {

constexpr char toLowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The classes of bytes that HTTP's and URIs' grammars are written in, one table for the parser
// and the path code.
enum : std::uint8_t {
    tokenByte = 1,  // tchar, RFC 9110, section 5.6.2
    valueByte = 2,  // field-vchar, SP and HTAB, RFC 9110, section 5.5; never CR, so a bare CR fails
    targetByte = 4, // visible ASCII but '#': a fragment never belongs in a request target
    regNameByte = 8, // unreserved and sub-delims, RFC 3986, section 3.2.2 ('%' starts an escape)
    pathByte = 16,   // pchar but pct-encoded, and '/': RFC 3986, section 3.3
};

constexpr std::array<std::uint8_t, 256> byteClasses = [] {
    const auto in = [](std::string_view set, int c) {
        return set.find(static_cast<char>(c)) != std::string_view::npos;
    };
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        std::uint8_t bits = 0;
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool unreservedOrSubDelim = alnum || in("-._~!$&'()*+,;=", c);
        if (alnum || in("!#$%&'*+-.^_`|~", c)) {
            bits |= tokenByte;
        }
        if (c == '\t' || (c >= 0x20 && c != 0x7f)) {
            bits |= valueByte;
        }
        if (c > 0x20 && c < 0x7f && c != '#') {
            bits |= targetByte;
        }
        if (unreservedOrSubDelim) {
            bits |= regNameByte;
        }
        if (unreservedOrSubDelim || in(":@/", c)) {
            bits |= pathByte;
        }
        table[static_cast<std::size_t>(c)] = bits;
    }
    return table;
}();

constexpr bool is(char c, std::uint8_t kind) {
    return (byteClasses[static_cast<unsigned char>(c)] & kind) != 0;
}

// The value of a hex digit of either case, or -1.
constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const char lower = toLowerAscii(c);
    if (lower >= 'a' && lower <= 'f') {
        return lower - 'a' + 10;
    }
    return -1;
}

// Compares as HTTP compares field names and tokens: ASCII letters ignoring case, nothing else.
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (toLowerAscii(a[i]) != toLowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

constexpr std::string_view trimWhitespace(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Calls `each` with every non-empty element of a comma-separated list (RFC 9110, section 5.6.1),
// whitespace trimmed; stops early when `each` returns false, and returns whether it did not.
template <typename Each> constexpr bool forEachElement(std::string_view list, Each each) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view element =
            trimWhitespace(list.substr(0, comma == std::string_view::npos ? list.size() : comma));
        if (!element.empty() && !each(element)) {
            return false;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    return true;
}

// Eight bytes at a time. The word tests are exact: some byte below n (for n <= 0x80), some byte
// equal to b.
inline constexpr std::uint64_t onesBytes = 0x0101010101010101;
inline constexpr std::uint64_t highBits = 0x8080808080808080;

constexpr bool anyBelow(std::uint64_t word, std::uint8_t n) {
    return ((word - onesBytes * n) & ~word & highBits) != 0;
}

constexpr bool anyEqual(std::uint64_t word, std::uint8_t b) {
    const std::uint64_t x = word ^ (onesBytes * b);
    return ((x - onesBytes) & ~x & highBits) != 0;
}

// The eight bytes of `text` from `i`, which must all lie inside it.
inline std::uint64_t wordAt(std::string_view text, std::size_t i) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    return word;
}

} // namespace http
