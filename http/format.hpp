#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace http {

// Room for any double in fixed notation with six decimals: a sign, 309 digits, the point and six
// decimals.
inline constexpr std::size_t maxFixed6Length = 317;

// `value` as printf's "%f" writes it in the C locale: fixed notation, never an exponent, a minus
// sign whenever the sign bit is set, exactly six decimals rounded from the exact binary value
// with halfway cases to even, "." as the point, no grouping. Writes into `out` and returns a
// view of the text there.
std::string_view formatFixed6(double value, std::span<char, maxFixed6Length> out);

} // namespace http
