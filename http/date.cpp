/*
 * Turns a count of seconds since the epoch into fixed-length date text by integer arithmetic
 * alone, with no C library time call or locale. The count is split into a day and a second of that
 * day, the day becomes a calendar date, and each field lands at a fixed offset. The cache formats
 * again when the second differs from the one it holds.
 */
#include "http/date.hpp"

namespace http {

namespace {

// Starts at Thursday because day 0, 1 January 1970, was one.
constexpr char dayNames[7][4] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr char monthNames[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounds down where plain division rounds toward zero, so second -1 falls on day -1 at second
// 86399.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Needs a value from 0 to 99; 100 would already give a non-digit.
void put2(char *out, std::int64_t value) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
}

} // namespace

std::array<char, httpDateLength> formatHttpDate(std::int64_t seconds) {
    const std::int64_t days = floorDiv(seconds, 86400);
    const std::int64_t secondOfDay = seconds - days * 86400;

    // Civil date from a day count, proleptic Gregorian (H. Hinnant's days_from_civil inverse).
    const std::int64_t z = days + 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const std::int64_t dayOfEra = z - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March, which puts the leap day last: day 0 has dayOfYear 306, so mp is 10,
    // day 1 and month 1.
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    std::array<char, httpDateLength> out{};
    char *p = out.data();
    const std::int64_t weekday = ((days % 7) + 7) % 7;
    p[0] = dayNames[weekday][0];
    p[1] = dayNames[weekday][1];
    p[2] = dayNames[weekday][2];
    p[3] = ',';
    p[4] = ' ';
    put2(p + 5, day);
    p[7] = ' ';
    p[8] = monthNames[month - 1][0];
    p[9] = monthNames[month - 1][1];
    p[10] = monthNames[month - 1][2];
    p[11] = ' ';
    // The format has room for four digits only; years outside 0..9999 are clamped.
    year = year < 0 ? 0 : (year > 9999 ? 9999 : year);
    put2(p + 12, year / 100);
    put2(p + 14, year % 100);
    p[16] = ' ';
    put2(p + 17, secondOfDay / 3600);
    p[19] = ':';
    put2(p + 20, secondOfDay / 60 % 60);
    p[22] = ':';
    put2(p + 23, secondOfDay % 60);
    p[25] = ' ';
    p[26] = 'G';
    p[27] = 'M';
    p[28] = 'T';
    return out;
}

// The view points into the cache's own array, so a call for another second overwrites it.
std::string_view DateCache::text(std::int64_t seconds) {
    if (seconds != seconds_) {
        text_ = formatHttpDate(seconds);
        seconds_ = seconds;
    }
    return {text_.data(), text_.size()};
}

} // namespace http
