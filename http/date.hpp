#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace http {

inline constexpr std::size_t httpDateLength = 29;

// The IMF-fixdate form of an HTTP-date (RFC 9110, section 5.6.7), always in GMT:
// "Sun, 06 Nov 1994 08:49:37 GMT". `seconds` counts from the Unix epoch.
std::array<char, httpDateLength> formatHttpDate(std::int64_t seconds);

// Remembers the text of the last second asked for, so a worker formats a date at most once a
// second: a hit costs a small fraction of formatting (bench/micro dateCacheHit, dateFormat). One
// per worker; not thread-safe.
class DateCache {
  public:
    std::string_view text(std::int64_t seconds);

  private:
    std::int64_t seconds_ = INT64_MIN;
    std::array<char, httpDateLength> text_{};
};

} // namespace http
