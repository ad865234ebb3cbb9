#include "http/parser.hpp"

#include "http/ascii.hpp"

#include <array>
#include <cstring>

namespace http {

namespace {

enum : std::uint8_t {
    tokenByte = 1,  // tchar, RFC 9110, section 5.6.2
    valueByte = 2,  // field-vchar, SP and HTAB, RFC 9110, section 5.5; never CR, so a bare CR fails
    targetByte = 4, // visible ASCII but '#': a fragment never belongs in a request target
    hostByte = 8,   // reg-name, IP literal and port characters, RFC 3986, section 3.2
};

constexpr bool contains(std::string_view set, int c) {
    return set.find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr std::array<std::uint8_t, 256> byteClasses = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        std::uint8_t bits = 0;
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (alnum || contains("!#$%&'*+-.^_`|~", c)) {
            bits |= tokenByte;
        }
        if (c == '\t' || (c >= 0x20 && c != 0x7f)) {
            bits |= valueByte;
        }
        if (c > 0x20 && c < 0x7f && c != '#') {
            bits |= targetByte;
        }
        if (alnum || contains("-._~!$&'()*+,;=:[]%", c)) {
            bits |= hostByte;
        }
        table[static_cast<std::size_t>(c)] = bits;
    }
    return table;
}();

bool allOf(std::string_view text, std::uint8_t kind) {
    for (const char c : text) {
        if ((byteClasses[static_cast<unsigned char>(c)] & kind) == 0) {
            return false;
        }
    }
    return true;
}

// Eight bytes at a time for the longer runs, request targets and field values. Measured against
// allOf alone: a browser's head 191 -> 136 ns, 4,615 -> 3,472 instructions (bench/micro
// parseBrowserRequest); a short curl head is even.
bool isTarget(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        const std::uint64_t word = wordAt(text, i);
        if (anyBelow(word, 0x21) || (word & highBits) != 0 || anyEqual(word, 0x7f) ||
            anyEqual(word, '#')) {
            return false;
        }
    }
    return allOf(text.substr(i), targetByte);
}

bool isFieldValue(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        const std::uint64_t word = wordAt(text, i);
        // Controls are rare and HTAB is allowed: only then is the word looked at byte by byte.
        if ((anyBelow(word, 0x20) || anyEqual(word, 0x7f)) &&
            !allOf(text.substr(i, 8), valueByte)) {
            return false;
        }
    }
    return allOf(text.substr(i), valueByte);
}

// Framing facts gathered over the fields, judged once the head is complete.
struct Framing {
    bool hasLength = false;
    bool hasCoding = false;
    bool unknownCoding = false;
    int chunkedCount = 0;
    bool chunkedLast = false;
    bool codingElements = false;
    bool badExpectation = false;
};

bool parseContentLength(std::string_view value, RequestHead &head, Framing &framing) {
    bool any = false;
    const bool ok = forEachElement(value, [&](std::string_view element) {
        if (element.size() > 18) {
            return false; // beyond any body worth framing, and no overflow below
        }
        std::uint64_t length = 0;
        for (const char c : element) {
            if (c < '0' || c > '9') {
                return false;
            }
            length = length * 10 + static_cast<std::uint64_t>(c - '0');
        }
        // Repeats are accepted only when they agree (RFC 9112, section 6.3).
        if (framing.hasLength && length != head.contentLength) {
            return false;
        }
        framing.hasLength = true;
        head.contentLength = length;
        any = true;
        return true;
    });
    return ok && any;
}

void parseTransferCoding(std::string_view value, Framing &framing) {
    framing.hasCoding = true;
    forEachElement(value, [&](std::string_view element) {
        framing.codingElements = true;
        if (equalsIgnoringCase(element, "chunked")) {
            ++framing.chunkedCount;
            framing.chunkedLast = true;
        } else {
            framing.unknownCoding = true;
            framing.chunkedLast = false;
        }
        return true;
    });
}

void parseConnection(std::string_view value, RequestHead &head) {
    forEachElement(value, [&](std::string_view element) {
        if (equalsIgnoringCase(element, "close")) {
            head.wantsClose = true;
        } else if (equalsIgnoringCase(element, "keep-alive")) {
            head.wantsKeepAlive = true;
        }
        return true;
    });
}

void parseExpect(std::string_view value, RequestHead &head, Framing &framing) {
    forEachElement(value, [&](std::string_view element) {
        if (equalsIgnoringCase(element, "100-continue")) {
            head.expectsContinue = true;
        } else {
            framing.badExpectation = true;
        }
        return true;
    });
}

ParseStatus parseRequestLine(std::string_view line, RequestHead &head) {
    // Exactly one SP between the three parts (RFC 9112, section 3).
    const std::size_t methodEnd = line.find(' ');
    if (methodEnd == 0 || methodEnd == std::string_view::npos) {
        return ParseStatus::bad;
    }
    const std::size_t targetEnd = line.find(' ', methodEnd + 1);
    if (targetEnd == std::string_view::npos || targetEnd == methodEnd + 1) {
        return ParseStatus::bad;
    }
    head.method = line.substr(0, methodEnd);
    head.target = line.substr(methodEnd + 1, targetEnd - methodEnd - 1);
    head.protocol = line.substr(targetEnd + 1);
    if (!allOf(head.method, tokenByte) || !isTarget(head.target)) {
        return ParseStatus::bad;
    }
    const std::string_view version = head.protocol;
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[5] < '0' ||
        version[5] > '9' || version[6] != '.' || version[7] < '0' || version[7] > '9') {
        return ParseStatus::bad;
    }
    if (version[5] != '1') {
        return ParseStatus::badVersion;
    }
    head.minorVersion = version[7] - '0';
    return ParseStatus::done;
}

ParseStatus parseField(std::string_view line, RequestHead &head, Framing &framing) {
    const std::size_t colon = line.find(':');
    // No whitespace may precede the colon, and a line starting with whitespace is an obsolete
    // line folding; both are rejected (RFC 9112, sections 5.1 and 5.2).
    if (colon == 0 || colon == std::string_view::npos) {
        return ParseStatus::bad;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimWhitespace(line.substr(colon + 1));
    if (!allOf(name, tokenByte) || !isFieldValue(value)) {
        return ParseStatus::bad;
    }
    head.fields.push_back({name, value});

    switch (name.size()) {
    case 4:
        if (equalsIgnoringCase(name, "host")) {
            // More than one Host, or an invalid one, is a bad request (RFC 9112, section 3.2).
            if (head.hasHost || !allOf(value, hostByte)) {
                return ParseStatus::bad;
            }
            head.hasHost = true;
            head.host = value;
        }
        break;
    case 6:
        if (equalsIgnoringCase(name, "expect")) {
            parseExpect(value, head, framing);
        }
        break;
    case 10:
        if (equalsIgnoringCase(name, "connection")) {
            parseConnection(value, head);
        }
        break;
    case 14:
        if (equalsIgnoringCase(name, "content-length") &&
            !parseContentLength(value, head, framing)) {
            return ParseStatus::bad;
        }
        break;
    case 17:
        if (equalsIgnoringCase(name, "transfer-encoding")) {
            parseTransferCoding(value, framing);
        }
        break;
    default:
        break;
    }
    return ParseStatus::done;
}

// A request is framed one way only; anything ambiguous is rejected so that no other reader of
// the same bytes can see a different message boundary (RFC 9112, section 6.3).
ParseStatus judgeFraming(RequestHead &head, const Framing &framing) {
    if (framing.hasCoding) {
        if (head.minorVersion == 0 || framing.hasLength || !framing.codingElements) {
            return ParseStatus::bad;
        }
        if (framing.unknownCoding) {
            return ParseStatus::unknownCoding;
        }
        if (framing.chunkedCount != 1 || !framing.chunkedLast) {
            return ParseStatus::bad;
        }
        head.bodyKind = BodyKind::chunked;
    } else if (framing.hasLength && head.contentLength > 0) {
        head.bodyKind = BodyKind::length;
    }
    if (head.minorVersion >= 1 && !head.hasHost) {
        return ParseStatus::bad;
    }
    // Expect means nothing in HTTP/1.0 (RFC 9110, section 10.1.1).
    if (head.minorVersion == 0) {
        head.expectsContinue = false;
    } else if (framing.badExpectation) {
        return ParseStatus::badExpectation;
    }
    return ParseStatus::done;
}

} // namespace

int errorStatus(ParseStatus status) {
    switch (status) {
    case ParseStatus::badVersion:
        return 505;
    case ParseStatus::unknownCoding:
        return 501;
    case ParseStatus::badExpectation:
        return 417;
    default:
        return 400;
    }
}

void RequestHead::clear() {
    method = target = protocol = host = {};
    minorVersion = 1;
    fields.clear();
    hasHost = false;
    bodyKind = BodyKind::none;
    contentLength = 0;
    wantsClose = wantsKeepAlive = expectsContinue = false;
}

std::size_t emptyLinePrefix(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (bytes[i] == '\n') {
            ++i;
        } else if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            i += 2;
        } else {
            break;
        }
    }
    return i;
}

namespace {

// The common case, a head that arrived whole or at least began in this call: every line is
// parsed as soon as its end is found, in the same pass that looks for the end of the head. A
// fault stops the parsing but not the search, so it is reported only with the whole head, as
// parseSlowly would. Measured against parseSlowly for every head: a curl head 68 -> 54 ns,
// 1,422 -> 1,231 instructions (bench/micro parseTypicalRequest).
ParseResult parseInOnePass(std::string_view bytes, RequestHead &head) {
    head.clear();
    Framing framing;
    ParseStatus status = ParseStatus::done;
    std::size_t lineStart = 0;
    bool first = true;
    while (lineStart < bytes.size()) {
        const void *found = std::memchr(bytes.data() + lineStart, '\n', bytes.size() - lineStart);
        if (found == nullptr) {
            break;
        }
        const auto lf = static_cast<std::size_t>(static_cast<const char *>(found) - bytes.data());
        std::size_t lineEnd = lf;
        if (lineEnd > lineStart && bytes[lineEnd - 1] == '\r') {
            --lineEnd;
        }
        const std::string_view line = bytes.substr(lineStart, lineEnd - lineStart);
        lineStart = lf + 1;
        if (!first && line.empty()) {
            if (status == ParseStatus::done) {
                status = judgeFraming(head, framing);
            }
            return status == ParseStatus::done ? ParseResult{status, lineStart, 0}
                                               : ParseResult{status, 0, 0};
        }
        if (status == ParseStatus::done) {
            status = first ? parseRequestLine(line, head) : parseField(line, head, framing);
            if (first && status != ParseStatus::done) {
                head.method = {}; // from a request line that failed, the method means nothing
            }
        }
        first = false;
    }
    return {ParseStatus::needMore, 0, bytes.size()};
}

// A head that arrives in pieces: only look for its end in the bytes not scanned before, and
// parse it once it is whole, so slow delivery costs linear time.
ParseResult parseSlowly(std::string_view bytes, std::size_t scannedBefore, RequestHead &head) {
    // An LF ends the head when the line it closes is empty: "\n\n" or "\n\r\n".
    std::size_t end = 0;
    std::size_t from = scannedBefore;
    for (;;) {
        const void *found = from < bytes.size()
                                ? std::memchr(bytes.data() + from, '\n', bytes.size() - from)
                                : nullptr;
        if (found == nullptr) {
            return {ParseStatus::needMore, 0, bytes.size()};
        }
        const auto lf = static_cast<std::size_t>(static_cast<const char *>(found) - bytes.data());
        if ((lf >= 1 && bytes[lf - 1] == '\n') ||
            (lf >= 2 && bytes[lf - 1] == '\r' && bytes[lf - 2] == '\n')) {
            end = lf + 1;
            break;
        }
        from = lf + 1;
    }
    return parseInOnePass(bytes.substr(0, end), head);
}

} // namespace

ParseResult parseHead(std::string_view bytes, std::size_t scannedBefore, RequestHead &head) {
    return scannedBefore == 0 ? parseInOnePass(bytes, head)
                              : parseSlowly(bytes, scannedBefore, head);
}

ChunkedDecoder::Result ChunkedDecoder::feed(std::string_view bytes) {
    const auto bad = [] { return Result{Status::bad, 0}; };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        const bool control = (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
        switch (step_) {
        case Step::sizeStart: {
            const int digit = hexValue(c);
            if (digit < 0) {
                return bad();
            }
            remaining_ = static_cast<std::uint64_t>(digit);
            step_ = Step::size;
            break;
        }
        case Step::size: {
            const int digit = hexValue(c);
            if (digit >= 0) {
                if (remaining_ >> 56 != 0) {
                    return bad(); // no chunk is that large; refuse before the value overflows
                }
                remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
            } else if (c == ' ' || c == '\t') {
                step_ = Step::extensionStart;
            } else if (c == ';') {
                step_ = Step::extension;
            } else if (c == '\r') {
                step_ = Step::sizeLf;
            } else {
                return bad();
            }
            break;
        }
        case Step::extensionStart:
            if (c == ';') {
                step_ = Step::extension;
            } else if (c == '\r') {
                step_ = Step::sizeLf;
            } else if (c != ' ' && c != '\t') {
                return bad();
            }
            break;
        case Step::extension:
            if (c == '\r') {
                step_ = Step::sizeLf;
            } else if (control) {
                return bad();
            }
            break;
        case Step::sizeLf:
            // Chunk framing insists on CRLF: a lone LF here is how framing gets misread.
            if (c != '\n') {
                return bad();
            }
            step_ = remaining_ == 0 ? Step::trailerStart : Step::data;
            break;
        case Step::data: {
            const std::size_t available = bytes.size() - i;
            const std::size_t take =
                remaining_ < available ? static_cast<std::size_t>(remaining_) : available;
            remaining_ -= take;
            i += take;
            if (remaining_ == 0) {
                step_ = Step::dataCr;
            }
            continue;
        }
        case Step::dataCr:
            if (c != '\r') {
                return bad();
            }
            step_ = Step::dataLf;
            break;
        case Step::dataLf:
            if (c != '\n') {
                return bad();
            }
            step_ = Step::sizeStart;
            break;
        case Step::trailerStart:
            if (c == '\r') {
                step_ = Step::endLf;
            } else if (control || c == ' ' || c == '\t') {
                return bad();
            } else {
                step_ = Step::trailer;
            }
            break;
        case Step::trailer:
            if (c == '\r') {
                step_ = Step::trailerLf;
            } else if (control) {
                return bad();
            }
            break;
        case Step::trailerLf:
            if (c != '\n') {
                return bad();
            }
            step_ = Step::trailerStart;
            break;
        case Step::endLf:
            if (c != '\n') {
                return bad();
            }
            return {Status::done, i + 1};
        }
        ++i;
    }
    return {Status::needMore, bytes.size()};
}

} // namespace http
