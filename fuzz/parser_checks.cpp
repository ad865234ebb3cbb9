/*
 * Checks the HTTP head parser, the empty-line skipper and the chunked decoder against slower,
 * independent readings of the same bytes. `checkParser` cuts the input into a payload and control
 * bytes, which choose the split offsets and the bytes put after a fault. The payload then goes
 * through the head checks once per scan path, and what follows a complete head goes through the
 * chunked checks. The same bytes are parsed whole, in two reads and byte by byte, and the answers
 * must agree. A check returns an empty string when its rules hold and otherwise a text naming the
 * first problem it reports.
 */
#include "fuzz/checks.hpp"
#include "fuzz/exact_copy.hpp"

#include "http/ascii.hpp"
#include "http/parser.hpp"
#include "http/scan.hpp"

#include <algorithm>
#include <vector>

namespace fuzz {

namespace {

// A split offset in 0..size chosen by two control bytes from `at`, or the middle without them.
std::size_t offsetFrom(std::span<const std::uint8_t> control, std::size_t at, std::size_t size) {
    // Short control input is normal, so a missing pair still yields a usable split: for a size of
    // 9 it is 4.
    if (control.size() < at + 2) {
        return size / 2;
    }
    // The pair is read low byte first. The modulus is size + 1 so that the end itself can be
    // chosen and an empty payload does not divide by zero: bytes 0x34 0x12 make 4660, and with
    // size 100 the offset is 4660 % 101 = 14.
    const std::size_t raw = control[at] | (std::size_t{control[at + 1]} << 8);
    return raw % (size + 1);
}

// The ranges are spelled out so that no locale plays a part. The searched view leaves out the
// literal's terminator, so a NUL byte is not found there and is no token byte; bytes from 0x80 up
// fail as well.
bool isTokenByte(char c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return alnum || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenByte);
}

// field-vchar, SP and HTAB (RFC 9110, section 5.5); obs-text counts as vchar.
bool isFieldValue(std::string_view text) {
    // An empty value passes. The cast matters where char is signed: a byte such as 0xe9 would be
    // negative there and fail the comparison with 0x20.
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '\t' || (byte >= 0x20 && byte != 0x7f);
    });
}

// Visible ASCII without '#', which would start a fragment, and a request target has none. Unlike a
// field value, a target may hold neither a space nor a byte from 0x80 up, and may not be empty.
bool isTarget(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7f && c != '#';
    });
}

// Tells whether a view the parser handed out points into `bytes`. A default-made view has a null
// pointer and passes only if empty; an empty view with a real pointer must still lie within the
// range, and its one-past-the-end position counts as inside.
bool inside(std::string_view view, std::string_view bytes) {
    if (view.data() == nullptr) {
        return view.empty();
    }
    return view.data() >= bytes.data() && view.data() + view.size() <= bytes.data() + bytes.size();
}

// The offset just past the first blank line ("\n\n" or "\n\r\n"), or npos.
std::size_t firstHeadEnd(std::string_view bytes) {
    // A plain byte scan that shares nothing with the parser, so that it can serve as the reference
    // for where a head ends. In "A\r\n\r\n" the newline at index 4 has '\r' and '\n' before it,
    // which gives 5.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\n') {
            continue;
        }
        // The index tests come first to keep the look-back inside the input. They also mean that a
        // single line ending at the very start is no blank line here: it needs another newline
        // before it.
        if ((i >= 1 && bytes[i - 1] == '\n') ||
            (i >= 2 && bytes[i - 1] == '\r' && bytes[i - 2] == '\n')) {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

bool hasField(const http::RequestHead &head, std::string_view name) {
    return std::any_of(head.fields.begin(), head.fields.end(), [&](const http::Field &field) {
        return http::equalsIgnoringCase(field.name, name);
    });
}

std::string statusName(http::ParseStatus status) {
    switch (status) {
    case http::ParseStatus::done:
        return "done";
    case http::ParseStatus::needMore:
        return "needMore";
    case http::ParseStatus::bad:
        return "bad";
    case http::ParseStatus::badVersion:
        return "badVersion";
    case http::ParseStatus::unknownCoding:
        return "unknownCoding";
    case http::ParseStatus::badExpectation:
        return "badExpectation";
    }
    // Reached only by a value outside the enumerators. Having no default case lets a compiler warn
    // when a new status is not named here.
    return "?";
}

// The comma-separated elements of every field called `name`, whitespace trimmed, empty ones
// dropped (RFC 9110, section 5.6.1).
std::vector<std::string_view> elements(const http::RequestHead &head, std::string_view name) {
    std::vector<std::string_view> out;
    for (const http::Field &field : head.fields) {
        if (!http::equalsIgnoringCase(field.name, name)) {
            continue;
        }
        std::string_view rest = field.value;
        for (;;) {
            const std::size_t comma = rest.find(',');
            // Without a comma, `comma` is npos and substr takes all that is left. For "a, ,b" the
            // three turns see "a", a blank that is trimmed away and dropped, and "b".
            std::string_view element = rest.substr(0, comma);
            while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) {
                element.remove_prefix(1);
            }
            while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) {
                element.remove_suffix(1);
            }
            if (!element.empty()) {
                out.push_back(element);
            }
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    return out;
}

bool anyElementIs(const std::vector<std::string_view> &list, std::string_view token) {
    return std::any_of(list.begin(), list.end(), [&](std::string_view element) {
        return http::equalsIgnoringCase(element, token);
    });
}

// What the head says about the connection and the body agrees with the fields it came from.
std::string checkFieldMeaning(const http::RequestHead &head) {
    const std::vector<std::string_view> connection = elements(head, "connection");
    if (head.wantsClose != anyElementIs(connection, "close")) {
        return "wantsClose disagrees with Connection";
    }
    if (head.wantsKeepAlive != anyElementIs(connection, "keep-alive")) {
        return "wantsKeepAlive disagrees with Connection";
    }
    // For HTTP/1.0 the flag must stay false whatever Expect says, which `checkDoneHead` tests, so
    // the comparison starts at minor version 1.
    if (head.minorVersion >= 1 &&
        head.expectsContinue != anyElementIs(elements(head, "expect"), "100-continue")) {
        return "expectsContinue disagrees with Expect";
    }
    if (head.hasHost) {
        const auto host = std::find_if(head.fields.begin(), head.fields.end(), [](const auto &f) {
            return http::equalsIgnoringCase(f.name, "host");
        });
        // The iterator is used without a test against end(): `checkDoneHead` has already refused a
        // head whose `hasHost` is set without such a field.
        if (host->value != head.host) {
            return "host is not the Host field's value";
        }
    } else if (!head.host.empty()) {
        return "a host without a Host field";
    }
    // Each element has to equal the parsed length, so "5, 5" agrees with 5 while "5, 6" fails
    // whichever of the two the parser took.
    for (const std::string_view element : elements(head, "content-length")) {
        std::uint64_t value = 0;
        for (const char c : element) {
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // The bound is tested before multiplying, since unsigned arithmetic would wrap
            // unnoticed. At 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and
            // passes, while for 6 the bound drops to 1844674407370955160 and the value is refused.
            // `digit` is meaningless for a byte that is no digit, but the first two tests return
            // before it is used.
            if (c < '0' || c > '9' || value > (UINT64_MAX - digit) / 10) {
                return "accepted a Content-Length that is no number: " + escapeBytes(element);
            }
            value = value * 10 + digit;
        }
        if (value != head.contentLength) {
            return "contentLength " + std::to_string(head.contentLength) + " but the field says " +
                   std::string(element);
        }
    }
    if (head.bodyKind == http::BodyKind::chunked) {
        const std::vector<std::string_view> codings = elements(head, "transfer-encoding");
        if (codings.empty() || !http::equalsIgnoringCase(codings.back(), "chunked")) {
            return "a chunked body whose last coding is not chunked";
        }
    }
    return {};
}

std::string checkDoneHead(std::string_view bytes, const http::ParseResult &result,
                          const http::RequestHead &head) {
    // Has to come first: the block below is cut with this length, and substr would silently
    // shorten it if it were too large.
    if (result.bytesUsed > bytes.size()) {
        return "bytesUsed " + std::to_string(result.bytesUsed) + " beyond the input size " +
               std::to_string(bytes.size());
    }
    const std::string_view block = bytes.substr(0, result.bytesUsed);
    if (!block.ends_with("\n\n") && !block.ends_with("\n\r\n")) {
        return "head does not end with a blank line";
    }
    // The ending alone would also fit a head that ran on to a later blank line; this pins it to
    // the first one.
    if (firstHeadEnd(bytes) != result.bytesUsed) {
        return "head ends at " + std::to_string(result.bytesUsed) +
               " but the first blank line ends elsewhere";
    }
    // These views must lie in the head itself, not merely in the input, so one that reaches into
    // the body is caught too. A head without Host leaves `host` empty, which `inside` accepts when
    // its pointer is null.
    const std::string_view views[] = {head.method, head.target, head.protocol, head.host};
    for (const std::string_view view : views) {
        if (!inside(view, block)) {
            return "a request-line view or the host lies outside the head";
        }
    }
    for (const http::Field &field : head.fields) {
        if (!inside(field.name, block) || !inside(field.value, block)) {
            return "a field view lies outside the head";
        }
        if (!isToken(field.name)) {
            return "field name is not a token: " + escapeBytes(field.name);
        }
        if (!isFieldValue(field.value)) {
            return "field value holds a control byte: " + escapeBytes(field.value);
        }
        if (!field.value.empty() && (field.value.front() == ' ' || field.value.front() == '\t' ||
                                     field.value.back() == ' ' || field.value.back() == '\t')) {
            return "field value keeps surrounding whitespace: " + escapeBytes(field.value);
        }
    }
    if (!isToken(head.method)) {
        return "method is not a non-empty token: " + escapeBytes(head.method);
    }
    if (!isTarget(head.target)) {
        return "target is empty or holds a byte a target cannot: " + escapeBytes(head.target);
    }
    if (head.minorVersion < 0 || head.minorVersion > 9) {
        return "minorVersion " + std::to_string(head.minorVersion) + " out of 0-9";
    }
    // The size test guards the index. With size 8 and the seven-byte prefix "HTTP/1.", index 7 is
    // the one digit that `minorVersion` must repeat.
    if (head.protocol.size() != 8 || !head.protocol.starts_with("HTTP/1.") ||
        head.protocol[7] != '0' + head.minorVersion) {
        return "protocol " + escapeBytes(head.protocol) + " does not match minorVersion";
    }
    // Every line of the head but the request line and the blank one is a field.
    const auto lines = static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
    // "GET / HTTP/1.1\r\nHost: a\r\n\r\n" has three newlines and one field. A line the parser
    // dropped, or joined to the one before, would break the sum.
    if (lines != head.fields.size() + 2) {
        return std::to_string(lines) + " lines but " + std::to_string(head.fields.size()) +
               " fields";
    }
    if (head.hasHost != hasField(head, "host")) {
        return "hasHost disagrees with the fields";
    }
    if (head.minorVersion >= 1 && !head.hasHost) {
        return "an HTTP/1.1 head without Host was accepted";
    }
    if (head.minorVersion == 0 && head.expectsContinue) {
        return "an HTTP/1.0 head expects 100-continue";
    }
    const bool hasLength = hasField(head, "content-length");
    const bool hasCoding = hasField(head, "transfer-encoding");
    if (hasLength && hasCoding) {
        return "both Content-Length and Transfer-Encoding accepted";
    }
    // The framing is checked both ways against the fields. "Content-Length: 0" counts as `none`,
    // so `length` promises its reader at least one byte, and `chunked` needs HTTP/1.1 or later.
    switch (head.bodyKind) {
    case http::BodyKind::none:
        if (hasCoding || head.contentLength != 0) {
            return "no body although the head frames one";
        }
        break;
    case http::BodyKind::length:
        if (!hasLength || head.contentLength == 0) {
            return "a length body without a non-zero Content-Length";
        }
        break;
    case http::BodyKind::chunked:
        if (!hasCoding || head.minorVersion == 0) {
            return "a chunked body without Transfer-Encoding, or on HTTP/1.0";
        }
        break;
    }
    return checkFieldMeaning(head);
}

// What a parse says that must not depend on how the bytes arrived: the status, the head's
// length, and after a failure the method (a sound HEAD's error reply has no content).
struct Answer {
    http::ParseStatus status = http::ParseStatus::needMore;
    std::size_t bytesUsed = 0;
    std::string method;

    bool operator==(const Answer &) const = default;
};

Answer answerOf(const http::ParseResult &result, const http::RequestHead &head) {
    Answer answer{result.status, result.bytesUsed, {}};
    // How much of the method is known while more bytes are needed depends on where the input was
    // cut, so it is left out of that answer.
    if (result.status != http::ParseStatus::needMore) {
        answer.method = head.method;
    }
    return answer;
}

std::string describe(const Answer &answer) {
    return statusName(answer.status) + "/" + std::to_string(answer.bytesUsed) + "/" +
           escapeBytes(answer.method);
}

// All that a parse tells its caller, as text to compare.
std::string everythingOf(const http::ParseResult &result, const http::RequestHead &head) {
    std::string text = std::to_string(static_cast<int>(result.status)) + " " +
                       std::to_string(result.bytesUsed) + " " + std::string(head.method);
    if (result.status == http::ParseStatus::done) {
        text += " " + std::string(head.target) + " " + std::string(head.protocol) + " " +
                std::to_string(head.minorVersion) + " host " + std::to_string(head.hasHost) +
                std::string(head.host) + " body " +
                std::to_string(static_cast<int>(head.bodyKind)) + " " +
                std::to_string(head.contentLength) + " " + std::to_string(head.wantsClose) +
                std::to_string(head.wantsKeepAlive) + std::to_string(head.expectsContinue);
        for (const http::Field &field : head.fields) {
            text += "\n" + std::string(field.name) + ": " + std::string(field.value);
        }
    }
    return text;
}

// Parses an exact copy of `bytes`, going on from `progress`.
Answer parseExact(std::string_view bytes, http::HeadProgress &progress) {
    const ExactCopy copy(bytes);
    http::RequestHead head;
    // `answerOf` takes the head by reference and reads it in its body, after parseHead has filled
    // it. Each call has a fresh buffer that is freed on return, so progress carried to another
    // call can't lean on the address of the earlier bytes.
    return answerOf(http::parseHead(copy.view(), progress, head), head);
}

Answer parseExact(std::string_view bytes) {
    http::HeadProgress progress;
    return parseExact(bytes, progress);
}

// First judges the whole payload, then demands the same answer from other ways of delivering it.
// `split` must not exceed the payload's size, which `offsetFrom` ensures.
std::string checkHead(std::string_view payload, std::size_t split, std::string_view tail) {
    const ExactCopy whole(payload);
    http::RequestHead head;
    http::HeadProgress judged;
    const http::ParseResult result = http::parseHead(whole.view(), judged, head);
    const Answer answer = answerOf(result, head);
    if (result.status == http::ParseStatus::done) {
        if (std::string problem = checkDoneHead(whole.view(), result, head); !problem.empty()) {
            return problem;
        }
    } else if (result.status == http::ParseStatus::needMore) {
        // A blank line ends the head, so once one is present the parser has to decide, either for
        // a head or for a fault.
        if (firstHeadEnd(payload) != std::string_view::npos) {
            return "needMore although the input holds a blank line";
        }
        if (judged.judged > payload.size()) {
            return "judged beyond the input";
        }
    }

    // One byte at a time, each call resuming the last: every prefix asks for more until the one
    // that decides, which gives the whole input's answer. Views into the one copy keep this
    // linear; the decisive prefixes are parsed again from exact copies below.
    std::size_t decidedAt = payload.size() + 1;
    http::HeadProgress progress;
    // The empty prefix and the whole payload are both included. `progress` lives across the turns
    // while `step` is new each time, so the deciding call has to deliver a complete head, not just
    // what its last byte added.
    for (std::size_t k = 0; k <= payload.size(); ++k) {
        http::RequestHead step;
        const http::ParseResult r = http::parseHead(whole.view().substr(0, k), progress, step);
        if (r.status == http::ParseStatus::needMore) {
            if (progress.judged > k) {
                return "judged " + std::to_string(progress.judged) + " beyond the prefix of " +
                       std::to_string(k);
            }
            continue;
        }
        if (answerOf(r, step) != answer) {
            return "byte by byte, the prefix of " + std::to_string(k) + " gives " +
                   describe(answerOf(r, step)) + " instead of " + describe(answer);
        }
        // Fed byte by byte, no line is there whole when it starts: every line goes step by step,
        // and what they found must be what the whole head's quicker lines found.
        if (everythingOf(r, step) != everythingOf(result, head)) {
            return "byte by byte: " + escapeBytes(everythingOf(r, step)) +
                   ", whole: " + escapeBytes(everythingOf(result, head));
        }
        decidedAt = k;
        break;
    }
    // `decidedAt` still holds size + 1 if no prefix decided, and that is right only when the whole
    // input asks for more too.
    if ((decidedAt > payload.size()) != (answer.status == http::ParseStatus::needMore)) {
        return "byte by byte, no prefix gives the whole input's " + describe(answer);
    }
    if (decidedAt <= payload.size()) {
        // These parses start without progress, and their copies end exactly at the cut. In the
        // loop above, a read past the prefix would still have landed inside the larger copy and
        // gone unnoticed. The test for 0 keeps the subtraction from wrapping.
        if (decidedAt > 0 && parseExact(payload.substr(0, decidedAt - 1)) != Answer{}) {
            return "the prefix before the deciding byte gives an answer";
        }
        if (parseExact(payload.substr(0, decidedAt)) != answer) {
            return "the deciding prefix of " + std::to_string(decidedAt) + ", parsed anew, gives " +
                   describe(parseExact(payload.substr(0, decidedAt)));
        }
        // What follows the deciding byte plays no part: other bytes after it give the same
        // answer.
        if (answer.status != http::ParseStatus::done) {
            const std::string other = std::string(payload.substr(0, decidedAt)) + std::string(tail);
            if (const Answer got = parseExact(other); got != answer) {
                return "other bytes after the first fault at " + std::to_string(decidedAt) +
                       " give " + describe(got) + " instead of " + describe(answer);
            }
        }
    }

    // The same bytes arriving in two reads: the answer may not depend on the split, also when
    // the second read ends right at the deciding byte or just before it.
    http::HeadProgress early;
    const Answer first = parseExact(payload.substr(0, split), early);
    // When the first read alone decides, there is nothing to resume; its answer must simply be the
    // whole input's.
    if (first.status != http::ParseStatus::needMore) {
        if (first != answer) {
            return "the prefix of " + std::to_string(split) + " gives " + describe(first) +
                   " instead of " + describe(answer);
        }
        return {};
    }
    if (early.judged > split) {
        return "judged " + std::to_string(early.judged) + " beyond the prefix of " +
               std::to_string(split);
    }
    // With 40 bytes decided at 30 and a split at 10, the second read ends at 29, which must still
    // ask for more, and at 30 and 40, which must give the answer. If nothing decides, `decidedAt`
    // is 41 and that end is skipped as beyond the payload.
    for (const std::size_t end : {decidedAt - 1, decidedAt, payload.size()}) {
        if (end < split || end > payload.size()) {
            continue;
        }
        const Answer want = end < decidedAt ? Answer{} : answer;
        // parseHead updates the progress it is given, so each end starts from its own copy of the
        // state after the first read.
        http::HeadProgress resumed = early;
        if (const Answer late = parseExact(payload.substr(0, end), resumed); late != want) {
            return "split at " + std::to_string(split) + ", resumed on " + std::to_string(end) +
                   " bytes, gives " + describe(late) + " instead of " + describe(want);
        }
    }
    // The lines that the first read held whole and those that went step by step across the
    // split make the same head as one read does.
    if (answer.status == http::ParseStatus::done) {
        http::HeadProgress resumed = early;
        http::RequestHead late;
        const http::ParseResult r = http::parseHead(whole.view(), resumed, late);
        if (everythingOf(r, late) != everythingOf(result, head)) {
            return "split at " + std::to_string(split) + ": " + escapeBytes(everythingOf(r, late)) +
                   ", whole: " + escapeBytes(everythingOf(result, head));
        }
    }
    return {};
}

std::string chunkedName(http::ChunkedDecoder::Status status) {
    switch (status) {
    case http::ChunkedDecoder::Status::needMore:
        return "needMore";
    case http::ChunkedDecoder::Status::done:
        return "done";
    case http::ChunkedDecoder::Status::bad:
        return "bad";
    }
    return "?";
}

// Feeds `bytes` in pieces of `piece` bytes (all at once for 0) until the body ends or fails.
http::ChunkedDecoder::Result feedInPieces(std::string_view bytes, std::size_t piece,
                                          std::string &problem) {
    http::ChunkedDecoder decoder;
    std::size_t total = 0;
    // The body runs once even for empty input, so that the decoder is also tried on a read of no
    // bytes.
    do {
        const std::string_view part = bytes.substr(total, piece == 0 ? bytes.size() : piece);
        const ExactCopy copy(part);
        const http::ChunkedDecoder::Result result = decoder.feed(copy.view());
        // The decoder has to take in all it was given before asking for more, because the loop
        // moves on by the whole piece. A breach is only noted here and the feeding goes on, so
        // callers must look at `problem` before they use the result.
        if (result.status == http::ChunkedDecoder::Status::needMore && result.used != part.size()) {
            problem = "needMore used " + std::to_string(result.used) + " of " +
                      std::to_string(part.size());
        }
        if (result.status == http::ChunkedDecoder::Status::done && result.used > part.size()) {
            problem = "done used more than it was given";
        }
        if (result.status != http::ChunkedDecoder::Status::needMore) {
            // `used` counts within the last piece, so the earlier pieces are added: for
            // "0\r\n\r\n" fed in single bytes, done comes on the fifth with 4 + 1 = 5.
            return {result.status, total + result.used};
        }
        total += part.size();
    } while (total < bytes.size());
    return {http::ChunkedDecoder::Status::needMore, total};
}

std::string checkChunked(std::string_view body, std::size_t split) {
    std::string problem;
    const http::ChunkedDecoder::Result whole = feedInPieces(body, 0, problem);
    if (!problem.empty()) {
        return "chunked: " + problem;
    }
    if (whole.status == http::ChunkedDecoder::Status::done &&
        !body.substr(0, whole.used).ends_with("\r\n")) {
        return "chunked: a body that ends without CRLF";
    }

    http::ChunkedDecoder decoder;
    const ExactCopy first(body.substr(0, split));
    // One decoder takes both reads, each from a buffer of its own. If the first read already ends
    // or fails the body, its count stands as it is; otherwise the second read's count is moved on
    // by `split`. A split at the end makes the second read empty.
    http::ChunkedDecoder::Result split2 = decoder.feed(first.view());
    if (split2.status == http::ChunkedDecoder::Status::needMore) {
        const ExactCopy second(body.substr(split));
        const http::ChunkedDecoder::Result rest = decoder.feed(second.view());
        split2 = {rest.status, split + rest.used};
    }
    const auto same = [&](const http::ChunkedDecoder::Result &other) {
        // A failed body has no length worth comparing.
        return other.status == whole.status &&
               (other.status == http::ChunkedDecoder::Status::bad || other.used == whole.used);
    };
    if (!same(split2)) {
        return "chunked: split at " + std::to_string(split) + " gives " +
               chunkedName(split2.status) + "/" + std::to_string(split2.used) + " instead of " +
               chunkedName(whole.status) + "/" + std::to_string(whole.used);
    }
    // `problem` is still empty here, since the whole-body run returned on any text in it, so what
    // it holds afterwards comes from this run.
    const http::ChunkedDecoder::Result bytewise = feedInPieces(body, 1, problem);
    if (!problem.empty()) {
        return "chunked, byte by byte: " + problem;
    }
    if (!same(bytewise)) {
        return "chunked: byte by byte gives " + chunkedName(bytewise.status) + "/" +
               std::to_string(bytewise.used) + " instead of " + chunkedName(whole.status) + "/" +
               std::to_string(whole.used);
    }
    return {};
}

std::string checkEmptyLines(std::string_view payload) {
    const std::size_t skipped = http::emptyLinePrefix(payload);
    if (skipped > payload.size()) {
        return "emptyLinePrefix beyond the input";
    }
    // The inner ++i steps over the '\n' of a "\r\n" pair, and the bound i + 1 < skipped refuses a
    // prefix that ends between the two. For "\r\n\nGET" with 3 skipped, the first turn takes
    // indices 0 and 1 and the second takes index 2.
    for (std::size_t i = 0; i < skipped; ++i) {
        if (payload[i] != '\n' &&
            !(payload[i] == '\r' && i + 1 < skipped && payload[++i] == '\n')) {
            return "emptyLinePrefix skipped a byte of no empty line";
        }
    }
    const std::string_view rest = payload.substr(skipped);
    // The skipping must also be complete: stopping early would leave an empty line in front of the
    // request line. A lone '\r' at the end is no such line.
    if (rest.starts_with("\n") || rest.starts_with("\r\n")) {
        return "emptyLinePrefix stopped before an empty line";
    }
    return {};
}

// What a parse of the whole payload gave, as text to compare.
std::string outcomeOf(std::string_view payload) {
    http::RequestHead head;
    const http::ParseResult result = http::parseHead(payload, head);
    return everythingOf(result, head);
}

// Heads up to this size are also checked split at every offset.
constexpr std::size_t everySplitUpTo = 512;

// Split anywhere, the first read's lines that were there whole and those left to the steps make
// the same head, or the same fault, as one read does.
std::string checkEverySplit(std::string_view payload) {
    const ExactCopy whole(payload);
    http::RequestHead head;
    const std::string want = everythingOf(http::parseHead(whole.view(), head), head);
    // Each offset parses the whole payload again, so the cost grows with the square of its size;
    // the caller limits that with `everySplitUpTo`. The full length is left out because it is the
    // single read itself.
    for (std::size_t k = 0; k < payload.size(); ++k) {
        const ExactCopy first(payload.substr(0, k));
        http::HeadProgress progress;
        http::RequestHead early;
        if (http::parseHead(first.view(), progress, early).status != http::ParseStatus::needMore) {
            continue; // decided by the prefix: the byte-by-byte check compares that answer
        }
        http::RequestHead late;
        const http::ParseResult r = http::parseHead(whole.view(), progress, late);
        if (const std::string got = everythingOf(r, late); got != want) {
            return "split at " + std::to_string(k) + ": " + escapeBytes(got) +
                   ", in one read: " + escapeBytes(want);
        }
    }
    return {};
}

// The checks hold on every scan path the CPU has, and each path gives the plain path's answer.
std::string checkEveryPath(std::string_view payload, std::size_t split, std::string_view tail) {
    // The chosen path is a setting that outlasts this function, so it is kept here and put back at
    // the end. For that reason the loop leaves by `break` on a problem and does not return.
    const http::ScanPath chosen = http::scanPath();
    std::string problem;
    std::string plain;
    for (const http::ScanPath path :
         {http::ScanPath::plain, http::ScanPath::sse2, http::ScanPath::avx2}) {
        // The paths are tried from narrowest to widest, so the first one beyond what the CPU has
        // ends the loop. Plain must stay first, because its outcome is what the others are
        // compared with.
        if (path > http::widestScanPath()) {
            break;
        }
        http::useScanPath(path);
        problem = checkHead(payload, split, tail);
        if (problem.empty() && payload.size() <= everySplitUpTo) {
            problem = checkEverySplit(payload);
        }
        // Agreement within one path does not show that two paths agree, hence this text from each.
        // It is owned text and can be kept while the next path is tried.
        const std::string outcome = outcomeOf(payload);
        if (path == http::ScanPath::plain) {
            plain = outcome;
        } else if (problem.empty() && outcome != plain) {
            problem =
                "the plain path gives " + escapeBytes(plain) + ", this one " + escapeBytes(outcome);
        }
        if (!problem.empty()) {
            problem.insert(0, std::string("on the ") + http::scanPathName(path) + " path: ");
            break;
        }
    }
    http::useScanPath(chosen);
    return problem;
}

} // namespace

// Control bytes 0 and 1 choose the head's split, 2 and 3 the chunked body's, and those from 4 on
// form the tail. Moving one of these changes what a stored input exercises. The result is empty if
// all checks pass.
std::string checkParser(std::span<const std::uint8_t> input) {
    const FuzzInput in = splitInput(input);
    if (std::string problem = checkEmptyLines(in.payload); !problem.empty()) {
        return problem;
    }
    // The control bytes after the split offsets stand in for other bytes after a fault.
    const std::string_view tail(reinterpret_cast<const char *>(in.control.data()),
                                in.control.size());
    if (std::string problem =
            checkEveryPath(in.payload, offsetFrom(in.control, 0, in.payload.size()),
                           tail.substr(std::min<std::size_t>(4, tail.size())));
        !problem.empty()) {
        return problem;
    }
    // The body after a complete head, or else the whole payload, as a chunked body.
    http::RequestHead head;
    const http::ParseResult result = http::parseHead(in.payload, head);
    // Cutting at `bytesUsed` comes after the head checks, which have already refused a length
    // beyond the payload. A payload that is no complete head goes to the decoder whole, so plain
    // chunked data is exercised without a request in front.
    const std::string_view body =
        result.status == http::ParseStatus::done ? in.payload.substr(result.bytesUsed) : in.payload;
    return checkChunked(body, offsetFrom(in.control, 2, body.size()));
}

} // namespace fuzz
