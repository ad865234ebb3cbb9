#include "http/format.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace http {

namespace {

__extension__ using Wide = unsigned __int128;

// magnitude * 1e6 rounded to an integer, halfway cases to even, for magnitude * 1e6 below 2^51.
// A double is an integer times a power of two, so the product is one too, and 128 bits hold
// it exactly: the rounding is decided by integers alone, with no case left to a second look
// (bench/micro formatTimeFixed6).
std::uint64_t sixDecimalUnits(double magnitude) {
    const auto bits = std::bit_cast<std::uint64_t>(magnitude);
    const auto biased = static_cast<int>(bits >> 52); // the sign bit is clear
    constexpr std::uint64_t hidden = std::uint64_t{1} << 52;
    const std::uint64_t significand = biased == 0 ? bits : (bits & (hidden - 1)) | hidden;
    // magnitude = significand / 2^shift; below the bound shift is at least 21.
    const int shift = 1075 - std::max(biased, 1);
    const Wide product = Wide{significand} * 1'000'000; // below 2^73
    const auto low = static_cast<std::uint64_t>(product);
    std::uint64_t units = 0;
    std::uint64_t rest = 0;
    std::uint64_t half = 0;
    if (shift < 64) {
        // What is shifted out lies in the low word.
        units = low >> shift | static_cast<std::uint64_t>(product >> 64) << (64 - shift);
        rest = low & ((std::uint64_t{1} << shift) - 1);
        half = std::uint64_t{1} << (shift - 1);
    } else if (shift <= 73) {
        // Below 2^-11: units are below 500, and the half lies in the high word.
        units = static_cast<std::uint64_t>(product >> shift);
        const Wide wideRest = product & ((Wide{1} << shift) - 1);
        const Wide wideHalf = Wide{1} << (shift - 1);
        rest = wideRest > wideHalf ? 2 : wideRest == wideHalf ? 1 : 0;
        half = 1;
    } else {
        return 0; // the product is below half of 2^shift
    }
    return units + (rest > half || (rest == half && (units & 1) != 0) ? 1 : 0);
}

// Eight decimal digits of `n` < 10^8 as ASCII, the first digit in the lowest byte, so that a
// little-endian store writes them in reading order: the digits split in lanes of one word,
// halves, then pairs, then single digits, all lanes at once (bench/micro formatTimeFixed6).
std::uint64_t eightDigits(std::uint32_t n) {
    // Two lanes of 32 bits: the first four digits, then the last four.
    const std::uint64_t fours = n / 10'000 | std::uint64_t{n % 10'000} << 32;
    // x / 100 is (x * 10486) >> 20 for x < 10^4; the mask drops what the other lane shifted in.
    const std::uint64_t hundreds = (fours * 10486 >> 20) & 0x0000'007F'0000'007F;
    const std::uint64_t pairs = hundreds | (fours - hundreds * 100) << 16;
    // x / 10 is (x * 103) >> 10 for x < 100.
    const std::uint64_t tens = (pairs * 103 >> 10) & 0x000F'000F'000F'000F;
    const std::uint64_t digits = tens | (pairs - tens * 10) << 8;
    return digits | 0x3030'3030'3030'3030;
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
    // units < 2^51 has at most 16 digits: written as two groups of eight, the point moved in
    // between, and the leading zeros left out, with no loop and no division but by constants
    // (bench/micro formatTimeFixed6, clockReply).
    const std::uint64_t units = sixDecimalUnits(magnitude);
    const auto high = static_cast<std::uint32_t>(units / 100'000'000);
    const auto low = static_cast<std::uint32_t>(units - std::uint64_t{high} * 100'000'000);
    const std::uint64_t highDigits = eightDigits(high);
    const std::uint64_t lowDigits = eightDigits(low);
    // Room for a sign, ten whole digits, the point and six decimals, then the spill of the
    // last eight-byte store.
    char *const text = out.data();
    char *const whole = text + 1; // ten digits, the first eight from `high`
    std::memcpy(whole, &highDigits, 8);
    std::memcpy(whole + 8, &lowDigits, 2);
    whole[10] = '.';
    const std::uint64_t decimals = lowDigits >> 16;
    std::memcpy(whole + 11, &decimals, 8); // six digits and two zero bytes beyond the text
    // The leading '0' bytes are the low zero bytes of the digits less '0': of `high`'s eight
    // when it has a non-zero one, else eight and one more unless the ninth is non-zero.
    const std::uint64_t highZeros = highDigits ^ 0x3030'3030'3030'3030;
    const int leadingZeros =
        high != 0 ? std::countr_zero(highZeros) / 8 : 8 + (low < 10'000'000 ? 1 : 0);
    char *start = whole + leadingZeros;
    if (std::signbit(value)) {
        *--start = '-';
    }
    return {start, static_cast<std::size_t>(whole + 17 - start)};
}

} // namespace http
