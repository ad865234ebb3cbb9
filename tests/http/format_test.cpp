// Fixed notation with six decimals, checked against an exact integer formatter and printf: the
// clock's values at fixed instants, exact ties, every microsecond around the edges, a spread of
// magnitudes, and the values the fast path leaves to the general one.

#include "http/format.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

namespace {

std::string fixed6(double value) {
    std::array<char, http::maxFixed6Length> text;
    return std::string(http::formatFixed6(value, text));
}

std::string printed(double value) {
    char text[400];
    const int n = std::snprintf(text, sizeof text, "%f", value);
    return {text, static_cast<std::size_t>(n)};
}

// The clock's value for a Unix time in microseconds.
double tenSecondUnits(std::int64_t micros) {
    return static_cast<double>(micros) / 10'000'000.0;
}

__extension__ using Wide = unsigned __int128;

// `value` with six decimals, rounded from its exact binary value with ties to even, by integer
// arithmetic alone. Meant for magnitudes from 1e-7 to 1e11.
std::string sixDecimals(double value) {
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(value), &exponent);
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    const int shift = 53 - exponent; // |value| = mantissa / 2^shift, exactly
    const Wide scaled = Wide{mantissa} * 1'000'000;
    Wide units = scaled >> shift;
    const Wide rest = scaled - (units << shift);
    const Wide half = Wide{1} << (shift - 1);
    if (rest > half || (rest == half && (units & 1) != 0)) {
        ++units;
    }
    std::string digits = std::to_string(static_cast<std::uint64_t>(units));
    if (digits.size() < 7) {
        digits.insert(0, 7 - digits.size(), '0');
    }
    digits.insert(digits.size() - 6, ".");
    return (std::signbit(value) ? "-" : "") + digits;
}

} // namespace

TEST(Format, ClockValuesAtFixedInstants) {
    struct Case {
        const char *name;
        std::int64_t micros;
        std::string_view want;
    };
    constexpr Case cases[] = {
        {"2023-03-01", 1677628800'000000, "167762880.000000"},
        {"2023-03-01 .123456", 1677628800'123456, "167762880.012346"},
        {"epoch", 0, "0.000000"},
        {"last microsecond before the epoch", -1, "-0.000000"},
        {"half a second before the epoch", -500000, "-0.050000"},
        // k/128 is exact in binary and halfway at the seventh decimal: ties go to even.
        {"exact tie rounds down to even", 78125, "0.007812"},
        {"exact tie rounds up to even", 234375, "0.023438"},
        {"exact negative tie", -78125, "-0.007812"},
        {"exact tie in 2023, down", 1677628800'078125, "167762880.007812"},
        {"exact tie in 2023, up", 1677628800'234375, "167762880.023438"},
        // Decimal ties are not exact: the binary value lies above or below and decides.
        {"5 us lies below the tie", 5, "0.000000"},
        {"15 us lies above the tie", 15, "0.000002"},
        {"25 us lies above the tie", 25, "0.000003"},
        {"35 us lies below the tie", 35, "0.000003"},
        {"25 us past 2023-03-01 lies above", 1677628800'000025, "167762880.000003"},
        {"35 us past 2023-03-01 lies below", 1677628800'000035, "167762880.000003"},
        {"first 16-character second", 1000000000'000000, "100000000.000000"},
        {"last 16-character second", 9999999999'000000, "999999999.900000"},
        {"first 17-character second", 10000000000'000000, "1000000000.000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fixed6(tenSecondUnits(c.micros)), c.want);
    }
}

TEST(Format, ClockValuesMatchExactRounding) {
    // Every microsecond around the epoch, where the sign and the smallest values show.
    for (std::int64_t micros = -3000; micros <= 3000; ++micros) {
        ASSERT_EQ(fixed6(tenSecondUnits(micros)), sixDecimals(tenSecondUnits(micros)))
            << micros << " us";
    }
    // Exact ties, k/128 units, over an hour in 2023.
    for (std::int64_t k = 1; k < std::int64_t{128} * 360; k += 2) {
        const std::int64_t micros = 1677628800'000000 + k * 78125;
        ASSERT_EQ(fixed6(tenSecondUnits(micros)), sixDecimals(tenSecondUnits(micros)))
            << micros << " us";
    }
    // Every microsecond around 2^53 (in 2255), past which microseconds are no longer exact as a
    // double and the quotient is coarser.
    for (std::int64_t micros = (std::int64_t{1} << 53) - 3000;
         micros <= (std::int64_t{1} << 53) + 3000; ++micros) {
        ASSERT_EQ(fixed6(tenSecondUnits(micros)), sixDecimals(tenSecondUnits(micros)))
            << micros << " us";
    }
    // From 1900 to 2900, at an odd stride through the microseconds.
    for (std::int64_t micros = -2208988800'000000; micros < 29000000000'000000;
         micros += 1'000'003'333'337) {
        ASSERT_EQ(fixed6(tenSecondUnits(micros)), sixDecimals(tenSecondUnits(micros)))
            << micros << " us";
    }
}

TEST(Format, AnyDoubleAsPrintfWritesIt) {
    // Random magnitudes from 1e-9 to 1e12, across the fast path's bound, and halfway and
    // integer points where the rounded product alone cannot decide.
    std::mt19937_64 random(20261224);
    std::uniform_real_distribution<double> exponent(-9.0, 12.0);
    for (int i = 0; i < 200000; ++i) {
        const double value = std::pow(10.0, exponent(random)) * (i % 2 == 0 ? 1 : -1);
        ASSERT_EQ(fixed6(value), printed(value)) << value;
    }
    for (std::int64_t n = 0; n < 20000; ++n) {
        for (const double offset : {0.5, 0.0}) {
            const double near = (static_cast<double>(n) * 7919 + offset) / 1e6;
            for (const double value :
                 {near, std::nextafter(near, 0.0), std::nextafter(near, 1e9)}) {
                ASSERT_EQ(fixed6(value), printed(value)) << value;
            }
        }
    }
    const double specials[] = {0.0,
                               -0.0,
                               0x1p51 / 1e6,
                               std::nextafter(0x1p51 / 1e6, 0.0),
                               1e300,
                               -1e-300,
                               std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::lowest(),
                               std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()};
    for (const double value : specials) {
        EXPECT_EQ(fixed6(value), printed(value)) << value;
    }
}

TEST(Format, EveryLengthAsPrintfWritesIt) {
    // Where the rounded value gains a digit (9.9999995 becomes 10.000000) the text grows by one
    // character: each power of ten the fast path can reach, from the decimals up to its bound,
    // approached from below and above, rounding up into it and just short of it, both signs.
    double power = 1e-6;
    for (int exponent = -6; exponent <= 10; ++exponent, power *= 10) {
        const double below = power - 5e-7;
        for (const double value : {power, std::nextafter(power, 0.0), std::nextafter(power, 1e300),
                                   below, std::nextafter(below, 0.0), std::nextafter(below, 1e300),
                                   power * 9.87654321, power * 1.23456789}) {
            ASSERT_EQ(fixed6(value), printed(value)) << value;
            ASSERT_EQ(fixed6(-value), printed(-value)) << -value;
        }
    }
    // Every digit in every place: each power of ten times each digit, offset by each digit in
    // the decimals.
    for (double scale = 1; scale < 1e9; scale *= 10) {
        for (int digit = 0; digit <= 9; ++digit) {
            const double value = scale * digit + digit * 0.111111;
            ASSERT_EQ(fixed6(value), printed(value)) << value;
        }
    }
}
