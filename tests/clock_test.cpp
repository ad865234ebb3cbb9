#include "http/reply.hpp"
#include "http/request.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

// The handler of main.cpp, built into this test with its main renamed.
void clock(http::ReplyWriter &w, const http::Request &r);

namespace {

constexpr std::string_view date = "Sun, 06 Nov 1994 08:49:37 GMT";

timespec instant{};

timespec fixedClock() {
    return instant;
}

// The whole reply of the clock handler at `seconds` and `nanoseconds` past the epoch.
std::string replyAt(std::int64_t seconds, long nanoseconds, bool isHead = false) {
    instant.tv_sec = static_cast<std::time_t>(seconds);
    instant.tv_nsec = nanoseconds;
    const auto writer = std::make_unique<http::ReplyWriter>(fixedClock);
    http::Buffer out;
    writer->begin(out, date, {.isHead = isHead, .minorVersion = 1, .keepAlive = true});
    clock(*writer, http::Request{});
    writer->finish();
    return std::string(out.view());
}

std::string replyWithBody(std::string_view body, bool withBody = true) {
    return "HTTP/1.1 200 OK\r\nDate: " + std::string(date) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + (withBody ? std::string(body) : "");
}

TEST(Clock, BodyAtFixedInstants) {
    struct Case {
        const char *name;
        std::int64_t seconds;
        long nanoseconds;
        std::string_view want;
    };
    constexpr Case cases[] = {
        {"2023-03-01", 1677628800, 0, "167762880.000000"},
        {"2023-03-01 .123456", 1677628800, 123456000, "167762880.012346"},
        {"epoch", 0, 0, "0.000000"},
        {"last microsecond before the epoch", -1, 999999000, "-0.000000"},
        {"half a second before the epoch", -1, 500000000, "-0.050000"},
        // Nanoseconds are floored to microseconds, not rounded: 14.999 us is 14 us.
        {"nanoseconds floored", 0, 14999, "0.000001"},
        {"nanoseconds floored before the epoch", -1, 999999999, "-0.000000"},
        // k/128 is exact in binary and halfway at the seventh decimal: ties go to even.
        {"exact tie rounds down to even", 0, 78125000, "0.007812"},
        {"exact tie rounds up to even", 0, 234375000, "0.023438"},
        {"exact negative tie", -1, 921875000, "-0.007812"},
        {"exact tie in 2023, down", 1677628800, 78125000, "167762880.007812"},
        {"exact tie in 2023, up", 1677628800, 234375000, "167762880.023438"},
        // Decimal ties are not exact: the binary value lies above or below and decides.
        {"5 us lies below the tie", 0, 5000, "0.000000"},
        {"15 us lies above the tie", 0, 15000, "0.000002"},
        {"25 us lies above the tie", 0, 25000, "0.000003"},
        {"35 us lies below the tie", 0, 35000, "0.000003"},
        {"25 us past 2023-03-01 lies above", 1677628800, 25000, "167762880.000003"},
        {"35 us past 2023-03-01 lies below", 1677628800, 35000, "167762880.000003"},
        {"first 16-character second", 1000000000, 0, "100000000.000000"},
        {"last 16-character second", 9999999999, 0, "999999999.900000"},
        {"first 17-character second", 10000000000, 0, "1000000000.000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replyAt(c.seconds, c.nanoseconds), replyWithBody(c.want));
    }
}

TEST(Clock, HeadKeepsTheLengthWithoutBody) {
    EXPECT_EQ(replyAt(1677628800, 123456000, true), replyWithBody("167762880.012346", false));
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

std::string bodyAt(std::int64_t seconds, long nanoseconds) {
    const std::string reply = replyAt(seconds, nanoseconds);
    return reply.substr(reply.find("\r\n\r\n") + 4);
}

TEST(Clock, MatchesExactRoundingOverASpread) {
    // Every microsecond around the epoch, where the sign and the smallest values show.
    for (std::int64_t micros = -3000; micros <= 3000; ++micros) {
        const std::int64_t seconds = micros >= 0 ? micros / 1000000 : -1;
        const long nanoseconds = static_cast<long>((micros - seconds * 1000000) * 1000);
        ASSERT_EQ(bodyAt(seconds, nanoseconds),
                  sixDecimals(static_cast<double>(micros) / 10'000'000.0))
            << micros << " us";
    }
    // Exact ties, k/128 units, over an hour in 2023.
    for (std::int64_t k = 1; k < std::int64_t{128} * 360; k += 2) {
        const std::int64_t micros = 1677628800'000000 + k * 78125;
        ASSERT_EQ(bodyAt(micros / 1000000, static_cast<long>(micros % 1000000 * 1000)),
                  sixDecimals(static_cast<double>(micros) / 10'000'000.0))
            << micros << " us";
    }
    // Every microsecond around 2^53 (in 2255), past which microseconds are no longer exact as a
    // double and the quotient is coarser.
    for (std::int64_t micros = (std::int64_t{1} << 53) - 3000;
         micros <= (std::int64_t{1} << 53) + 3000; ++micros) {
        ASSERT_EQ(bodyAt(micros / 1000000, static_cast<long>(micros % 1000000 * 1000)),
                  sixDecimals(static_cast<double>(micros) / 10'000'000.0))
            << micros << " us";
    }
    // From 1900 to 2900, at an odd stride through the microseconds.
    for (std::int64_t micros = -2208988800'000000; micros < 29000000000'000000;
         micros += 1'000'003'333'337) {
        const std::int64_t seconds = micros / 1000000 - (micros % 1000000 < 0 ? 1 : 0);
        const long nanoseconds = static_cast<long>((micros - seconds * 1000000) * 1000);
        ASSERT_EQ(bodyAt(seconds, nanoseconds),
                  sixDecimals(static_cast<double>(micros) / 10'000'000.0))
            << micros << " us";
    }
}

} // namespace
