#include "http/parser.hpp"

#include "http/ascii.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace http {

namespace {

enum : std::uint8_t {
    tokenByte = 1,  // tchar, RFC 9110, section 5.6.2
    valueByte = 2,  // field-vchar, SP and HTAB, RFC 9110, section 5.5; never CR, so a bare CR fails
    targetByte = 4, // visible ASCII but '#': a fragment never belongs in a request target
    regNameByte = 8, // unreserved and sub-delims, RFC 3986, section 3.2.2 ('%' starts an escape)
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
        if (alnum || contains("-._~!$&'()*+,;=", c)) {
            bits |= regNameByte;
        }
        table[static_cast<std::size_t>(c)] = bits;
    }
    return table;
}();

bool is(char c, std::uint8_t kind) {
    return (byteClasses[static_cast<unsigned char>(c)] & kind) != 0;
}

bool allOf(std::string_view text, std::uint8_t kind) {
    return std::all_of(text.begin(), text.end(), [kind](char c) { return is(c, kind); });
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Eight bytes at a time for the longer runs, request targets and field values: faster than allOf
// alone on a browser's head, even on a short curl head (bench/micro parseRequest).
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

// ---- Authorities and targets (RFC 3986, sections 3.1 and 3.2).

// Every '%' followed by two hex digits.
bool hasWholeEscapes(std::string_view text) {
    for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 3)) {
        if (text.size() - i < 3 || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
            return false;
        }
    }
    return true;
}

bool isRegName(std::string_view text) {
    for (const char c : text) {
        if (!is(c, regNameByte) && c != '%') {
            return false;
        }
    }
    return hasWholeEscapes(text);
}

// dec-octet: 0 to 255 without leading zeros.
bool isDecOctet(std::string_view text) {
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0') ||
        !std::all_of(text.begin(), text.end(), isDigit)) {
        return false;
    }
    int value = 0;
    for (const char c : text) {
        value = value * 10 + (c - '0');
    }
    return value <= 255;
}

bool isIpv4Address(std::string_view text) {
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = text.find('.');
        if ((dot == std::string_view::npos) != (part == 3) || !isDecOctet(text.substr(0, dot))) {
            return false;
        }
        text.remove_prefix(part == 3 ? text.size() : dot + 1);
    }
    return true;
}

// Eight groups of one to four hex digits, or fewer around one "::" that stands for the zero
// groups left out; the last two groups may be written as an IPv4 address.
bool isIpv6Address(std::string_view text) {
    int groups = 0;
    bool compressed = false;
    if (text.starts_with("::")) {
        compressed = true;
        text.remove_prefix(2);
    }
    while (!text.empty()) {
        std::size_t digits = 0;
        while (digits < text.size() && hexValue(text[digits]) >= 0) {
            ++digits;
        }
        if (digits < text.size() && text[digits] == '.') {
            if (!isIpv4Address(text)) {
                return false;
            }
            groups += 2;
            break;
        }
        if (digits == 0 || digits > 4) {
            return false;
        }
        ++groups;
        text.remove_prefix(digits);
        if (text.empty()) {
            break;
        }
        if (text.front() != ':') {
            return false;
        }
        text.remove_prefix(1);
        if (text.starts_with(":")) {
            if (compressed) {
                return false;
            }
            compressed = true;
            text.remove_prefix(1);
        } else if (text.empty()) {
            return false; // one colon cannot end the address
        }
    }
    return compressed ? groups <= 7 : groups == 8;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool isIpFuture(std::string_view text) {
    if (text.empty() || toLowerAscii(text[0]) != 'v') {
        return false;
    }
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == text.size()) {
        return false;
    }
    const std::string_view version = text.substr(1, dot - 1);
    const std::string_view rest = text.substr(dot + 1);
    return std::all_of(version.begin(), version.end(), [](char c) { return hexValue(c) >= 0; }) &&
           std::all_of(rest.begin(), rest.end(),
                       [](char c) { return is(c, regNameByte) || c == ':'; });
}

bool isSchemeByte(char c, bool first) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return first ? alpha : alpha || isDigit(c) || c == '+' || c == '-' || c == '.';
}

// The forms a request target may take (RFC 9112, section 3.2): "*", origin-form, authority-form
// for CONNECT (taken as it stands), or absolute-form: a scheme, "://" and the rest. An http or
// https URI needs a host and may carry no userinfo (RFC 9110, sections 4.2.1 and 4.2.4); the
// path's percent-escapes must be whole, as its lookup decodes them.
bool isValidTargetForm(std::string_view method, std::string_view target) {
    if (target == "*") {
        return true;
    }
    if (target.front() != '/') {
        if (method == "CONNECT") {
            return true;
        }
        const std::size_t schemeEnd = target.find("://");
        if (schemeEnd == 0 || schemeEnd == std::string_view::npos) {
            return false;
        }
        for (std::size_t i = 0; i < schemeEnd; ++i) {
            if (!isSchemeByte(target[i], i == 0)) {
                return false;
            }
        }
        const std::string_view scheme = target.substr(0, schemeEnd);
        target.remove_prefix(schemeEnd + 3);
        const std::string_view authority = target.substr(0, target.find_first_of("/?"));
        if ((equalsIgnoringCase(scheme, "http") || equalsIgnoringCase(scheme, "https")) &&
            (authority.empty() || authority.front() == ':' || !isValidAuthority(authority))) {
            return false;
        }
        target.remove_prefix(authority.size());
    }
    return hasWholeEscapes(target.substr(0, target.find('?')));
}

// ---- Lines of a head.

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

// The value of a Content-Length: one or more decimal elements that agree (RFC 9112, section
// 6.3), in `length`.
bool parseContentLength(std::string_view value, std::uint64_t &length) {
    bool any = false;
    const bool ok = forEachElement(value, [&](std::string_view element) {
        if (element.size() > 18) {
            return false; // beyond any body worth framing, and no overflow below
        }
        std::uint64_t number = 0;
        for (const char c : element) {
            if (!isDigit(c)) {
                return false;
            }
            number = number * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (any && number != length) {
            return false;
        }
        length = number;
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
    const auto fail = [&head](ParseStatus status) {
        head.method = {}; // from a request line that failed, the method means nothing
        return status;
    };
    // Exactly one SP between the three parts (RFC 9112, section 3).
    const std::size_t methodEnd = line.find(' ');
    if (methodEnd == 0 || methodEnd == std::string_view::npos) {
        return fail(ParseStatus::bad);
    }
    const std::size_t targetEnd = line.find(' ', methodEnd + 1);
    if (targetEnd == std::string_view::npos || targetEnd == methodEnd + 1) {
        return fail(ParseStatus::bad);
    }
    head.method = line.substr(0, methodEnd);
    head.target = line.substr(methodEnd + 1, targetEnd - methodEnd - 1);
    head.protocol = line.substr(targetEnd + 1);
    if (!allOf(head.method, tokenByte) || !isTarget(head.target)) {
        return fail(ParseStatus::bad);
    }
    const std::string_view version = head.protocol;
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) ||
        version[6] != '.' || !isDigit(version[7])) {
        return fail(ParseStatus::bad);
    }
    if (version[5] != '1') {
        return fail(ParseStatus::badVersion);
    }
    head.minorVersion = version[7] - '0';
    // The line itself is sound: the method stays known, so that a HEAD still gets its error
    // reply without content.
    return isValidTargetForm(head.method, head.target) ? ParseStatus::done : ParseStatus::bad;
}

// `field-name ":" OWS field-value OWS` (RFC 9112, section 5): no whitespace may precede the
// colon, and a line starting with whitespace is an obsolete line folding; both are rejected
// (RFC 9112, sections 5.1 and 5.2).
bool splitField(std::string_view line, Field &field) {
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
        return false;
    }
    field.name = line.substr(0, colon);
    field.value = trimWhitespace(line.substr(colon + 1));
    return allOf(field.name, tokenByte) && isFieldValue(field.value);
}

ParseStatus parseField(std::string_view line, RequestHead &head, Framing &framing) {
    Field field;
    if (!splitField(line, field)) {
        return ParseStatus::bad;
    }
    const std::string_view name = field.name;
    const std::string_view value = field.value;
    head.fields.push_back(field);

    switch (name.size()) {
    case 4:
        if (equalsIgnoringCase(name, "host")) {
            // More than one Host, or an invalid one, is a bad request (RFC 9112, section 3.2).
            if (head.hasHost || !isValidAuthority(value)) {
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
        if (equalsIgnoringCase(name, "content-length")) {
            std::uint64_t length = 0;
            // Repeats are accepted only when they agree (RFC 9112, section 6.3).
            if (!parseContentLength(value, length) ||
                (framing.hasLength && length != head.contentLength)) {
                return ParseStatus::bad;
            }
            framing.hasLength = true;
            head.contentLength = length;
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

// The line that ends with the LF at `lf` and starts at `start`, without its CR.
std::string_view lineBetween(std::string_view bytes, std::size_t start, std::size_t lf) {
    std::size_t end = lf;
    if (end > start && bytes[end - 1] == '\r') {
        --end;
    }
    return bytes.substr(start, end - start);
}

// ---- A head that has not ended yet.
//
// Where its bytes stand: in a part of the request line, or among the field lines. The parts in
// their order.
enum class Part : std::uint8_t { method, target, version, fields };

struct Progress {
    Part part = Part::method;
    Part from = Part::method; // the part this call began in
    // For each part from `from` on, its first byte as far as known.
    std::array<std::size_t, 4> starts{};

    std::size_t &start(Part of) {
        return starts[static_cast<std::size_t>(of)];
    }
    std::size_t start(Part of) const {
        return starts[static_cast<std::size_t>(of)];
    }
};

// A resume point carries the part of the byte it points at as its remainder modulo 4 (method
// 1, target 2, version 3, fields 0), so a later call knows where it stands without looking back
// further than a version's length. Finding such a point costs re-checking a few bytes.
std::size_t partCode(Part part) {
    return (static_cast<std::size_t>(part) + 1) % 4;
}

Part partOfCode(std::size_t code) {
    return static_cast<Part>((code + 3) % 4);
}

Part partAt(const Progress &progress, std::size_t at) {
    Part part = progress.part;
    while (part > progress.from && progress.start(part) > at) {
        part = static_cast<Part>(static_cast<int>(part) - 1);
    }
    return part;
}

// The last point at `lower` or after it, up to `size`, whose remainder names its part; `lower`
// (where this call began, or 0: start again) when no later one does.
std::size_t resumePoint(const Progress &progress, std::size_t lower, std::size_t size) {
    for (std::size_t at = size; at > lower; --at) {
        if (at % 4 == partCode(partAt(progress, at))) {
            return at;
        }
    }
    return lower;
}

enum class LineScan : std::uint8_t { bad, open, ended };

// Follows a request line from `i`, where progress.part says which part the byte at `i` belongs
// to, up to the LF that ends it (`lineEnd`), and fails at the first byte that no request line
// can have where it stands: a method of tokens, a target of visible bytes, "HTTP/d.d", a line
// end.
LineScan scanRequestLine(std::string_view bytes, std::size_t i, Progress &progress,
                         std::size_t &lineEnd) {
    static constexpr std::string_view name = "HTTP/";
    for (; i < bytes.size(); ++i) {
        const char c = bytes[i];
        switch (progress.part) {
        case Part::method:
            if (c == ' ' && i > 0) {
                progress.part = Part::target;
                progress.start(Part::target) = i + 1;
            } else if (!is(c, tokenByte)) {
                return LineScan::bad;
            }
            break;
        case Part::target:
            if (c == ' ' && bytes[i - 1] != ' ') {
                progress.part = Part::version;
                progress.start(Part::version) = i + 1;
            } else if (!is(c, targetByte)) {
                return LineScan::bad;
            }
            break;
        case Part::version: {
            const std::size_t k = i - progress.start(Part::version);
            const bool fits = k < 5              ? c == name[k]
                              : k == 5 || k == 7 ? isDigit(c)
                              : k == 6           ? c == '.'
                              : k == 8           ? c == '\r' || c == '\n'
                                                 : k == 9 && c == '\n';
            if (!fits) {
                return LineScan::bad;
            }
            if (c == '\n') {
                lineEnd = i;
                progress.part = Part::fields;
                progress.start(Part::fields) = i + 1;
                return LineScan::ended;
            }
            break;
        }
        case Part::fields:
            return LineScan::ended;
        }
    }
    return LineScan::open;
}

// Whether the bytes from `i` of a field line whose LF has not arrived can still belong to one:
// a name at the start of the line (a space or tab there would be an obsolete line folding), no
// control byte but HTAB, and a CR only as the last byte.
bool fieldLineMayGoOn(std::string_view bytes, std::size_t i) {
    if (i < bytes.size() && bytes[i - 1] == '\n') {
        const char c = bytes[i];
        if (!is(c, tokenByte) && !(c == '\r' && i + 1 == bytes.size())) {
            return false;
        }
        ++i;
    }
    std::string_view rest = bytes.substr(std::min(i, bytes.size()));
    if (rest.ends_with('\r')) {
        rest.remove_suffix(1);
    }
    return isFieldValue(rest);
}

// The value of the nearest field line called `name` above the line starting at `lineStart`,
// which must be a field line. The lines above were judged sound before.
std::optional<std::string_view> fieldAbove(std::string_view bytes, std::size_t lineStart,
                                           std::string_view name) {
    std::size_t end = lineStart - 1; // the LF of the line above
    for (;;) {
        const void *found = ::memrchr(bytes.data(), '\n', end);
        if (found == nullptr) {
            return std::nullopt; // the line above is the request line
        }
        const auto start =
            static_cast<std::size_t>(static_cast<const char *>(found) - bytes.data()) + 1;
        const std::string_view line = lineBetween(bytes, start, end);
        if (line.size() > name.size() && line[name.size()] == ':' &&
            equalsIgnoringCase(line.substr(0, name.size()), name)) {
            return trimWhitespace(line.substr(name.size() + 1));
        }
        end = start - 1;
    }
}

// What the lines above say about Host and Content-Length, for judging field lines that end in
// the new bytes: looked up once per call in the bytes themselves, as the parser keeps nothing
// between calls. Each lookup stops at the nearest line it needs (the first Host line has to
// look at all), so a head costs linear time however it is split.
struct LinesAbove {
    bool hostKnown = false;
    bool hasHost = false;
    bool lengthKnown = false;
    bool hasLength = false;
    std::uint64_t contentLength = 0;
};

bool judgeFieldLine(std::string_view bytes, std::size_t lineStart, std::string_view line,
                    LinesAbove &above) {
    Field field;
    if (!splitField(line, field)) {
        return false;
    }
    if (equalsIgnoringCase(field.name, "host")) {
        if (!isValidAuthority(field.value)) {
            return false;
        }
        if (!above.hostKnown) {
            above.hasHost = fieldAbove(bytes, lineStart, "host").has_value();
            above.hostKnown = true;
        }
        if (above.hasHost) {
            return false;
        }
        above.hasHost = true;
    } else if (equalsIgnoringCase(field.name, "content-length")) {
        std::uint64_t length = 0;
        if (!parseContentLength(field.value, length)) {
            return false;
        }
        if (!above.lengthKnown) {
            const std::optional<std::string_view> value =
                fieldAbove(bytes, lineStart, "content-length");
            above.hasLength = value.has_value() && parseContentLength(*value, above.contentLength);
            above.lengthKnown = true;
        }
        if (above.hasLength && length != above.contentLength) {
            return false;
        }
        above.hasLength = true;
        above.contentLength = length;
    }
    return true;
}

// The common case, a head that arrived whole or at least began in this call: every line is
// parsed as soon as its end is found, in the same pass that looks for the end of the head, and
// what there is of an unfinished last line is checked too.
ParseResult parseInOnePass(std::string_view bytes, RequestHead &head) {
    head.clear();
    Framing framing;
    std::size_t lineStart = 0;
    bool first = true;
    Progress progress;
    while (lineStart < bytes.size()) {
        const void *found = std::memchr(bytes.data() + lineStart, '\n', bytes.size() - lineStart);
        if (found == nullptr) {
            break;
        }
        const auto lf = static_cast<std::size_t>(static_cast<const char *>(found) - bytes.data());
        const std::string_view line = lineBetween(bytes, lineStart, lf);
        lineStart = lf + 1;
        if (first) {
            progress.start(Part::fields) = lineStart;
        } else if (line.empty()) {
            const ParseStatus status = judgeFraming(head, framing);
            return status == ParseStatus::done ? ParseResult{status, lineStart, 0}
                                               : ParseResult{status, 0, 0};
        }
        const ParseStatus status =
            first ? parseRequestLine(line, head) : parseField(line, head, framing);
        if (status != ParseStatus::done) {
            return {status, 0, 0};
        }
        first = false;
    }
    if (first) {
        std::size_t lineEnd = 0;
        if (scanRequestLine(bytes, 0, progress, lineEnd) == LineScan::bad) {
            return {ParseStatus::bad, 0, 0};
        }
    } else {
        if (!fieldLineMayGoOn(bytes, lineStart)) {
            return {ParseStatus::bad, 0, 0};
        }
        progress.part = Part::fields;
        progress.start(Part::target) = static_cast<std::size_t>(head.target.data() - bytes.data());
        progress.start(Part::version) =
            static_cast<std::size_t>(head.protocol.data() - bytes.data());
    }
    return {ParseStatus::needMore, 0, resumePoint(progress, 0, bytes.size())};
}

// Parses the request line again after a field line failed, so that the failure names its
// method as a whole parse would.
ParseResult failInFields(std::string_view bytes, RequestHead &head) {
    head.clear();
    const auto lf = static_cast<std::size_t>(
        static_cast<const char *>(std::memchr(bytes.data(), '\n', bytes.size())) - bytes.data());
    (void)parseRequestLine(lineBetween(bytes, 0, lf), head);
    return {ParseStatus::bad, 0, 0};
}

// A head that goes on from an earlier call: the bytes before `resume` were found sound then.
// Only the new bytes are looked at, each line judged as it ends without keeping what it says;
// once the blank line is there, the head is parsed whole, once.
ParseResult parseOnwards(std::string_view bytes, std::size_t resume, RequestHead &head) {
    Progress progress;
    progress.part = progress.from = partOfCode(resume % 4);
    progress.start(progress.part) = resume;
    if (progress.part == Part::version) {
        // The version is at most "HTTP/d.d" and a CR: its SP lies close behind.
        std::size_t sp = resume;
        while (sp > 0 && resume - sp < 10 && bytes[sp - 1] != ' ') {
            --sp;
        }
        if (sp == 0 || bytes[sp - 1] != ' ') {
            return parseInOnePass(bytes, head); // not a point this parser gave out
        }
        progress.start(Part::version) = sp;
    }
    std::size_t i = resume;
    if (progress.part != Part::fields) {
        std::size_t lineEnd = 0;
        switch (scanRequestLine(bytes, i, progress, lineEnd)) {
        case LineScan::bad:
            head.clear();
            return {ParseStatus::bad, 0, 0};
        case LineScan::open:
            return {ParseStatus::needMore, 0, resumePoint(progress, resume, bytes.size())};
        case LineScan::ended: {
            head.clear();
            const ParseStatus status = parseRequestLine(lineBetween(bytes, 0, lineEnd), head);
            if (status != ParseStatus::done) {
                return {status, 0, 0};
            }
            i = lineEnd + 1;
            break;
        }
        }
    }

    LinesAbove above;
    // Where the line at `i` starts: unknown until needed when this call began among the fields.
    std::size_t lineStart = progress.from == Part::fields ? std::string_view::npos : i;
    const std::size_t checkedUpTo = i;
    while (i < bytes.size()) {
        const void *found = std::memchr(bytes.data() + i, '\n', bytes.size() - i);
        if (found == nullptr) {
            break;
        }
        const auto lf = static_cast<std::size_t>(static_cast<const char *>(found) - bytes.data());
        if (lineStart == std::string_view::npos) {
            // A line that began before this call: its start is the LF before it.
            lineStart =
                static_cast<std::size_t>(
                    static_cast<const char *>(::memrchr(bytes.data(), '\n', i)) - bytes.data()) +
                1;
        }
        const std::string_view line = lineBetween(bytes, lineStart, lf);
        if (line.empty()) {
            return parseInOnePass(bytes.substr(0, lf + 1), head);
        }
        if (!judgeFieldLine(bytes, lineStart, line, above)) {
            return failInFields(bytes, head);
        }
        i = lineStart = lf + 1;
    }
    // A CR checked last time must still be followed by its LF.
    const std::size_t from =
        i == checkedUpTo && i > 0 && i < bytes.size() && bytes[i - 1] == '\r' ? i - 1 : i;
    if (!fieldLineMayGoOn(bytes, from)) {
        return failInFields(bytes, head);
    }
    return {ParseStatus::needMore, 0, resumePoint(progress, resume, bytes.size())};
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

bool isValidAuthority(std::string_view text) {
    std::string_view port;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        const std::string_view literal = text.substr(1, close - 1);
        if (!isIpv6Address(literal) && !isIpFuture(literal)) {
            return false;
        }
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            return false;
        }
        port = rest.substr(std::min<std::size_t>(1, rest.size()));
    } else {
        const std::size_t colon = text.find(':');
        if (!isRegName(text.substr(0, colon))) {
            return false;
        }
        port = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
    }
    return std::all_of(port.begin(), port.end(), isDigit);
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

ParseResult parseHead(std::string_view bytes, std::size_t scannedBefore, RequestHead &head) {
    if (scannedBefore == 0 || scannedBefore > bytes.size()) {
        return parseInOnePass(bytes, head);
    }
    return parseOnwards(bytes, scannedBefore, head);
}

ChunkedDecoder::Result ChunkedDecoder::feed(std::string_view bytes) {
    const auto bad = [] { return Result{Status::bad, 0, 0, 0}; };
    std::size_t data = 0;
    const auto result = [&data](Status status, std::size_t used) {
        return Result{status, used, data, used - data};
    };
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
            data += take;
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
        // Trailer fields have the syntax of header fields (RFC 9112, section 7.1.2): a token
        // name right before the colon, a value without controls.
        case Step::trailerStart:
            if (c == '\r') {
                step_ = Step::endLf;
            } else if (is(c, tokenByte)) {
                step_ = Step::trailerName;
            } else {
                return bad(); // no name, or a folded line
            }
            break;
        case Step::trailerName:
            if (c == ':') {
                step_ = Step::trailerValue;
            } else if (!is(c, tokenByte)) {
                return bad(); // whitespace before the colon, or no colon at all
            }
            break;
        case Step::trailerValue:
            if (c == '\r') {
                step_ = Step::trailerLf;
            } else if (!is(c, valueByte)) {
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
            return result(Status::done, i + 1);
        }
        ++i;
    }
    return result(Status::needMore, bytes.size());
}

} // namespace http
