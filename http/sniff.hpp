#pragma once

#include <string_view>

namespace http {

// Maximum number of leading body bytes that content sniffing looks at.
inline constexpr std::size_t sniffLength = 512;

// The media type of a body that starts with `data`, found by the WHATWG MIME Sniffing rules
// (at most the first sniffLength bytes are looked at). Never empty: bytes that match no
// signature give "text/plain; charset=utf-8" when they hold no binary bytes and
// "application/octet-stream" otherwise. The result points to static storage.
std::string_view detectContentType(std::string_view data);

} // namespace http
