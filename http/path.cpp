#include "http/path.hpp"

#include "http/ascii.hpp"

#include <cstring>

namespace http {

bool percentDecode(std::string_view text, std::string &out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (text.size() - i < 3) {
            return false;
        }
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

bool isCleanPath(std::string_view path) {
    if (path.empty() || path[0] != '/') {
        return false;
    }
    // Every segment after a slash must be non-empty and neither "." nor "..", except that the
    // last one may be empty (a trailing slash). memchr finds the slashes and each segment is
    // judged by its length and bytes, with no compare call (bench/micro cleanPathCanonical).
    const char *const data = path.data();
    std::size_t start = 1;
    for (;;) {
        const auto *slash =
            static_cast<const char *>(std::memchr(data + start, '/', path.size() - start));
        const std::size_t end =
            slash == nullptr ? path.size() : static_cast<std::size_t>(slash - data);
        const std::size_t length = end - start;
        const bool dots = (length == 1 || length == 2) && data[start] == '.' &&
                          (length == 1 || data[start + 1] == '.');
        if (dots || (length == 0 && slash != nullptr)) {
            return false;
        }
        if (slash == nullptr) {
            return true;
        }
        start = end + 1;
    }
}

void cleanPath(std::string_view path, std::string &out) {
    out.clear();
    out += '/';
    // Lexical processing, segment by segment; `out` always starts with "/" and, between
    // segments, has no trailing slash unless it is the root.
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view segment = path.substr(i, end - i);
        i = end;
        if (segment == ".") {
            continue;
        }
        if (segment == "..") {
            const std::size_t slash = out.rfind('/');
            out.resize(slash == 0 ? 1 : slash);
            continue;
        }
        if (out.size() > 1) {
            out += '/';
        }
        out += segment;
    }
    if (!path.empty() && path.back() == '/' && out.size() > 1) {
        out += '/';
    }
}

void appendEscapedPath(std::string_view path, std::string &out) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (is(c, pathByte)) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
}

void appendEscapedHtml(std::string_view text, std::string &out) {
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&#34;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
            break;
        }
    }
}

} // namespace http
