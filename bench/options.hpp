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

// The load tools' command line: "--key value" pairs, the port defaulting to BACKEND_PORT. Each
// pair goes to `take(key, value)`, which is false for a key it does not know or a bad value;
// false too for a key without its value.
template <typename Port, typename Take>
bool parseKeyValues(int argc, char **argv, Port &port, const Take &take) {
    if (const char *env = std::getenv("BACKEND_PORT"); env != nullptr) {
        (void)parseNumber(std::string_view(env), port);
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!take(std::string_view(argv[i]), std::string_view(argv[i + 1]))) {
            return false;
        }
    }
    return argc % 2 == 1;
}

} // namespace bench
