#pragma once

#include <string>
#include <string_view>

namespace http {

// Decodes %XX escapes of `text` into `out` (replacing its contents). False, with `out`
// unspecified, when a '%' is not followed by two hex digits.
bool percentDecode(std::string_view text, std::string &out);

// True when `path` is already in canonical form, that is cleanPath would return it unchanged.
// Cheap, so the common request needs no copy: far less than cleaning the path (bench/micro
// cleanPathCanonical, cleanPathRedirect).
bool isCleanPath(std::string_view path);

// The canonical form of a request path, replacing the contents of `out`: an empty path becomes
// "/", a missing leading "/" is added, runs of slashes collapse, "." segments go, ".." removes
// the segment before it (and stays at the root), and a trailing "/" the path had is kept.
void cleanPath(std::string_view path, std::string &out);

// Appends `path` to `out` with every byte that may not stand in a path segment
// (RFC 3986 pchar, plus "/") percent-encoded.
void appendEscapedPath(std::string_view path, std::string &out);

// Appends `text` to `out` with &, <, >, " and ' replaced by HTML character references.
void appendEscapedHtml(std::string_view text, std::string &out);

} // namespace http
