#include "http/server.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Answers with the Unix time in whole microseconds divided by ten million: units of ten seconds
// since the epoch, six decimals.
void clock(http::ReplyWriter &w, const http::Request & /*r*/) {
    const timespec now = w.now();
    // tv_nsec is never negative, so this floors toward the past before 1970 as well.
    const std::int64_t micros = std::int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1'000;
    const double currentTime = static_cast<double>(micros) / 10'000'000.0;
    // The text of "%07f": fixed notation, six decimals rounded from the exact binary value with
    // halfway cases to even, "." as the point, at least seven characters with zeros after the
    // sign.
    char text[512];
    const std::uint64_t magnitude = micros < 0
                                        ? std::uint64_t{0} - static_cast<std::uint64_t>(micros)
                                        : static_cast<std::uint64_t>(micros);
    if (magnitude < std::uint64_t{1} << 53) {
        // Below 2^53 the microseconds are exact as a double and the quotient lies within 0.06
        // of a sixth-decimal unit of the decimal value, so only a seventh decimal of 5 can
        // round either way; for that one the sign of the exact remainder decides.
        std::uint64_t units = magnitude / 10;
        const std::uint64_t seventh = magnitude % 10;
        if (seventh > 5) {
            ++units;
        } else if (seventh == 5) {
            const double absolute = static_cast<double>(magnitude);
            const double above = std::fma(std::fabs(currentTime), 10'000'000.0, -absolute);
            units += above > 0 || (above == 0 && (units & 1) != 0) ? 1 : 0;
        }
        // Right to left, two digits at a time: the six decimals, the point, then the whole
        // units (at least "0"), then the sign.
        static constexpr auto pairs = [] {
            std::array<char, 200> table{};
            for (std::size_t i = 0; i < 100; ++i) {
                table[2 * i] = static_cast<char>('0' + i / 10);
                table[2 * i + 1] = static_cast<char>('0' + i % 10);
            }
            return table;
        }();
        char *start = text + 32;
        const auto putPair = [&start](std::uint64_t twoDigits) {
            start -= 2;
            std::memcpy(start, &pairs[2 * twoDigits], 2);
        };
        std::uint64_t whole = units / 1'000'000;
        const std::uint64_t fraction = units % 1'000'000;
        putPair(fraction % 100);
        putPair(fraction / 100 % 100);
        putPair(fraction / 10'000);
        *--start = '.';
        while (whole >= 100) {
            putPair(whole % 100);
            whole /= 100;
        }
        if (whole >= 10) {
            putPair(whole);
        } else {
            *--start = static_cast<char>('0' + whole);
        }
        if (micros < 0) {
            *--start = '-';
        }
        // Eight characters at least: "%07f" needs no padding here.
        (void)w.write(std::string_view(start, static_cast<std::size_t>(text + 32 - start)));
        return;
    }
    // Far-future times: to_chars gives exactly printf's digits, at a fraction of printf's cost.
    char *end =
        std::to_chars(text, text + sizeof text, currentTime, std::chars_format::fixed, 6).ptr;
    const std::size_t sign = text[0] == '-' ? 1 : 0;
    if (const auto length = static_cast<std::size_t>(end - text); length < 7) {
        std::memmove(text + sign + (7 - length), text + sign, length - sign);
        std::memset(text + sign, '0', 7 - length);
        end = text + 7;
    }
    (void)w.write(std::string_view(text, static_cast<std::size_t>(end - text)));
}

int main() {
    const char *value = std::getenv("BACKEND_PORT");
    const bool ok = value != nullptr;

    http::RouteTable mux;
    mux.handle("/clock", clock);

    const std::string port = ok ? value : "5050";
    http::print("Starting backend server in port %s\n", port.c_str());

    http::Server server(":" + port, mux);
    const http::Error err = server.serve();
    http::print("Failed to start server: %s\n", err.message.c_str());
    return 0;
}
