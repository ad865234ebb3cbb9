// Just enough reply framing for the load tools: find the end of a reply head, its status code
// and Content-Length, and so where the next reply starts. Not a general HTTP client: every
// reply the tools ask for has a Content-Length.
#pragma once

#include <charconv>
#include <cstddef>
#include <string_view>

namespace bench {

struct ReplyScan {
    bool complete = false;
    bool malformed = false;
    int status = 0;
    std::size_t size = 0; // bytes of the whole reply, head and body, when complete
};

// True when text, in ASCII lower case, is lower.
inline bool equalsLower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch =
            text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (ch != lower[i]) {
            return false;
        }
    }
    return true;
}

// Scans the reply at the front of bytes. Views nothing after it returns.
inline ReplyScan scanReply(std::string_view bytes) {
    ReplyScan scan;
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
        return scan;
    }
    const std::string_view head = bytes.substr(0, headEnd + 2);
    constexpr std::string_view versionPrefix = "HTTP/1.";
    if (!head.starts_with(versionPrefix) || head.size() < 12) {
        scan.malformed = true;
        return scan;
    }
    const std::string_view code = head.substr(9, 3);
    if (std::from_chars(code.data(), code.data() + code.size(), scan.status).ec != std::errc{}) {
        scan.malformed = true;
        return scan;
    }
    std::size_t length = 0;
    for (std::size_t pos = head.find("\r\n") + 2; pos < head.size();) {
        const std::size_t eol = head.find("\r\n", pos);
        const std::string_view line = head.substr(pos, eol - pos);
        pos = eol + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        if (!equalsLower(line.substr(0, colon), "content-length")) {
            continue;
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        if (std::from_chars(value.data(), value.data() + value.size(), length).ec != std::errc{}) {
            scan.malformed = true;
            return scan;
        }
    }
    const std::size_t total = headEnd + 4 + length;
    if (bytes.size() >= total) {
        scan.complete = true;
        scan.size = total;
    }
    return scan;
}

} // namespace bench
