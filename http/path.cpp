#include "http/path.hpp"

#include "http/ascii.hpp"

namespace http {

// One pass, so decoded bytes are not looked at again: "%2541" becomes "%41", not "A". A "+" stays
// a plus.
bool percentDecode(std::string_view text, std::string &out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Since i is below the size, the subtraction cannot wrap; 3 counts the "%" and its two
        // digits.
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
    const std::size_t size = path.size();
    if (size == 0 || path[0] != '/') {
        return false;
    }
    // Every fault starts where a slash is followed by a slash or a dot: an empty segment, or a
    // "." or ".." one (a dot may also begin a longer segment, such as ".well-known"). A path
    // goes by in one pass over its bytes with no call, cheaper for the short paths of a route
    // table than finding each slash with memchr (bench/micro cleanPathCanonical).
    const char *const data = path.data();
    for (std::size_t i = 0; i + 1 < size; ++i) {
        if (data[i] != '/') {
            continue;
        }
        const char next = data[i + 1];
        if (next == '/') {
            return false;
        }
        if (next == '.') {
            const std::size_t left = size - i - 1; // from the dot on
            const bool dot = left == 1 || data[i + 2] == '/';
            const bool dots = left >= 2 && data[i + 2] == '.' && (left == 2 || data[i + 3] == '/');
            if (dot || dots) {
                return false;
            }
        }
    }
    return true;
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
            // For "/a/b" the last slash is at 2, leaving "/a"; for "/a" or "/" it is at 0, and the
            // root slash is kept.
            out.resize(slash == 0 ? 1 : slash);
            continue;
        }
        if (out.size() > 1) {
            out += '/';
        }
        out += segment;
    }
    // The size test keeps "/a/../" at "/" rather than "//".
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
