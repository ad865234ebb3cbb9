/*
 * Checks the conversion of Unix seconds into the fixed-length date text of HTTP headers in three
 * ways. Hand-picked instants cover leap days, century years and the seconds around the epoch and
 * the 32-bit limit. A long walk from year 1000 to 9999 then compares the same function with the C
 * library. The last test asks one cache object for several seconds in turn, where each answer must
 * fit the second asked for and not the one before.
 */
#include "http/date.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace {

// Copies exactly size() characters, so the formatter's result needs no terminating zero.
std::string format(std::int64_t seconds) {
    const auto text = http::formatHttpDate(seconds);
    return {text.data(), text.size()};
}

TEST(FormatHttpDate, FixedInstants) {
    struct Case {
        const char *name;
        std::int64_t seconds;
        std::string_view want;
    };
    // Negative seconds must be split into days by rounding down. -1 is day -1 with 86399 seconds
    // left, hence 31 Dec 1969 23:59:59; division that truncates towards zero would put it on day
    // 0.
    constexpr Case cases[] = {
        {"epoch", 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {"last second of the first day", 86399, "Thu, 01 Jan 1970 23:59:59 GMT"},
        {"rfc example", 784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"leap day of a 400th year", 951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {"end of that leap day", 951868799, "Tue, 29 Feb 2000 23:59:59 GMT"},
        {"leap day 2024", 1709210096, "Thu, 29 Feb 2024 12:34:56 GMT"},
        {"one second before the epoch", -1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {"one day before the epoch", -86400, "Wed, 31 Dec 1969 00:00:00 GMT"},
        {"1900 has no leap day", -2203891200, "Thu, 01 Mar 1900 00:00:00 GMT"},
        {"start of 1900", -2208988800, "Mon, 01 Jan 1900 00:00:00 GMT"},
        {"last 32-bit second", 2147483647, "Tue, 19 Jan 2038 03:14:07 GMT"},
        {"first second past 32 bits", 2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
        {"2100 has no leap day", 4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},
        {"so March follows", 4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {"last four-digit year", 253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format(c.seconds), c.want);
    }
}

// The C library's calendar is an independent reference. glibc prints years below 1000 without
// padding, so the spread starts at the year 1000.
TEST(FormatHttpDate, AgreesWithGmtimeAndStrftime) {
    constexpr std::int64_t first = -30610224000;     // 1000-01-01
    constexpr std::int64_t last = 253402300799;      // 9999-12-31 23:59:59
    // 29 days, one hour and seven seconds, so the day and the time of day both shift at every
    // step. That makes about 113,000 dates over the whole span.
    constexpr std::int64_t step = 86400 * 29 + 3607; // walks through days and times of day
    for (std::int64_t s = first; s <= last; s += step) {
        const std::time_t t = static_cast<std::time_t>(s);
        std::tm tm{};
        ASSERT_NE(gmtime_r(&t, &tm), nullptr);
        char want[64];
        // strftime returns the length without the terminating zero, or 0 if the text does not fit,
        // so this also ties httpDateLength to the reference. The day and month names are English
        // because a program starts in the "C" locale.
        ASSERT_EQ(std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm),
                  http::httpDateLength);
        ASSERT_EQ(format(s), want) << "at " << s;
    }
}

// The sequence repeats a second, moves one ahead, then jumps far back and below zero. A cache that
// refreshed only for later seconds would fail on the last two.
TEST(DateCache, FollowsTheSecond) {
    http::DateCache cache;
    EXPECT_EQ(cache.text(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(cache.text(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(cache.text(784111778), "Sun, 06 Nov 1994 08:49:38 GMT");
    EXPECT_EQ(cache.text(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(cache.text(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
}

} // namespace
