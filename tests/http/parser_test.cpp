#include "http/parser.hpp"

#include "fuzz/exact_copy.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

std::ostream &operator<<(std::ostream &os, ParseStatus status) {
    constexpr const char *names[] = {"done",       "needMore",      "bad",
                                     "badVersion", "unknownCoding", "badExpectation"};
    return os << names[static_cast<int>(status)];
}

std::ostream &operator<<(std::ostream &os, ChunkedDecoder::Status status) {
    constexpr const char *names[] = {"needMore", "done", "bad"};
    return os << names[static_cast<int>(status)];
}

} // namespace http

namespace {

using namespace std::string_view_literals;
using http::BodyKind;
using http::ChunkedDecoder;
using http::ParseStatus;

// What a parse found, copied out of the views so it outlives the input.
struct Outcome {
    ParseStatus status = ParseStatus::needMore;
    std::size_t bytesUsed = 0;
    std::string method, target, protocol, host;
    int minorVersion = 1;
    bool hasHost = false;
    BodyKind bodyKind = BodyKind::none;
    std::uint64_t contentLength = 0;
    bool wantsClose = false, wantsKeepAlive = false, expectsContinue = false;
    std::vector<std::pair<std::string, std::string>> fields;

    bool operator==(const Outcome &) const = default;
};

Outcome outcomeOf(const http::ParseResult &result, const http::RequestHead &head) {
    Outcome o;
    o.status = result.status;
    if (result.status != ParseStatus::done) {
        return o; // the head is unspecified after a failure
    }
    o.bytesUsed = result.bytesUsed;
    o.method = head.method;
    o.target = head.target;
    o.protocol = head.protocol;
    o.host = head.host;
    o.minorVersion = head.minorVersion;
    o.hasHost = head.hasHost;
    o.bodyKind = head.bodyKind;
    o.contentLength = head.contentLength;
    o.wantsClose = head.wantsClose;
    o.wantsKeepAlive = head.wantsKeepAlive;
    o.expectsContinue = head.expectsContinue;
    for (const http::Field &f : head.fields) {
        o.fields.emplace_back(f.name, f.value);
    }
    return o;
}

// gtest's hook for printing a value, hence the name.
void PrintTo(const Outcome &o, std::ostream *os) { // NOLINT(readability-identifier-naming)
    *os << o.status << " used=" << o.bytesUsed << " " << o.method << " " << o.target << " "
        << o.protocol << " fields=" << o.fields.size();
}

Outcome parseCopy(std::string_view input, std::size_t scannedBefore,
                  std::size_t *scanned = nullptr) {
    const fuzz::ExactCopy bytes(input);
    http::RequestHead head;
    const http::ParseResult result = http::parseHead(bytes.view(), scannedBefore, head);
    if (scanned != nullptr) {
        *scanned = result.scanned;
    }
    return outcomeOf(result, head);
}

// Parses `input` whole, then as the connection meets it when the bytes arrive in pieces: every
// prefix shorter than `headEnd` must ask for more, and resuming with its `scanned` must give the
// whole input's answer. Both a split in two at every offset and one byte at a time are tried.
Outcome parseAllSplits(std::string_view input, std::size_t headEnd) {
    Outcome whole = parseCopy(input, 0);
    for (std::size_t k = 0; k < headEnd; ++k) {
        SCOPED_TRACE("split at " + std::to_string(k));
        std::size_t scanned = 0;
        const Outcome first = parseCopy(input.substr(0, k), 0, &scanned);
        EXPECT_EQ(first.status, ParseStatus::needMore);
        EXPECT_LE(scanned, k);
        EXPECT_EQ(parseCopy(input, scanned), whole);
    }
    std::size_t scanned = 0;
    for (std::size_t k = 0; k < headEnd; ++k) {
        const Outcome step = parseCopy(input.substr(0, k), scanned, &scanned);
        if (step.status != ParseStatus::needMore) {
            ADD_FAILURE() << "byte by byte: " << step.status << " at " << k;
            return whole;
        }
    }
    EXPECT_EQ(parseCopy(input, scanned), whole) << "byte by byte";
    return whole;
}

// Every input is exactly one head (or a part of one), so no prefix of it is complete.
struct StatusCase {
    const char *name;
    std::string_view input;
    ParseStatus want;
};

constexpr StatusCase statusCases[] = {
    // Complete heads.
    {"simple", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::done},
    {"lf line ends", "GET / HTTP/1.1\nHost: a\n\n", ParseStatus::done},
    {"mixed line ends", "GET / HTTP/1.1\nHost: a\r\n\n", ParseStatus::done},
    {"lf then crlf blank line", "GET / HTTP/1.1\r\nHost: a\n\r\n", ParseStatus::done},
    {"http/1.0 without host", "GET / HTTP/1.0\r\n\r\n", ParseStatus::done},
    {"higher minor version", "GET / HTTP/1.9\r\nHost: a\r\n\r\n", ParseStatus::done},
    {"method of token symbols", "!#$%&'*+-.^_`|~09az / HTTP/1.1\r\nHost: a\r\n\r\n",
     ParseStatus::done},
    {"asterisk target", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::done},
    {"absolute-form target", "GET http://a/b?c=d HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::done},
    {"authority-form target", "CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n", ParseStatus::done},
    {"target of every visible byte but #",
     "GET /!\"$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~ HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::done},
    {"empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", ParseStatus::done},
    {"ip literal host with port", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", ParseStatus::done},
    {"host of reg-name bytes", "GET / HTTP/1.1\r\nHost: a-b.c_d~e!$&'()*+,;=%41\r\n\r\n",
     ParseStatus::done},
    {"empty field value", "GET / HTTP/1.1\r\nHost: a\r\nX:\r\n\r\n", ParseStatus::done},
    {"htab and obs-text in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\tb\x80\xff\r\n\r\n",
     ParseStatus::done},
    {"content-length identical repeats",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
     ParseStatus::done},
    {"content-length identical list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\n",
     ParseStatus::done},
    {"content-length of 18 digits",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 999999999999999999\r\n\r\n", ParseStatus::done},
    {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
     ParseStatus::done},
    {"expect ignored on 1.0", "GET / HTTP/1.0\r\nExpect: 200-ok\r\n\r\n", ParseStatus::done},
    // Incomplete heads.
    {"nothing", "", ParseStatus::needMore},
    {"request line only", "GET / HTTP/1.1\r\n", ParseStatus::needMore},
    {"no blank line", "GET / HTTP/1.1\r\nHost: a\r\n", ParseStatus::needMore},
    {"blank line without its lf", "GET / HTTP/1.1\r\nHost: a\r\n\r", ParseStatus::needMore},
    // Request line.
    {"blank line for a request line", "\r\n\r\n", ParseStatus::bad},
    {"two spaces after method", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"two spaces after target", "GET /  HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"leading space", " GET / HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"trailing space", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"htab as separator", "GET\t/ HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"no target", "GET HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"no version", "GET /\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"method not a token", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"space in target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"fragment in target", "GET /a#b HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"control byte in target", "GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"delete in target", "GET /a\x7f HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"non-ascii in target", "GET /\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"lowercase protocol", "GET / http/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"version without minor", "GET / HTTP/1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"version without minor digit", "GET / HTTP/1.\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"two-digit minor", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"two-digit major", "GET / HTTP/11.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"letter for major", "GET / HTTP/a.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"comma for point", "GET / HTTP/1,1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"other protocol name", "GET / HTTQ/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"major 2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", ParseStatus::badVersion},
    {"major 0", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", ParseStatus::badVersion},
    {"major 9", "GET / HTTP/9.1\r\n\r\n", ParseStatus::badVersion},
    // Bare CR.
    {"bare cr in target", "GET /a\rb HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"bare cr ending request line", "GET / HTTP/1.1\rHost: a\r\n\r\n", ParseStatus::bad},
    {"bare cr in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", ParseStatus::bad},
    {"cr cr lf line end", "GET / HTTP/1.1\r\nHost: a\r\r\n\r\n", ParseStatus::bad},
    {"bare cr before blank line", "GET / HTTP/1.1\r\nHost: a\r\n\r\r\n\r\n", ParseStatus::bad},
    // Field lines.
    {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", ParseStatus::bad},
    {"htab before colon", "GET / HTTP/1.1\r\nHost\t: a\r\n\r\n", ParseStatus::bad},
    {"no colon", "GET / HTTP/1.1\r\nHost: a\r\nX a\r\n\r\n", ParseStatus::bad},
    {"empty name", "GET / HTTP/1.1\r\nHost: a\r\n: a\r\n\r\n", ParseStatus::bad},
    {"name not a token", "GET / HTTP/1.1\r\nHost: a\r\nX(y): a\r\n\r\n", ParseStatus::bad},
    {"obs-fold with space", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n", ParseStatus::bad},
    {"obs-fold with htab", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n\tb\r\n\r\n", ParseStatus::bad},
    {"first field line folded", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", ParseStatus::bad},
    {"nul in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n"sv, ParseStatus::bad},
    {"escape in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x1b\r\n\r\n", ParseStatus::bad},
    {"delete in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n", ParseStatus::bad},
    {"vertical tab in value", "GET / HTTP/1.1\r\nHost: a\r\nX: \va\r\n\r\n", ParseStatus::bad},
    // Host.
    {"no host on 1.1", "GET / HTTP/1.1\r\nX: a\r\n\r\n", ParseStatus::bad},
    {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"two hosts on 1.0", "GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", ParseStatus::bad},
    {"space in host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", ParseStatus::bad},
    {"slash in host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", ParseStatus::bad},
    {"userinfo in host", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", ParseStatus::bad},
    {"non-ascii in host", "GET / HTTP/1.1\r\nHost: \xc3\xa9\r\n\r\n", ParseStatus::bad},
    // Content-Length.
    {"content-length not digits", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5a\r\n\r\n",
     ParseStatus::bad},
    {"content-length negative", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n",
     ParseStatus::bad},
    {"content-length with plus", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n",
     ParseStatus::bad},
    {"content-length in hex", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x5\r\n\r\n",
     ParseStatus::bad},
    {"content-length empty", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n",
     ParseStatus::bad},
    {"content-length only a comma", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: ,\r\n\r\n",
     ParseStatus::bad},
    {"content-length space inside", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5 5\r\n\r\n",
     ParseStatus::bad},
    {"content-length of 19 digits",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000000000000000\r\n\r\n", ParseStatus::bad},
    {"content-length conflicting repeats",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
     ParseStatus::bad},
    {"content-length conflicting list",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 6\r\n\r\n", ParseStatus::bad},
    {"content-length then an empty one",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length:\r\n\r\n",
     ParseStatus::bad},
    // Transfer-Encoding.
    {"content-length and chunked",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
     ParseStatus::bad},
    {"chunked and content-length",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n",
     ParseStatus::bad},
    {"transfer-encoding on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
     ParseStatus::bad},
    {"chunked twice in a list",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", ParseStatus::bad},
    {"chunked twice in two fields",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
     "chunked\r\n\r\n",
     ParseStatus::bad},
    {"transfer-encoding empty", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n",
     ParseStatus::bad},
    {"gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
     ParseStatus::unknownCoding},
    {"gzip then chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     ParseStatus::unknownCoding},
    {"chunked with a parameter",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked;x=1\r\n\r\n",
     ParseStatus::unknownCoding},
    // Expect.
    {"expect other than 100-continue", "GET / HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\n\r\n",
     ParseStatus::badExpectation},
    {"expect 100-continue and more", "GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue, x\r\n\r\n",
     ParseStatus::badExpectation},
};

TEST(ParseHead, StatusOfEveryCaseInEverySplit) {
    for (const StatusCase &c : statusCases) {
        SCOPED_TRACE(c.name);
        const Outcome got = parseAllSplits(c.input, c.input.size());
        EXPECT_EQ(got.status, c.want);
        if (got.status == ParseStatus::done) {
            EXPECT_EQ(got.bytesUsed, c.input.size());
        }
    }
}

// Targets and field values are checked eight bytes at a time: every byte, at every place
// within and after the first words, must decide on its own.
TEST(ParseHead, EveryByteAtEveryOffsetOfTargetsAndValues) {
    for (int b = 0; b < 256; ++b) {
        if (b == '\n') {
            continue; // ends the line, whatever the rules for the field
        }
        const char byte = static_cast<char>(b);
        // Visible ASCII except '#'; field values also take SP, HTAB and obs-text.
        const bool inTarget = b > 0x20 && b < 0x7f && b != '#';
        const bool inValue = b == '\t' || (b >= 0x20 && b != 0x7f);
        for (std::size_t offset = 0; offset < 20; ++offset) {
            SCOPED_TRACE(testing::Message() << "byte " << b << " at offset " << offset);
            std::string text(20, 'a');
            text[offset] = byte;
            http::RequestHead head;
            const std::string target = "GET /" + text + " HTTP/1.1\r\nHost: a\r\n\r\n";
            EXPECT_EQ(http::parseHead(target, 0, head).status,
                      inTarget ? ParseStatus::done : ParseStatus::bad);
            const std::string value = "GET / HTTP/1.1\r\nHost: a\r\nX-Any: " + text + "\r\n\r\n";
            EXPECT_EQ(http::parseHead(value, 0, head).status,
                      inValue ? ParseStatus::done : ParseStatus::bad);
        }
    }
}

// What a complete head must yield. Fields not named keep these defaults.
struct Head {
    std::string_view method = "GET";
    std::string_view target = "/";
    std::string_view protocol = "HTTP/1.1";
    int minorVersion = 1;
    std::string_view host = "a";
    bool hasHost = true;
    BodyKind bodyKind = BodyKind::none;
    std::uint64_t contentLength = 0;
    bool wantsClose = false;
    bool wantsKeepAlive = false;
    bool expectsContinue = false;
};

struct HeadCase {
    const char *name;
    std::string_view input;
    Head want;
};

constexpr HeadCase headCases[] = {
    {"simple", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", {}},
    {"1.0 without host",
     "HEAD /x?y HTTP/1.0\r\n\r\n",
     {.method = "HEAD",
      .target = "/x?y",
      .protocol = "HTTP/1.0",
      .minorVersion = 0,
      .host = "",
      .hasHost = false}},
    {"minor version 9",
     "GET / HTTP/1.9\r\nHost: a\r\n\r\n",
     {.protocol = "HTTP/1.9", .minorVersion = 9}},
    {"host trimmed, any case", "GET / HTTP/1.1\r\nhOST: \t[::1]:80 \r\n\r\n", {.host = "[::1]:80"}},
    {"absolute-form target keeps the host field",
     "GET http://b/c HTTP/1.1\r\nHost: a\r\n\r\n",
     {.target = "http://b/c"}},
    {"content-length",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\n\r\n",
     {.method = "POST", .bodyKind = BodyKind::length, .contentLength = 12}},
    {"content-length zero means no body",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
     {.method = "POST"}},
    {"content-length leading zeros",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 007\r\n\r\n",
     {.method = "POST", .bodyKind = BodyKind::length, .contentLength = 7}},
    {"content-length list with empty elements",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5,\r\nContent-Length: 5\r\n\r\n",
     {.method = "POST", .bodyKind = BodyKind::length, .contentLength = 5}},
    {"content-length of 18 digits",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 999999999999999999\r\n\r\n",
     {.method = "POST", .bodyKind = BodyKind::length, .contentLength = 999999999999999999}},
    {"chunked, any case",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ChunKed\r\n\r\n",
     {.method = "POST", .bodyKind = BodyKind::chunked}},
    {"chunked in a list with empty elements",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: , chunked ,\r\n\r\n",
     {.method = "POST", .bodyKind = BodyKind::chunked}},
    {"connection close",
     "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
     {.wantsClose = true}},
    {"connection close in a list, any case",
     "GET / HTTP/1.1\r\nHost: a\r\nConnection: upgrade,CLOSE\r\n\r\n",
     {.wantsClose = true}},
    {"connection keep-alive",
     "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
     {.protocol = "HTTP/1.0",
      .minorVersion = 0,
      .host = "",
      .hasHost = false,
      .wantsKeepAlive = true}},
    {"connection tokens over two fields",
     "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nconnection: close\r\n\r\n",
     {.wantsClose = true, .wantsKeepAlive = true}},
    {"connection token that only starts with close",
     "GET / HTTP/1.1\r\nHost: a\r\nConnection: closed, keep-alives\r\n\r\n",
     {}},
    {"expect 100-continue, any case",
     "GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\n\r\n",
     {.expectsContinue = true}},
    {"expect 100-continue ignored on 1.0",
     "GET / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n",
     {.protocol = "HTTP/1.0", .minorVersion = 0, .host = "", .hasHost = false}},
};

TEST(ParseHead, CompleteHeadsYieldTheirParts) {
    for (const HeadCase &c : headCases) {
        SCOPED_TRACE(c.name);
        const Outcome got = parseAllSplits(c.input, c.input.size());
        ASSERT_EQ(got.status, ParseStatus::done);
        EXPECT_EQ(got.bytesUsed, c.input.size());
        EXPECT_EQ(got.method, c.want.method);
        EXPECT_EQ(got.target, c.want.target);
        EXPECT_EQ(got.protocol, c.want.protocol);
        EXPECT_EQ(got.minorVersion, c.want.minorVersion);
        EXPECT_EQ(got.host, c.want.host);
        EXPECT_EQ(got.hasHost, c.want.hasHost);
        EXPECT_EQ(got.bodyKind, c.want.bodyKind);
        EXPECT_EQ(got.contentLength, c.want.contentLength);
        EXPECT_EQ(got.wantsClose, c.want.wantsClose);
        EXPECT_EQ(got.wantsKeepAlive, c.want.wantsKeepAlive);
        EXPECT_EQ(got.expectsContinue, c.want.expectsContinue);
    }
}

TEST(ParseHead, FieldsKeepOrderAndCaseWithValuesTrimmed) {
    const std::string_view input = "GET / HTTP/1.1\r\n"
                                   "Host:a\r\n"
                                   "X-One:  spaced  out \t\r\n"
                                   "x-one:\tsecond\r\n"
                                   "Empty: \t \r\n"
                                   "Raw: \x80\xff\r\n"
                                   "\r\n";
    const Outcome got = parseAllSplits(input, input.size());
    ASSERT_EQ(got.status, ParseStatus::done);
    const std::vector<std::pair<std::string, std::string>> want = {{"Host", "a"},
                                                                   {"X-One", "spaced  out"},
                                                                   {"x-one", "second"},
                                                                   {"Empty", ""},
                                                                   {"Raw", "\x80\xff"}};
    EXPECT_EQ(got.fields, want);
}

TEST(ParseHead, BytesUsedEndsAtTheBlankLine) {
    struct Case {
        const char *name;
        std::string_view head;
        std::string_view after;
    };
    constexpr Case cases[] = {
        {"body follows", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n", "abc"},
        {"body of blank lines", "POST / HTTP/1.0\r\nContent-Length: 4\r\n\r\n", "\r\n\r\n"},
        {"pipelined request", "GET /a HTTP/1.1\r\nHost: a\r\n\r\n",
         "GET /b HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"lf blank line", "GET / HTTP/1.0\n\n", "GET"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = std::string(c.head) + std::string(c.after);
        const Outcome got = parseAllSplits(input, c.head.size());
        EXPECT_EQ(got.status, ParseStatus::done);
        EXPECT_EQ(got.bytesUsed, c.head.size());
    }
}

TEST(EmptyLinePrefix, SkipsOnlyWholeEmptyLines) {
    struct Case {
        const char *name;
        std::string_view input;
        std::size_t want;
    };
    constexpr Case cases[] = {
        {"nothing", "", 0},
        {"request line", "GET / HTTP/1.1\r\n", 0},
        {"crlf", "\r\nGET", 2},
        {"lf", "\nGET", 1},
        {"mixed run", "\r\n\n\r\n\nGET", 6},
        {"only empty lines", "\r\n\r\n", 4},
        {"lone cr at the end waits", "\r\n\r", 2},
        {"cr not followed by lf", "\r\rGET", 0},
        {"space is not empty", " \r\nGET", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fuzz::ExactCopy bytes(c.input);
        EXPECT_EQ(http::emptyLinePrefix(bytes.view()), c.want);
    }
}

// The search for the blank line resumes where the last call stopped: bytes before scannedBefore
// are not looked at again, which is what keeps a head delivered in small pieces linear.
TEST(ParseHead, ResumesAfterScannedBytes) {
    const std::string_view input = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    std::size_t scanned = 0;
    EXPECT_EQ(parseCopy(input, input.size(), &scanned).status, ParseStatus::needMore);
    EXPECT_EQ(scanned, input.size());

    // 1 MiB of field lines, one byte at a time: quadratic rescanning would need hours here.
    std::string big = "GET / HTTP/1.1\r\nHost: a\r\n";
    std::size_t lines = 0;
    while (big.size() < (std::size_t{1} << 20)) {
        big += "X-Filler-" + std::to_string(lines++) + ": some value\r\n";
    }
    big += "\r\n";
    const std::string_view all = big;
    http::RequestHead head;
    scanned = 0;
    for (std::size_t k = 0; k < all.size(); ++k) {
        const http::ParseResult r = http::parseHead(all.substr(0, k), scanned, head);
        ASSERT_EQ(r.status, ParseStatus::needMore) << "at " << k;
        scanned = r.scanned;
    }
    const http::ParseResult r = http::parseHead(all, scanned, head);
    ASSERT_EQ(r.status, ParseStatus::done);
    EXPECT_EQ(r.bytesUsed, all.size());
    EXPECT_EQ(head.fields.size(), lines + 1);
    EXPECT_EQ(head.fields.back().value, "some value");
}

// Chunked bodies: `body` is the whole body for done; `after` (the next request) stays unread.
// `data` is how many of the body's bytes are chunk data, the rest being framing.
using Status = ChunkedDecoder::Status;

struct ChunkCase {
    const char *name;
    std::string_view body;
    Status want;
    std::size_t data = 0;
    std::string_view after = "";
};

constexpr ChunkCase chunkCases[] = {
    {"last chunk only", "0\r\n\r\n", Status::done},
    {"one chunk", "5\r\nhello\r\n0\r\n\r\n", Status::done, 5},
    {"two chunks", "1\r\na\r\n2\r\nbc\r\n0\r\n\r\n", Status::done, 3},
    {"uppercase hex", "A\r\n0123456789\r\n0\r\n\r\n", Status::done, 10},
    {"lowercase hex", "1f\r\n0123456789012345678901234567890\r\n0\r\n\r\n", Status::done, 31},
    {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", Status::done, 5},
    {"data holding crlf", "4\r\n\r\n\r\n\r\n0\r\n\r\n", Status::done, 4},
    {"extensions", "5;a=b;c\r\nhello\r\n0;last\r\n\r\n", Status::done, 5},
    {"quoted extension value", "5;a=\"b c\"\r\nhello\r\n0\r\n\r\n", Status::done, 5},
    {"whitespace before semicolon", "5 ;a\r\nhello\r\n0\t \t;b\r\n\r\n", Status::done, 5},
    {"obs-text in extension", "5;a=\x80\r\nhello\r\n0\r\n\r\n", Status::done, 5},
    {"trailer fields", "0\r\nX: a\r\nY:\tb\r\n\r\n", Status::done},
    {"trailer of every kind of field byte", "3\r\nabc\r\n0\r\n!#$%&'*+-.^_`|~09azAZ: a\t\x80 b \r\nE:\r\n\r\n",
     Status::done, 3},
    {"next request not consumed", "0\r\n\r\n", Status::done, 0, "GET / HTTP/1.1\r\n\r\n"},
    {"next chunk-like bytes not consumed", "2\r\nab\r\n0\r\n\r\n", Status::done, 2, "0\r\n\r\n"},
    {"nothing", "", Status::needMore},
    {"partial data", "5\r\nhel", Status::needMore, 3},
    {"before final crlf", "0\r\nX: a\r\n", Status::needMore},
    {"largest size", "fffffffffffffff\r\n", Status::needMore},
    {"non-hex size", "g\r\nabc\r\n", Status::bad},
    {"hex digit then junk", "5g\r\nhello\r\n", Status::bad},
    {"empty size", "\r\n\r\n", Status::bad},
    {"space before size", " 5\r\nhello\r\n", Status::bad},
    {"sign before size", "+5\r\nhello\r\n", Status::bad},
    {"extension without size", ";a\r\n", Status::bad},
    {"overflowing size", "10000000000000000\r\n", Status::bad},
    {"size of 16 f", "ffffffffffffffff\r\n", Status::bad},
    {"bare lf after size", "5\nhello\r\n0\r\n\r\n", Status::bad},
    {"bare cr after size", "5\rhello\r\n0\r\n\r\n", Status::bad},
    {"bare lf after extension", "5;a\nhello\r\n0\r\n\r\n", Status::bad},
    {"control byte in extension", "5;a\x01\r\nhello\r\n0\r\n\r\n", Status::bad},
    {"delete in extension", "5;a\x7f\r\nhello\r\n0\r\n\r\n", Status::bad},
    {"junk after whitespace", "5 a\r\nhello\r\n", Status::bad},
    {"missing crlf after data", "5\r\nhello!\r\n0\r\n\r\n", Status::bad},
    {"bare lf after data", "5\r\nhello\n0\r\n\r\n", Status::bad},
    {"cr without lf after data", "5\r\nhello\r0\r\n\r\n", Status::bad},
    {"bare lf after last chunk line", "0\r\n\n", Status::bad},
    {"bare lf in trailer", "0\r\nX: a\n\r\n", Status::bad},
    {"folded trailer", "0\r\nX: a\r\n b\r\n\r\n", Status::bad},
    {"control byte in trailer", "0\r\nX: \x01\r\n\r\n", Status::bad},
    {"delete in trailer", "0\r\nX: a\x7f\r\n\r\n", Status::bad},
    {"trailer without colon", "0\r\nX a\r\n\r\n", Status::bad},
    {"trailer name alone", "0\r\nX\r\n\r\n", Status::bad},
    {"space before a trailer's colon", "0\r\nX : a\r\n\r\n", Status::bad},
    {"htab before a trailer's colon", "0\r\nX\t: a\r\n\r\n", Status::bad},
    {"empty trailer name", "0\r\n: a\r\n\r\n", Status::bad},
    {"trailer name not a token", "0\r\nX(y): a\r\n\r\n", Status::bad},
    {"obs-text in a trailer name", "0\r\nX\x80: a\r\n\r\n", Status::bad},
    {"final cr without lf", "0\r\n\rX", Status::bad},
};

struct Decoded {
    Status status = Status::needMore;
    std::size_t used = 0; // over every feed
    std::size_t data = 0;
    std::size_t framing = 0;
};

// Feeds the pieces in turn, each from an exactly sized heap copy, until one gives an answer.
Decoded decodePieces(const std::vector<std::string_view> &pieces) {
    ChunkedDecoder decoder;
    Decoded total;
    for (const std::string_view piece : pieces) {
        const fuzz::ExactCopy bytes(piece);
        const ChunkedDecoder::Result r = decoder.feed(bytes.view());
        total.used += r.used;
        total.data += r.dataBytes;
        total.framing += r.framingBytes;
        total.status = r.status;
        if (r.status != Status::bad) {
            EXPECT_EQ(r.dataBytes + r.framingBytes, r.used) << "every byte used is one or the other";
        }
        if (r.status != Status::needMore) {
            break;
        }
        EXPECT_EQ(r.used, piece.size()) << "a partial body is consumed whole";
    }
    return total;
}

TEST(ChunkedDecoder, EveryCaseInEverySplit) {
    for (const ChunkCase &c : chunkCases) {
        SCOPED_TRACE(c.name);
        const std::string input = std::string(c.body) + std::string(c.after);
        const std::string_view all = input;
        // A failure is found in the piece holding the faulty byte, after the pieces before it
        // were taken, so only the status of a failure is compared.
        const auto check = [&](const std::vector<std::string_view> &pieces) {
            const Decoded got = decodePieces(pieces);
            EXPECT_EQ(got.status, c.want);
            if (c.want != Status::bad) {
                EXPECT_EQ(got.used, c.body.size());
                EXPECT_EQ(got.data, c.data);
                EXPECT_EQ(got.framing, c.body.size() - c.data);
            }
        };
        check({all});
        for (std::size_t k = 0; k <= all.size(); ++k) {
            SCOPED_TRACE("split at " + std::to_string(k));
            check({all.substr(0, k), all.substr(k)});
        }
        std::vector<std::string_view> bytes;
        for (std::size_t k = 0; k < all.size(); ++k) {
            bytes.push_back(all.substr(k, 1));
        }
        SCOPED_TRACE("byte by byte");
        check(bytes);
    }
}

TEST(ChunkedDecoder, ResetStartsANewBody) {
    ChunkedDecoder decoder;
    EXPECT_EQ(decoder.feed("5\r\nhel").status, Status::needMore);
    decoder.reset();
    const ChunkedDecoder::Result r = decoder.feed("0\r\n\r\n");
    EXPECT_EQ(r.status, Status::done);
    EXPECT_EQ(r.used, 5U);
}

} // namespace
