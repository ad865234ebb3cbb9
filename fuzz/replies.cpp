/*
 * Parses one HTTP/1.1 reply out of a byte string and returns an empty string, or a description of
 * the first rule it breaks. readReply moves a single cursor, pos, from the status line through the
 * fields to the body, and takeLine and readChunks advance that same cursor. The field checks run
 * before the body is read, because the framing fields, the status and the request side together
 * decide how many bytes the body takes. On success the cursor becomes the reply's size; after a
 * failure the Reply holds just what had been filled in so far.
 */
#include "fuzz/replies.hpp"

#include "fuzz/checks.hpp"
#include "http/ascii.hpp"
#include "http/reply.hpp"

#include <algorithm>

namespace fuzz {

namespace {

constexpr std::string_view crlf = "\r\n";

bool isTokenByte(char c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return alnum || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and fail
// the 0x20 test. They are accepted here, as is tab.
bool isValueByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\t' || (byte >= 0x20 && byte != 0x7f);
}

bool isDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes one CRLF-terminated line from `bytes` at `pos`; false when none is complete.
bool takeLine(std::string_view bytes, std::size_t &pos, std::string_view &line) {
    // A lone CR or LF does not end a line; it stays inside and is left for the caller's byte
    // checks to refuse. When no CRLF is found, pos and line keep their old values.
    const std::size_t end = bytes.find(crlf, pos);
    if (end == std::string_view::npos) {
        return false;
    }
    line = bytes.substr(pos, end - pos);
    pos = end + crlf.size();
    return true;
}

// Appends the decoded data to body and leaves pos just past the final CRLF. Chunks read before an
// error stay in body.
std::string readChunks(std::string_view bytes, std::size_t &pos, std::string &body) {
    for (;;) {
        std::string_view line;
        if (!takeLine(bytes, pos, line)) {
            return "chunked body cut short in a size line";
        }
        // Sixteen hex digits are the most that a 64-bit size holds. A lone "0" passes as the last
        // chunk, while "00" and "0a" are refused for their leading zero. A chunk extension fails
        // below, since ';' is not a hex digit.
        if (line.empty() || line.size() > 16 || (line.size() > 1 && line[0] == '0')) {
            return "bad chunk size line: " + escapeBytes(line);
        }
        std::size_t size = 0;
        for (const char c : line) {
            const int digit = http::hexValue(c);
            if (digit < 0) {
                return "bad chunk size line: " + escapeBytes(line);
            }
            // For "1a": 0 * 16 + 1 = 1, then 1 * 16 + 10 = 26 bytes.
            size = size * 16 + static_cast<std::size_t>(digit);
        }
        if (size == 0) {
            // The empty line has to come at once, so trailer fields after the last chunk are
            // refused.
            if (bytes.substr(pos, crlf.size()) != crlf) {
                return "last chunk not followed by CRLF";
            }
            pos += crlf.size();
            return {};
        }
        if (bytes.size() - pos < size + crlf.size()) {
            return "chunked body cut short in a chunk";
        }
        body.append(bytes.substr(pos, size));
        pos += size;
        if (bytes.substr(pos, crlf.size()) != crlf) {
            return "chunk data not followed by CRLF";
        }
        pos += crlf.size();
    }
}

} // namespace

// Returns the first match. An absent field and one with an empty value look the same here, so
// readReply uses count where presence matters.
std::string_view Reply::field(std::string_view name) const {
    for (const ReplyField &f : fields) {
        if (http::equalsIgnoringCase(f.name, name)) {
            return f.value;
        }
    }
    return {};
}

std::size_t Reply::count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(fields.begin(), fields.end(),
                      [&](const ReplyField &f) { return http::equalsIgnoringCase(f.name, name); }));
}

bool isConnectionErrorStatus(int status) {
    return status == 400 || status == 417 || status == 431 || status == 501 || status == 505;
}

// The callback returns false on a match, which stops forEachElement and makes it return false; the
// negation turns that into true. An empty list gives false.
bool hasToken(std::string_view list, std::string_view token) {
    return !http::forEachElement(
        list, [&](std::string_view element) { return !http::equalsIgnoringCase(element, token); });
}

std::string readReply(std::string_view bytes, RequestSide request, std::string_view date,
                      Reply &reply) {
    reply = Reply{};
    std::size_t pos = 0;
    std::string_view line;
    if (!takeLine(bytes, pos, line)) {
        return "no complete status line";
    }
    // "HTTP/1.1 " fills indexes 0 to 8, the status 9 to 11 and a space 12, so 13 characters are
    // needed before these indexes can be read.
    if (line.size() < 13 || !line.starts_with("HTTP/1.1 ") || !isDigits(line.substr(9, 3)) ||
        line[12] != ' ') {
        return "bad status line: " + escapeBytes(line);
    }
    reply.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    const std::string_view reason = line.substr(13);
    if (reply.status < 100 || reason.empty() || reason != http::reasonPhrase(reply.status)) {
        return "bad status line: " + escapeBytes(line);
    }
    for (;;) {
        if (!takeLine(bytes, pos, line)) {
            return "reply head cut short";
        }
        if (line.empty()) {
            break;
        }
        const std::size_t colon = line.find(':');
        // A space before the colon is refused too, as it is not a token byte.
        if (colon == 0 || colon == std::string_view::npos ||
            !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                         isTokenByte)) {
            return "bad field line: " + escapeBytes(line);
        }
        if (line.substr(colon, 2) != ": ") {
            return "field line without \": \": " + escapeBytes(line);
        }
        const std::string_view value = line.substr(colon + 2);
        if (!std::all_of(value.begin(), value.end(), isValueByte)) {
            return "field value with a control byte: " + escapeBytes(line);
        }
        // Both views point into bytes, which must outlive the fields.
        reply.fields.push_back({line.substr(0, colon), value});
    }

    for (const std::string_view name :
         {"Content-Length", "Transfer-Encoding", "Connection", "Content-Type", "Location"}) {
        if (reply.count(name) > 1) {
            return "more than one " + std::string(name);
        }
    }
    if (reply.count("Date") != 1 || reply.field("Date") != date) {
        return "not exactly one Date of the fixed time";
    }
    const bool hasLength = reply.count("Content-Length") == 1;
    const std::string_view lengthText = reply.field("Content-Length");
    // At most 18 digits keeps the value below 10^18, so the sum below cannot overflow 64 bits.
    if (hasLength && (!isDigits(lengthText) || lengthText.size() > 18 ||
                      (lengthText.size() > 1 && lengthText[0] == '0'))) {
        return "bad Content-Length: " + escapeBytes(lengthText);
    }
    const bool hasCoding = reply.count("Transfer-Encoding") == 1;
    if (hasCoding && reply.field("Transfer-Encoding") != "chunked") {
        return "Transfer-Encoding other than chunked";
    }
    if (hasLength && hasCoding) {
        return "both Content-Length and Transfer-Encoding";
    }
    std::size_t length = 0;
    // Without a Content-Length the text is empty and length stays 0.
    for (const char c : lengthText) {
        length = length * 10 + static_cast<std::size_t>(c - '0');
    }

    const std::string_view connection = reply.field("Connection");
    const std::string expectedBody =
        std::to_string(reply.status) + " " + std::string(reason) + "\n";
    // The size test comes before the indexing, and the order of the four fields counts. With
    // status 400 and reason "Bad Request", the expected body is 3 + 1 + 11 + 1 = 16 bytes.
    reply.isErrorReply = isConnectionErrorStatus(reply.status) && reply.fields.size() == 4 &&
                         reply.fields[0].name == "Date" && reply.fields[1].name == "Content-Type" &&
                         reply.fields[1].value == "text/plain; charset=utf-8" &&
                         reply.fields[2].name == "Content-Length" &&
                         reply.fields[3].name == "Connection" && connection == "close";

    const bool noContent = reply.status < 200 || reply.status == 204 || reply.status == 304;
    if (reply.isErrorReply) {
        // The connection ends after it; a reply to HEAD carries the head alone.
        if (length != expectedBody.size()) {
            return "error reply length is not that of \"" + escapeBytes(expectedBody) + "\"";
        }
        if (!request.isHead) {
            // substr stops at the end of the input, so a body cut short compares unequal.
            if (bytes.substr(pos, length) != expectedBody) {
                return "error reply body is not \"" + escapeBytes(expectedBody) + "\"";
            }
            reply.body = expectedBody;
            pos += length;
        }
        reply.framing = Reply::Framing::length;
    } else if (noContent) {
        if (hasLength || hasCoding) {
            return "a " + std::to_string(reply.status) + " reply frames a body";
        }
    } else if (request.isHead) {
        // No content follows a reply to HEAD, whatever its framing fields say.
    } else if (hasCoding) {
        if (request.minorVersion == 0) {
            return "chunked coding to an HTTP/1.0 request";
        }
        reply.framing = Reply::Framing::chunked;
        if (std::string problem = readChunks(bytes, pos, reply.body); !problem.empty()) {
            return problem;
        }
    } else if (hasLength) {
        // pos never exceeds bytes.size() here, so the subtraction cannot wrap.
        if (bytes.size() - pos < length) {
            return "body shorter than its Content-Length";
        }
        reply.framing = Reply::Framing::length;
        reply.body = bytes.substr(pos, length);
        pos += length;
    } else {
        if (request.minorVersion != 0) {
            return "a reply to HTTP/1.1 with a body and no framing";
        }
        reply.framing = Reply::Framing::closeDelimited;
        reply.body = bytes.substr(pos);
        // A body that runs until the connection closes takes all remaining bytes, so no further
        // reply can follow it.
        pos = bytes.size();
    }
    if (!reply.body.empty() && reply.count("Content-Type") != 1) {
        return "a body without Content-Type";
    }
    reply.size = pos;
    // Without a Connection field, a reply to HTTP/1.0 closes and a length-framed one to HTTP/1.1
    // does not.
    reply.closes = hasToken(connection, "close") ||
                   reply.framing == Reply::Framing::closeDelimited ||
                   (request.minorVersion == 0 && !hasToken(connection, "keep-alive"));
    return {};
}

} // namespace fuzz
