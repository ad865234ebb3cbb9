// Command-line value parsing shared by the load tools.
#pragma once

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace bench {

// The whole of `text` as a decimal number of type T.
template <typename T> bool parseNumber(std::string_view text, T &out) {
    const auto *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc{} && ptr == end;
}

// The whole of `text` as a non-negative real number, such as a duration in seconds.
inline bool parseNonNegative(std::string_view text, double &out) {
    const std::string copy(text);
    char *end = nullptr;
    out = std::strtod(copy.c_str(), &end);
    return end != copy.c_str() && *end == '\0' && out >= 0;
}

} // namespace bench
