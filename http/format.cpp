#include "http/format.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace http {

namespace {

constexpr std::array<char, 200> digitPairs = [] {
    std::array<char, 200> table{};
    for (std::size_t i = 0; i < 100; ++i) {
        table[2 * i] = static_cast<char>('0' + i / 10);
        table[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return table;
}();

// The sign of magnitude * 1e6 - c, exactly: fma rounds the exact difference once, and rounding
// never changes a sign or makes a non-zero value zero at these magnitudes.
int signAbove(double magnitude, double c) {
    const double difference = std::fma(magnitude, 1e6, -c);
    return (difference > 0) - (difference < 0);
}

// magnitude * 1e6 rounded to an integer, halfway cases to even, for magnitude * 1e6 below 2^51,
// where every integer plus a half is exact.
std::uint64_t sixDecimalUnits(double magnitude) {
    const double scaled = magnitude * 1e6; // within half an ulp of the exact product
    std::uint64_t units = static_cast<std::uint64_t>(scaled);    // the floor: scaled >= 0
    const double fraction = scaled - static_cast<double>(units); // exact
    // Away from the integers and from the halfway points the rounded product decides; an ulp
    // of `scaled` is at most scaled * 2^-52.
    const double slack = scaled * 0x1p-52;
    if (fraction > slack && fraction < 1 - slack && std::fabs(fraction - 0.5) > slack) {
        return units + (fraction > 0.5 ? 1 : 0);
    }
    if (signAbove(magnitude, static_cast<double>(units)) < 0) {
        --units;
    } else if (signAbove(magnitude, static_cast<double>(units + 1)) >= 0) {
        ++units;
    }
    const int half = signAbove(magnitude, static_cast<double>(units) + 0.5);
    return units + (half > 0 || (half == 0 && (units & 1) != 0) ? 1 : 0);
}

} // namespace

std::string_view formatFixed6(double value, std::span<char, maxFixed6Length> out) {
    const double magnitude = std::fabs(value);
    if (!(magnitude < 0x1p51 / 1e6)) {
        // Large values, infinities and NaN: to_chars gives exactly printf's text.
        const auto result =
            std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, 6);
        return {out.data(), static_cast<std::size_t>(result.ptr - out.data())};
    }
    // Integer digits, right to left, two at a time: faster than to_chars for the same values
    // (bench/micro formatTimeFixed6, clockReply).
    // In 32 bits, whose divisions by constants are cheaper: units stays below 2^51, so its
    // whole part below 2^51 / 10^6 < 2^32.
    const std::uint64_t units = sixDecimalUnits(magnitude);
    auto whole = static_cast<std::uint32_t>(units / 1'000'000);
    const auto fraction = static_cast<std::uint32_t>(units - std::uint64_t{whole} * 1'000'000);
    char *const end = out.data() + out.size();
    char *start = end - 7;
    const auto pairAt = [](char *at, std::uint32_t twoDigits) {
        std::memcpy(at, &digitPairs[std::size_t{2} * twoDigits], 2);
    };
    const std::uint32_t low = fraction % 10'000;
    start[0] = '.';
    pairAt(start + 1, fraction / 10'000);
    pairAt(start + 3, low / 100);
    pairAt(start + 5, low % 100);
    while (whole >= 100) {
        const std::uint32_t next = whole / 100;
        start -= 2;
        pairAt(start, whole - next * 100);
        whole = next;
    }
    if (whole >= 10) {
        start -= 2;
        pairAt(start, whole);
    } else {
        *--start = static_cast<char>('0' + whole);
    }
    if (std::signbit(value)) {
        *--start = '-';
    }
    return {start, static_cast<std::size_t>(end - start)};
}

} // namespace http
