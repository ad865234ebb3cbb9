/*
 * Checks the request head parser, the authority check, the empty line skipper and the chunked body
 * decoder, mostly against tables of inputs with the answer each must give. A head case goes
 * through parseAllSplits, which parses it whole, from each prefix, resumed after each prefix and
 * byte by byte, and compares Outcome values that own their text. The caller then checks the
 * returned whole-input answer against its table row, since agreement among the splits would not
 * show that the answer is right. Body cases take a similar way through decodePieces, where one
 * decoder is fed piece after piece and its counts are added up. The remaining tests cover the scan
 * paths, the cost of slow delivery and the decoder's reset.
 */
#include "http/parser.hpp"
#include "http/scan.hpp"

#include "fuzz/exact_copy.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// The enumerator's number indexes the names, so they must stand in the order of ParseStatus, and a
// new enumerator needs its name here or the index runs past the array. It lives in namespace http
// so that argument-dependent lookup finds it both from gtest and from PrintTo below.
std::ostream &operator<<(std::ostream &os, ParseStatus status) {
    constexpr const char *names[] = {"done",       "needMore",      "bad",
                                     "badVersion", "unknownCoding", "badExpectation"};
    return os << names[static_cast<int>(status)];
}

// Indexed by number as above, but with an order of its own: here needMore comes first and done
// second, so the two arrays cannot be exchanged.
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
    // The defaults are themselves an expected value: outcomeOf returns them unchanged for
    // needMore, and parseAllSplits compares each undecided prefix with Outcome{}. Changing a
    // default here changes nothing in what the parser must do, as both sides of that comparison
    // move together.
    ParseStatus status = ParseStatus::needMore;
    std::size_t bytesUsed = 0;
    std::string method, target, protocol, host;
    int minorVersion = 1;
    bool hasHost = false;
    BodyKind bodyKind = BodyKind::none;
    std::uint64_t contentLength = 0;
    bool wantsClose = false, wantsKeepAlive = false, expectsContinue = false;
    // Name and value of each field line in the order of the head; a name that occurs twice has two
    // entries.
    std::vector<std::pair<std::string, std::string>> fields;

    // The defaulted comparison takes in each member, so a member added here is compared in all
    // splits without further work. It must also be copied in outcomeOf, or it holds its default on
    // both sides and the comparison proves nothing about it.
    bool operator==(const Outcome &) const = default;
};

// Copies just those parts of the head that the status gives a meaning to and leaves the rest at
// their defaults, so two outcomes never differ through a part the parser left unspecified. The
// bytes that were parsed must still exist when it is called, because the head refers to them.
Outcome outcomeOf(const http::ParseResult &result, const http::RequestHead &head) {
    Outcome o;
    o.status = result.status;
    if (result.status == ParseStatus::needMore) {
        return o; // the head is unspecified
    }
    // Copied before the test for done, so that a failure keeps its method too. It is empty where
    // the request line itself was unsound, which FailureKeepsTheMethodOfASoundRequestLine relies
    // on.
    o.method = head.method;
    if (result.status != ParseStatus::done) {
        return o; // after a failure only the method means something
    }
    o.bytesUsed = result.bytesUsed;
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

// Parses from an exactly sized copy of `input`, going on from `progress`.
Outcome parseCopy(std::string_view input, http::HeadProgress &progress) {
    // The copy ends where the input ends, so a read past the end leaves the allocation, where a
    // memory checker can see it. It is also a new buffer on each call: a resumed parse finds the
    // earlier bytes at another place, so what `progress` remembers cannot be pointers into the
    // previous buffer. It has to live until outcomeOf has copied the views.
    const fuzz::ExactCopy bytes(input);
    http::RequestHead head;
    const http::ParseResult result = http::parseHead(bytes.view(), progress, head);
    return outcomeOf(result, head);
}

// A parse from the start in a single call, with progress that is thrown away afterwards.
Outcome parseCopy(std::string_view input) {
    http::HeadProgress progress;
    return parseCopy(input, progress);
}

// Parses `input` as the connection meets it, whole and in pieces. The first `decidedAt` bytes
// decide the answer: every shorter prefix asks for more, and every prefix from there on gives the
// answer of the whole input, also when the bytes before it arrived in two pieces split anywhere,
// or one byte at a time. So a fault is answered as soon as its byte is there, and the answer
// does not depend on whether the bytes after it arrived.
Outcome parseAllSplits(std::string_view input, std::size_t decidedAt) {
    // The reference for all the comparisons below. Nothing in this function says that it is the
    // right answer; the caller checks that on the returned value.
    Outcome whole = parseCopy(input);
    // With "GET  " as the deciding part, decidedAt is 5: the prefixes of 0 to 4 bytes must give
    // Outcome{}, and those of 5 bytes and more the bad outcome of the whole input. A case that
    // never gets an answer passes input.size() + 1, which puts each prefix on the Outcome{} side.
    const auto expected = [&](std::size_t k) { return k < decidedAt ? Outcome{} : whole; };
    // The bound is inclusive, so both the empty prefix and the whole input are tried.
    for (std::size_t k = 0; k <= input.size(); ++k) {
        SCOPED_TRACE("prefix of " + std::to_string(k));
        http::HeadProgress progress;
        // A prefix starts at the first byte, here and in the resumed calls: parseHead takes the
        // whole head so far, not just the new bytes, and `progress` tells it what it has already
        // looked at.
        const Outcome fresh = parseCopy(input.substr(0, k), progress);
        EXPECT_EQ(fresh, expected(k));
        // A decided parse is not resumed, so there is nothing more to try from this prefix. The
        // loop still goes on, because the longer prefixes must give the same answer when parsed
        // afresh.
        if (fresh.status != ParseStatus::needMore) {
            continue;
        }
        // The second piece ends one byte before the decision, at the decision, or at the end of
        // the input, which covers a resume that must still wait, one that gets just enough and one
        // that gets more than it needs.
        for (const std::size_t m : {decidedAt - 1, decidedAt, input.size()}) {
            // A resumed call cannot have fewer bytes than the call before it, hence m >= k. The
            // upper bound drops points outside the input: for an undecided input of 18 bytes
            // decidedAt is 19, so 18 is tried and 19 is skipped.
            if (m >= k && m <= input.size()) {
                // Each resume works on its own copy, so that it starts from the state after
                // exactly k bytes. Resuming `progress` itself would start the second one from
                // where the first had got to.
                http::HeadProgress resumed = progress;
                EXPECT_EQ(parseCopy(input.substr(0, m), resumed), expected(m))
                    << "resumed at " << m;
            }
        }
    }
    // One progress now goes through all the calls, so it passes through the state after each
    // single byte, where the loop above resumed just once per parse.
    http::HeadProgress progress;
    for (std::size_t k = 0; k <= input.size(); ++k) {
        const Outcome step = parseCopy(input.substr(0, k), progress);
        EXPECT_EQ(step, expected(k)) << "byte by byte, at " << k;
        // The comparison above has already judged this step, so an answer that comes too early or
        // too late has been reported by now. What follows the first answer was covered by the
        // fresh parses.
        if (step.status != ParseStatus::needMore) {
            break;
        }
    }
    return whole;
}

// `decided` is where the answer is known: needMore for every shorter prefix, `want` from its
// last byte on, whatever `after` holds. A head that is done, or fails only as a whole, is
// decided by its blank line.
struct StatusCase {
    const char *name;
    // For needMore this is the whole input and `after` is empty. For a failure it ends with the
    // byte that settles the matter, so moving a byte between the two strings changes what the case
    // demands of the parser.
    std::string_view decided;
    std::string_view after;
    ParseStatus want;
};

// In "two-digit minor" the 14 bytes up to "HTTP/1.1" must still ask for more and the 15th, the
// second digit, must fail. Some rows fix which fault wins when there are two: "GET x HTTP/2.0" is
// badVersion although x is no valid target, and a gzip coding followed by a field line without a
// colon is bad, not unknownCoding. The row with a NUL needs the sv suffix, since a view made from
// a plain literal would stop before that byte.
constexpr StatusCase statusCases[] = {
    // Complete heads.
    {"simple", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "", ParseStatus::done},
    {"lf line ends", "GET / HTTP/1.1\nHost: a\n\n", "", ParseStatus::done},
    {"mixed line ends", "GET / HTTP/1.1\nHost: a\r\n\n", "", ParseStatus::done},
    {"lf then crlf blank line", "GET / HTTP/1.1\r\nHost: a\n\r\n", "", ParseStatus::done},
    {"http/1.0 without host", "GET / HTTP/1.0\r\n\r\n", "", ParseStatus::done},
    {"higher minor version", "GET / HTTP/1.9\r\nHost: a\r\n\r\n", "", ParseStatus::done},
    {"method of token symbols", "!#$%&'*+-.^_`|~09az / HTTP/1.1\r\nHost: a\r\n\r\n", "",
     ParseStatus::done},
    {"asterisk target", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "", ParseStatus::done},
    {"asterisk target with any method", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", "", ParseStatus::done},
    {"absolute-form target", "GET http://a/b?c=d HTTP/1.1\r\nHost: a\r\n\r\n", "",
     ParseStatus::done},
    {"absolute-form with port and no path", "GET HTTP://a:80 HTTP/1.1\r\nHost: a\r\n\r\n", "",
     ParseStatus::done},
    {"absolute-form with an empty port", "GET https://[::1]:/ HTTP/1.1\r\nHost: a\r\n\r\n", "",
     ParseStatus::done},
    {"absolute-form of another scheme keeps its authority",
     "GET ftp://u@a:x/ HTTP/1.1\r\nHost: a\r\n\r\n", "", ParseStatus::done},
    {"authority-form target", "CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n", "",
     ParseStatus::done},
    {"CONNECT takes any target", "CONNECT u@a HTTP/1.1\r\nHost: a\r\n\r\n", "", ParseStatus::done},
    {"target of every visible byte but #",
     "GET /!\"$%25&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~ HTTP/1.1\r\nHost: a\r\n\r\n", "",
     ParseStatus::done},
    {"broken escape in the query", "GET /a?%zz% HTTP/1.1\r\nHost: a\r\n\r\n", "",
     ParseStatus::done},
    {"empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "", ParseStatus::done},
    {"ip literal host with port", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "",
     ParseStatus::done},
    {"host with an empty port", "GET / HTTP/1.1\r\nHost: a:\r\n\r\n", "", ParseStatus::done},
    {"host of reg-name bytes", "GET / HTTP/1.1\r\nHost: a-b.c_d~e!$&'()*+,;=%41\r\n\r\n", "",
     ParseStatus::done},
    {"empty field value", "GET / HTTP/1.1\r\nHost: a\r\nX:\r\n\r\n", "", ParseStatus::done},
    {"htab and obs-text in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\tb\x80\xff\r\n\r\n", "",
     ParseStatus::done},
    {"content-length identical repeats",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nX: y\r\nContent-Length: 5\r\n\r\n", "",
     ParseStatus::done},
    {"content-length identical list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\n",
     "", ParseStatus::done},
    {"content-length of 18 digits",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 999999999999999999\r\n\r\n", "",
     ParseStatus::done},
    {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", "",
     ParseStatus::done},
    {"expect ignored on 1.0", "GET / HTTP/1.0\r\nExpect: 200-ok\r\n\r\n", "", ParseStatus::done},
    // Incomplete heads.
    {"nothing", "", "", ParseStatus::needMore},
    {"request line only", "GET / HTTP/1.1\r\n", "", ParseStatus::needMore},
    {"no blank line", "GET / HTTP/1.1\r\nHost: a\r\n", "", ParseStatus::needMore},
    {"blank line without its lf", "GET / HTTP/1.1\r\nHost: a\r\n\r", "", ParseStatus::needMore},
    {"a field line without its lf", "GET / HTTP/1.1\r\nHost: a\r\nX: b\r", "",
     ParseStatus::needMore},
    // Request line: each byte where it stands.
    {"blank line for a request line", "\r", "\n\r\n", ParseStatus::bad},
    {"tls client hello", "\x16", "\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", ParseStatus::bad},
    {"two spaces after method", "GET  ", "/ HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"two spaces after target", "GET /  ", "HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"leading space", " ", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"trailing space", "GET / HTTP/1.1 ", "\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"htab as separator", "GET\t", "/ HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"no target", "GET HTTP/1.1\r", "\nHost: a\r\n\r\n", ParseStatus::bad},
    {"no version", "GET /clock\r", "\n", ParseStatus::bad},
    {"no version, lf only", "GET /clock\n", "", ParseStatus::bad},
    {"method not a token", "G(", "T / HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"control byte in method", "GE\x01", "T / HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"space in target", "GET /a b", " HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"fragment in target", "GET /a#", "b HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"control byte in target", "GET /a\x01", " HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"delete in target", "GET /a\x7f", " HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"non-ascii in target", "GET /\xc3", "\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"lowercase protocol", "GET / h", "ttp/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"version without minor", "GET / HTTP/1\r", "\nHost: a\r\n\r\n", ParseStatus::bad},
    {"version without minor digit", "GET / HTTP/1.\r", "\nHost: a\r\n\r\n", ParseStatus::bad},
    {"two-digit minor", "GET / HTTP/1.10", "\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"two-digit major", "GET / HTTP/11", ".1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"letter for major", "GET / HTTP/a", ".1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"comma for point", "GET / HTTP/1,", "1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"other protocol name", "GET / HTTQ", "/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    // Request line: judged once it ends.
    {"major 2", "GET / HTTP/2.0\r\n", "Host: a\r\n\r\n", ParseStatus::badVersion},
    {"major 0", "GET / HTTP/0.9\r\n", "Host: a\r\n\r\n", ParseStatus::badVersion},
    {"major 9", "GET / HTTP/9.1\n", "\n", ParseStatus::badVersion},
    {"version before target form", "GET x HTTP/2.0\r\n", "\r\n", ParseStatus::badVersion},
    {"target of no form", "GET x HTTP/1.1\r\n", "Host: a\r\n\r\n", ParseStatus::bad},
    {"scheme without //", "GET http:/a HTTP/1.1\r\n", "Host: a\r\n\r\n", ParseStatus::bad},
    {"scheme not starting with a letter", "GET 1a://b/ HTTP/1.1\r\n", "Host: a\r\n\r\n",
     ParseStatus::bad},
    {"empty scheme", "GET ://b/ HTTP/1.1\r\n", "Host: a\r\n\r\n", ParseStatus::bad},
    {"http uri with userinfo", "GET http://u@a/ HTTP/1.1\r\n", "Host: a\r\n\r\n", ParseStatus::bad},
    {"https uri with userinfo, any case", "GET HttpS://u:p@a/ HTTP/1.1\r\n", "Host: a\r\n\r\n",
     ParseStatus::bad},
    {"http uri with an empty host", "GET http:///a HTTP/1.1\r\n", "Host: a\r\n\r\n",
     ParseStatus::bad},
    {"http uri with only a port", "GET http://:80/a HTTP/1.1\r\n", "Host: a\r\n\r\n",
     ParseStatus::bad},
    {"http uri with a port not digits", "GET http://a:8x?q HTTP/1.1\r\n", "Host: a\r\n\r\n",
     ParseStatus::bad},
    {"http uri with an unclosed ip literal", "GET http://[::1/ HTTP/1.1\r\n", "Host: a\r\n\r\n",
     ParseStatus::bad},
    {"broken escape in the path", "GET /a%zz HTTP/1.1\r\n", "Host: a\r\n\r\n", ParseStatus::bad},
    {"escape cut short", "GET /a%4 HTTP/1.1\r\n", "Host: a\r\n\r\n", ParseStatus::bad},
    {"broken escape in an absolute path", "GET http://a/%g0 HTTP/1.1\r\n", "Host: a\r\n\r\n",
     ParseStatus::bad},
    {"target form before the fields", "GET x HTTP/1.1\r\n",
     "Host: a\r\nTransfer-Encoding: gzip\r\n\r\n", ParseStatus::bad},
    // Bare CR.
    {"bare cr in target", "GET /a\r", "b HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::bad},
    {"bare cr ending request line", "GET / HTTP/1.1\rH", "ost: a\r\n\r\n", ParseStatus::bad},
    {"bare cr in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb", "\r\n\r\n", ParseStatus::bad},
    {"cr cr lf line end", "GET / HTTP/1.1\r\nHost: a\r\r", "\n\r\n", ParseStatus::bad},
    {"bare cr before blank line", "GET / HTTP/1.1\r\nHost: a\r\n\r\r", "\n\r\n", ParseStatus::bad},
    // Field lines: the first byte and every control byte where it stands, the rest once the
    // line ends.
    {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n", "\r\n", ParseStatus::bad},
    {"htab before colon", "GET / HTTP/1.1\r\nHost\t: a\r\n", "\r\n", ParseStatus::bad},
    {"no colon", "GET / HTTP/1.1\r\nHost: a\r\nX a\n", "\r\n", ParseStatus::bad},
    {"empty name", "GET / HTTP/1.1\r\nHost: a\r\n:", " a\r\n\r\n", ParseStatus::bad},
    {"name not a token", "GET / HTTP/1.1\r\nHost: a\r\nX(y): a\r\n", "\r\n", ParseStatus::bad},
    {"obs-text in a name", "GET / HTTP/1.1\r\nHost: a\r\nX\x80: a\r\n", "\r\n", ParseStatus::bad},
    {"obs-fold with space", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n ", "b\r\n\r\n",
     ParseStatus::bad},
    {"obs-fold with htab", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n\t", "b\r\n\r\n",
     ParseStatus::bad},
    {"first field line folded", "GET / HTTP/1.1\r\n ", "Host: a\r\n\r\n", ParseStatus::bad},
    {"nul in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\0"sv, "b\r\n\r\n", ParseStatus::bad},
    {"escape in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x1b", "\r\n\r\n", ParseStatus::bad},
    {"delete in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f", "\r\n\r\n", ParseStatus::bad},
    {"vertical tab in value", "GET / HTTP/1.1\r\nHost: a\r\nX: \v", "a\r\n\r\n", ParseStatus::bad},
    {"control byte in a name", "GET / HTTP/1.1\r\nHost: a\r\nX\x01", ": a\r\n\r\n",
     ParseStatus::bad},
    {"binary after the request line", "GET / HTTP/1.1\r\n\x80", "\x01\x02", ParseStatus::bad},
    // Host.
    {"no host on 1.1", "GET / HTTP/1.1\r\nX: a\r\n\r\n", "", ParseStatus::bad},
    {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nX: y\r\nHost: a\r\n", "\r\n", ParseStatus::bad},
    {"two hosts on 1.0", "GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n", "\r\n", ParseStatus::bad},
    {"space in host", "GET / HTTP/1.1\r\nHost: a b\r\n", "\r\n", ParseStatus::bad},
    {"slash in host", "GET / HTTP/1.1\r\nHost: a/b\r\n", "\r\n", ParseStatus::bad},
    {"userinfo in host", "GET / HTTP/1.1\r\nHost: u@a\r\n", "\r\n", ParseStatus::bad},
    {"non-ascii in host", "GET / HTTP/1.1\r\nHost: \xc3\xa9\r\n", "\r\n", ParseStatus::bad},
    {"host port not digits", "GET / HTTP/1.1\r\nHost: a:8o\r\n", "\r\n", ParseStatus::bad},
    {"host with two ports", "GET / HTTP/1.1\r\nHost: a:1:2\r\n", "\r\n", ParseStatus::bad},
    {"host ip literal unclosed", "GET / HTTP/1.1\r\nHost: [::1\r\n", "\r\n", ParseStatus::bad},
    {"host broken escape", "GET / HTTP/1.1\r\nHost: a%4g\r\n", "\r\n", ParseStatus::bad},
    // Content-Length.
    {"content-length not digits", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5a\r\n", "\r\n",
     ParseStatus::bad},
    {"content-length negative", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n", "\r\n",
     ParseStatus::bad},
    {"content-length with plus", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n", "\r\n",
     ParseStatus::bad},
    {"content-length in hex", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x5\r\n", "\r\n",
     ParseStatus::bad},
    {"content-length empty", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n", "\r\n",
     ParseStatus::bad},
    {"content-length only a comma", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: ,\r\n", "\r\n",
     ParseStatus::bad},
    {"content-length space inside", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5 5\r\n", "\r\n",
     ParseStatus::bad},
    {"content-length past 64 bits",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551616\r\n", "\r\n",
     ParseStatus::bad},
    {"content-length far past 64 bits",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n", "\r\n",
     ParseStatus::bad},
    {"content-length agreeing but for a digit past 64 bits",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1844674407370955161, "
     "18446744073709551610\r\n",
     "\r\n", ParseStatus::bad},
    {"content-length conflicting repeats",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nX: y\r\nContent-Length: 6\r\n", "\r\n",
     ParseStatus::bad},
    {"content-length conflicting list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 6\r\n",
     "\r\n", ParseStatus::bad},
    {"content-length then an empty one",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length:\r\n", "\r\n",
     ParseStatus::bad},
    {"content-length agreeing, then not",
     "POST / HTTP/1.1\r\nHost: a\r\ncontent-length: 5\r\nContent-Length: 5\r\nContent-Length: "
     "50\r\n",
     "\r\n", ParseStatus::bad},
    // Transfer-Encoding: judged with the whole head.
    {"content-length and chunked",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", "",
     ParseStatus::bad},
    {"chunked and content-length",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n", "",
     ParseStatus::bad},
    {"transfer-encoding on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", "",
     ParseStatus::bad},
    {"chunked twice in a list",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", "",
     ParseStatus::bad},
    {"chunked twice in two fields",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
     "chunked\r\n\r\n",
     "", ParseStatus::bad},
    {"transfer-encoding empty", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n", "",
     ParseStatus::bad},
    {"gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", "",
     ParseStatus::unknownCoding},
    {"gzip then chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     "", ParseStatus::unknownCoding},
    {"chunked with a parameter",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked;x=1\r\n\r\n", "",
     ParseStatus::unknownCoding},
    {"a field fault before the coding",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nX a\r\n", "\r\n", ParseStatus::bad},
    // Expect.
    {"expect other than 100-continue", "GET / HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\n\r\n", "",
     ParseStatus::badExpectation},
    {"expect 100-continue and more", "GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue, x\r\n\r\n",
     "", ParseStatus::badExpectation},
};

TEST(ParseHead, StatusOfEveryCaseInEverySplit) {
    for (const StatusCase &c : statusCases) {
        SCOPED_TRACE(c.name);
        const std::string input = std::string(c.decided) + std::string(c.after);
        // One past the end lies beyond every prefix, so parseAllSplits then expects needMore even
        // for the complete input.
        const std::size_t decidedAt =
            c.want == ParseStatus::needMore ? input.size() + 1 : c.decided.size();
        const Outcome got = parseAllSplits(input, decidedAt);
        // parseAllSplits has shown that all splits agree with the whole input; this ties that
        // common answer to the table.
        EXPECT_EQ(got.status, c.want);
        if (got.status == ParseStatus::done) {
            // outcomeOf leaves bytesUsed at 0 for other statuses, so it is compared for complete
            // heads alone. The done rows of this table have nothing after the head;
            // BytesUsedEndsAtTheBlankLine has the ones that do.
            EXPECT_EQ(got.bytesUsed, c.decided.size());
        }
    }
}

TEST(IsValidAuthority, HostAndOptionalPort) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    constexpr Case cases[] = {
        // reg-name, which covers IPv4 addresses and the empty host.
        {"", true},
        {"example.test", true},
        {"a-b.c_d~e!$&'()*+,;=", true},
        {"%41%7a", true},
        {"192.0.2.1", true},
        {"999.1", true}, // no IPv4 address, but a reg-name
        {"a b", false},
        {"a/b", false},
        {"a?b", false},
        {"a#b", false},
        {"u@a", false},
        {"u:p@a", false},
        {"a%4", false},
        {"a%zz", false},
        {"\xc3\xa9", false},
        {"a\"b", false},
        {"a<b>", false},
        {"]", false},
        {"a[", false},
        // Ports: digits or nothing after one colon.
        {"a:80", true},
        {"a:", true},
        {":80", true},
        {"a:0080", true},
        {"a:8o", false},
        {"a:-1", false},
        {"a:+1", false},
        {"a: 80", false},
        {"a:1:2", false},
        {"::1", false},
        // IP literals.
        {"[::1]", true},
        {"[::1]:8080", true},
        {"[::1]:", true},
        {"[::]", true},
        {"[1:2:3:4:5:6:7:8]", true},
        {"[1:2:3:4:5:6:7::]", true},
        {"[::2:3:4:5:6:7:8]", true},
        {"[2001:DB8::abcd:1]", true},
        {"[::ffff:192.0.2.1]", true},
        {"[1:2:3:4:5:6:192.0.2.1]", true},
        {"[v1.a:b]", true},
        {"[V7f.x_y!]", true},
        {"[::1", false},
        {"[::1]x", false},
        {"[::1]:x", false},
        {"[::1]]", false},
        {"[]", false},
        {"[1:2:3:4:5:6:7:8:9]", false},
        {"[1:2:3:4:5:6:7]", false},
        {"[1::2::3]", false},
        {"[:1]", false},
        {"[1:]", false},
        {"[1:::2]", false},
        {"[12345::]", false},
        {"[g::]", false},
        {"[::1%25eth0]", false},
        {"[::256.0.0.1]", false},
        {"[::01.2.3.4]", false},
        {"[::1.2.3]", false},
        {"[::1.2.3.4.5]", false},
        {"[1.2.3.4]", false},
        {"[1:2:3:4:5:6:7:1.2.3.4]", false},
        {"[v.a]", false},
        {"[v1.]", false},
        {"[vx.a]", false},
        {"[v1.a/b]", false},
        {"[a]", false},
    };
    for (const Case &c : cases) {
        // The rows have no names, so the text itself is printed. EXPECT lets the loop go on, and
        // one run reports all the rows that differ.
        EXPECT_EQ(http::isValidAuthority(c.text), c.valid) << c.text;
    }
}

// After a failure the method is known only when the request line's syntax was sound, so that
// only such a HEAD gets an error reply without content.
TEST(ParseHead, FailureKeepsTheMethodOfASoundRequestLine) {
    struct Case {
        const char *name;
        std::string_view input;
        std::string_view method;
    };
    // "HEAD x" keeps its method because each byte of the line was allowed where it stood and just
    // the form of the target is wrong. "HEAD /\x01" breaks off inside the line and loses it, and
    // so does an unsupported version, although that line is complete.
    constexpr Case cases[] = {
        {"bad field", "HEAD / HTTP/1.1\r\nHost: a\r\nX a\r\n", "HEAD"},
        {"bad field byte", "HEAD / HTTP/1.1\r\nHost: a\r\nX: \x01", "HEAD"},
        {"missing host", "HEAD / HTTP/1.1\r\n\r\n", "HEAD"},
        {"target of no form", "HEAD x HTTP/1.1\r\n", "HEAD"},
        {"userinfo in an http target", "HEAD http://u@a/ HTTP/1.1\r\n", "HEAD"},
        {"broken escape", "HEAD /%zz HTTP/1.1\r\n", "HEAD"},
        {"unsupported version", "HEAD / HTTP/2.0\r\n", ""},
        {"bad target byte", "HEAD /\x01", ""},
        {"bad version byte", "HEAD / HTTP/1.1x", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each input stops at the byte that decides it, so its full length is the point of
        // decision. The method is part of Outcome, so this also shows that no way of splitting the
        // input changes whether it is kept.
        const Outcome got = parseAllSplits(c.input, c.input.size());
        // The two checks accept any kind of failure, because the rows differ in it: HTTP/2.0 gives
        // badVersion, the others bad. They are needed for the rows that want an empty method,
        // since an undecided parse has an empty method as well and would pass the last check.
        EXPECT_NE(got.status, ParseStatus::done);
        EXPECT_NE(got.status, ParseStatus::needMore);
        EXPECT_EQ(got.method, c.method);
    }
}

// Puts each byte value but LF at each offset of a target, a field value and a field name, and
// compares the status with rules written out byte by byte here, independent of how the parser
// scans. Each place is tried twice: in a complete head and in a prefix that ends with the byte
// under test. That makes 255 * 72 * 6 = 110160 parses for each scan path.
template <typename StatusOf> void everyByteAtEveryOffset(const StatusOf &statusOf) {
    // Two steps of the widest scan, 32 bytes each, cover 64 bytes, so 72 leaves another 8 for the
    // bytes that come after them. A wider scan path would need a longer text.
    constexpr std::size_t length = 72;
    // An int, so that the loop can reach 256 and end, and so that the bytes from 0x80 on compare
    // as positive numbers in the rules below. As a char the same values may be negative.
    for (int b = 0; b < 256; ++b) {
        if (b == '\n') {
            continue; // ends the line, whatever the rules for the field
        }
        const char byte = static_cast<char>(b);
        // Visible ASCII except '#'; field values also take SP, HTAB and obs-text. A CR may be
        // the end of the line until the next byte shows otherwise; a SP ends the target.
        const bool inTarget = b > 0x20 && b < 0x7f && b != '#';
        // Everything from 0x20 up except delete, which takes in the bytes from 0x80 to 0xff, and
        // of the control bytes just HTAB. CR is not in the set: inside the text it is always
        // followed by something other than LF.
        const bool inValue = b == '\t' || (b >= 0x20 && b != 0x7f);
        // The symbols are searched as a string_view, which does not include the literal's closing
        // NUL, so byte 0 is not taken for a symbol.
        const bool inName =
            (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
            std::string_view("!#$%&'*+-.^_`|~").find(byte) != std::string_view::npos;
        for (std::size_t offset = 0; offset < length; ++offset) {
            SCOPED_TRACE(testing::Message() << "byte " << b << " at offset " << offset);
            std::string text(length, 'a');
            text[offset] = byte;
            // A '%' needs two hex digits after it.
            const bool targetFits = inTarget && (b != '%' || offset < length - 2);
            // A '%' at offset 69 still has the two letters at 70 and 71 behind it, and "aa" is a
            // valid escape; at 70 just one is left before the space, so the limit is length - 2. A
            // space ends the target early, and what comes next is then no protocol name, so the
            // complete head is bad.
            const std::string target = "GET /" + text + " HTTP/1.1\r\nHost: a\r\n\r\n";
            EXPECT_EQ(statusOf(target), targetFits ? ParseStatus::done : ParseStatus::bad);
            // "GET /" is 5 bytes, so the text starts at index 5 and this prefix has the byte under
            // test as its last. For offset 0 it is 6 bytes long.
            const std::string targetSoFar = target.substr(0, 5 + offset + 1);
            // A '%' without its digits is not yet a failure at this point, because escapes are
            // judged when the request line ends. A CR fails at once, since no version has been
            // read that it could follow.
            EXPECT_EQ(statusOf(targetSoFar),
                      inTarget || b == ' ' ? ParseStatus::needMore : ParseStatus::bad);
            const std::string value = "GET / HTTP/1.1\r\nHost: a\r\nX-Any: " + text + "\r\n\r\n";
            EXPECT_EQ(statusOf(value), inValue ? ParseStatus::done : ParseStatus::bad);
            // The request line is 16 bytes, "Host: a" with its line end 9 and "X-Any: " 7, so the
            // text starts at index 32.
            const std::string valueSoFar = value.substr(0, 32 + offset + 1);
            // Unlike in a target, a CR is undecided here: an LF may follow and end the field line.
            // In the complete head above it is followed by another byte, and the same CR is bad.
            EXPECT_EQ(statusOf(valueSoFar),
                      inValue || b == '\r' ? ParseStatus::needMore : ParseStatus::bad);
            // A colon ends the name early, into a value that holds the rest: sound. Any other
            // byte no name holds fails the line: at once where no line can hold it, and a line
            // that starts with one at once.
            const std::string name = "GET / HTTP/1.1\r\nHost: a\r\n" + text + ": v\r\n\r\n";
            // A colon at offset 0 would leave an empty name, which is refused.
            const bool nameFits = inName || (b == ':' && offset > 0);
            EXPECT_EQ(statusOf(name), nameFits ? ParseStatus::done : ParseStatus::bad);
            // The text is now the start of the field line itself, right after the 16 + 9 = 25
            // bytes of the first two lines.
            const std::string nameSoFar = name.substr(0, 25 + offset + 1);
            // The first byte of a line is judged when it arrives, later ones mostly when the line
            // ends. So "(" at offset 0 is bad at once, while after an "a" it asks for more, and
            // the line fails at its LF. A CR is undecided even at offset 0, where it may be the
            // start of the blank line.
            const bool nameUndecided = inName || b == '\r' || (offset > 0 && (b == ':' || inValue));
            EXPECT_EQ(statusOf(nameSoFar),
                      nameUndecided ? ParseStatus::needMore : ParseStatus::bad);
        }
    }
}

// Targets, names and field values are checked eight, sixteen or thirty-two bytes at a time:
// every byte, at every place within and after the first two steps of each width, must decide on
// its own, in the whole head and as soon as it has arrived, on every scan path.
TEST(ParseHead, EveryByteAtEveryOffsetOfTargetsNamesAndValues) {
    // Parses in one call, without progress. Just the status leaves the lambda, so it does not
    // matter that the copy the head refers to ends with it.
    const auto statusOf = [](const std::string &bytes) {
        const fuzz::ExactCopy copy(bytes);
        http::RequestHead head;
        return http::parseHead(copy.view(), head).status;
    };
    // useScanPath changes a setting that outlasts this test, so the path in use is remembered and
    // put back at the end. The checks in between are EXPECTs, which do not return from the test,
    // so a mismatch does not skip the restore.
    const http::ScanPath chosen = http::scanPath();
    for (const http::ScanPath path :
         {http::ScanPath::plain, http::ScanPath::sse2, http::ScanPath::avx2}) {
        // The list runs from the narrowest path to the widest and the comparison relies on the
        // enumerators having the same order. Where sse2 is the widest available, plain and sse2
        // are run and avx2 ends the loop. A new path has to be added to the list in its place.
        if (path > http::widestScanPath()) {
            break;
        }
        http::useScanPath(path);
        SCOPED_TRACE(http::scanPathName(path));
        everyByteAtEveryOffset(statusOf);
    }
    http::useScanPath(chosen);
}

// What a complete head must yield. Fields not named keep these defaults.
struct Head {
    // The defaults describe "GET / HTTP/1.1" with "Host: a" and nothing else, which is why the row
    // "simple" can expect {}. The rows name members with designated initializers, which must
    // follow the order of declaration, so reordering the members breaks the table.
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
    // Ends with the blank line of the head and has nothing after it, as the test takes its size
    // both as the point of decision and as the expected bytesUsed.
    std::string_view input;
    Head want;
};

// For lengths it is the value that counts: "007" is 7, and a long run of zeros before
// 18446744073709551615 is still accepted, while one more, 18446744073709551616, is bad in
// statusCases. "5, 5," followed by a second field of 5 gives 5, with the empty list element
// ignored. A length of 0 gives BodyKind::none, not a length body of no bytes.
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
    // The value is judged, not its count of digits (RFC 9110, section 8.6).
    {"content-length of 19 digits",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000000000000000\r\n\r\n",
     {.method = "POST", .bodyKind = BodyKind::length, .contentLength = 1000000000000000000}},
    {"content-length of leading zeros past 18 digits",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0000000000000000005\r\n\r\n",
     {.method = "POST", .bodyKind = BodyKind::length, .contentLength = 5}},
    {"content-length of many leading zeros",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: "
     "000000000000000000000000000000000000000000000000018446744073709551615\r\n\r\n",
     {.method = "POST", .bodyKind = BodyKind::length, .contentLength = 18446744073709551615U}},
    {"content-length 2^63-1",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775807\r\n\r\n",
     {.method = "POST", .bodyKind = BodyKind::length, .contentLength = 9223372036854775807U}},
    {"content-length 2^64-1, repeated",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551615\r\n"
     "Content-Length: 18446744073709551615\r\n\r\n",
     {.method = "POST", .bodyKind = BodyKind::length, .contentLength = 18446744073709551615U}},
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
        // An ASSERT, because the parts of a head that is not done are left at their defaults and
        // comparing them would just add noise. It leaves the test, so the rows after a failing one
        // are not run.
        ASSERT_EQ(got.status, ParseStatus::done);
        EXPECT_EQ(got.bytesUsed, c.input.size());
        EXPECT_EQ(got.method, c.want.method);
        EXPECT_EQ(got.target, c.want.target);
        EXPECT_EQ(got.protocol, c.want.protocol);
        EXPECT_EQ(got.minorVersion, c.want.minorVersion);
        EXPECT_EQ(got.host, c.want.host);
        // Checked apart from the host's text, since an absent Host and one with an empty value
        // both give an empty string. On HTTP/1.1 the first is refused and the second accepted, as
        // statusCases shows.
        EXPECT_EQ(got.hasHost, c.want.hasHost);
        EXPECT_EQ(got.bodyKind, c.want.bodyKind);
        EXPECT_EQ(got.contentLength, c.want.contentLength);
        EXPECT_EQ(got.wantsClose, c.want.wantsClose);
        EXPECT_EQ(got.wantsKeepAlive, c.want.wantsKeepAlive);
        EXPECT_EQ(got.expectsContinue, c.want.expectsContinue);
    }
}

TEST(ParseHead, FieldsKeepOrderAndCaseWithValuesTrimmed) {
    // The spaces and tabs around a value go, but the two spaces within "spaced  out" stay. "X-One"
    // and "x-one" differ in case alone and must come out as two fields, each spelled as it was
    // sent.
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
    // Comparing whole vectors also catches a field too many or too few, not just one that differs.
    EXPECT_EQ(got.fields, want);
}

// A resumed head keeps where its earlier field lines stand for only so many of them: the lines
// past those are found again once the blank line is there, and every field still comes out in
// order, however the head was split.
TEST(ParseHead, FieldsPastTheKeptOnesComeOutInOrder) {
    // The count includes the Host line, so the head has three field lines more than a HeadProgress
    // can keep. Taking it from the capacity keeps the test past that limit if the limit is
    // changed.
    constexpr std::size_t lines = http::HeadProgress::EarlierFields::capacity + 3;
    std::string input = "GET / HTTP/1.1\r\nHost: a\r\n";
    std::vector<std::pair<std::string, std::string>> want = {{"Host", "a"}};
    // Starts at 1 because the Host line is already there.
    for (std::size_t k = 1; k < lines; ++k) {
        const std::string name = "X-" + std::to_string(k);
        const std::string value = std::string(k % 4, ' ') + "v" + std::to_string(k);
        input.append(name).append(":").append(value).append(k % 3 == 0 ? "\n" : " \r\n");
        want.emplace_back(name, "v" + std::to_string(k));
    }
    input += "\r\n";
    const Outcome got = parseAllSplits(input, input.size());
    ASSERT_EQ(got.status, ParseStatus::done);
    EXPECT_EQ(got.fields, want);
}

TEST(ParseHead, BytesUsedEndsAtTheBlankLine) {
    struct Case {
        const char *name;
        std::string_view head;
        std::string_view after;
    };
    // In "body of blank lines" the four bytes of the body look just like the end of a head; they
    // must not be counted, nor must the three of "abc" in the row above it. The HTTP/1.0 rows can
    // do without a Host, which keeps them short.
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
        // The answer is due at the head's last byte, so parseAllSplits also requires that each
        // further byte of the body or the next request leaves the whole outcome, bytesUsed
        // included, as it was.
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
    // The result is a count of bytes: the mixed run is 2 + 1 + 2 + 1 = 6, and the 'G' after it is
    // not counted. In "\r\n\r" the last CR may be the first half of another empty line, so the
    // count stops at 2 and leaves it for when more has arrived.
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

// A head delivered one byte at a time costs linear time: each call looks at the new bytes and
// at most a bounded stretch before them, and what it must know of earlier lines (a Host above, the
// nearest Content-Length above) it finds without walking the whole head every time. Any
// quadratic rescan would need hours for these heads of half a MiB and more.
TEST(ParseHead, LinearHoweverSlowly) {
    struct Case {
        const char *name;
        // Owns its text, as the heads are built when the test runs; the tables with views can be
        // constexpr, this one cannot.
        std::string head;
        std::size_t fields;
    };
    // Repeats whole lines until there are at least `bytes` of them, so the result may go past the
    // size asked for by less than one line.
    const auto lines = [](std::string_view line, std::size_t bytes) {
        std::string out;
        while (out.size() < bytes) {
            out += line;
        }
        return out;
    };
    const std::string filler = lines("X-Filler: some value\r\n", 1 << 19);
    // The filler line is 22 bytes with its CRLF and the filler consists of whole lines, so the
    // division is exact: 524304 / 22 = 23832. A change to the line's text needs the new length
    // here.
    const std::size_t fillerLines = filler.size() / 22;
    // The expected field counts come from the sizes. A "Content-Length: 5" line is 19 bytes with
    // its CRLF, and reaching 2^19 bytes takes (524288 + 18) / 19 = 27595 of them, the division
    // being rounded up as `lines` rounds up. Each count also has one for the Host.
    const Case cases[] = {
        {"many short lines", "GET / HTTP/1.1\r\nHost: a\r\n" + filler + filler + "\r\n",
         2 * fillerLines + 1},
        {"a long target", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 1},
        {"a long method", std::string(1 << 19, 'M') + " / HTTP/1.1\r\nHost: a\r\n\r\n", 1},
        {"a long value",
         "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(1 << 20, 'v') + "\r\n\r\n", 2},
        {"the host after half a MiB",
         "GET / HTTP/1.1\r\n" + filler + "Host: a\r\n" + filler + "\r\n", 2 * fillerLines + 1},
        {"many agreeing lengths after half a MiB",
         "POST / HTTP/1.1\r\nHost: a\r\n" + filler + lines("Content-Length: 5\r\n", 1 << 19) +
             "\r\n",
         fillerLines + 1 + ((1 << 19) + 18) / 19},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed in place, without the exact copies used elsewhere: copying each prefix would
        // itself be quadratic, about 2^39 bytes for a head of 1 MiB.
        const std::string_view all = c.head;
        http::RequestHead head;
        http::HeadProgress progress;
        // Stops one byte short of the head, so each of these calls must ask for more; the call
        // after the loop brings the last byte. The same `progress` goes through all of them, as
        // that is what spares the parser a new start each time. No clock is read: a parser that
        // rescans shows itself by the test not coming to an end.
        for (std::size_t k = 0; k < all.size(); ++k) {
            const http::ParseResult r = http::parseHead(all.substr(0, k), progress, head);
            // An ASSERT, so that a wrong answer ends the test at once instead of being reported
            // for each of up to a million further prefixes.
            ASSERT_EQ(r.status, ParseStatus::needMore) << "at " << k;
        }
        const http::ParseResult r = http::parseHead(all, progress, head);
        ASSERT_EQ(r.status, ParseStatus::done);
        EXPECT_EQ(r.bytesUsed, all.size());
        // Shows that the fields of a head taken in over so many calls are complete, those from its
        // beginning included.
        EXPECT_EQ(head.fields.size(), c.fields);
        EXPECT_EQ(head.host, "a");
    }
}

// Chunked bodies: `body` is the whole body for done; `after` (the next request) stays unread.
// `data` is how many of the body's bytes are chunk data, the rest being framing.
using Status = ChunkedDecoder::Status;

struct ChunkCase {
    const char *name;
    // For needMore it is an unfinished body that the decoder must take in whole. For bad it may go
    // on past the faulty byte.
    std::string_view body;
    Status want;
    // Not compared for bad rows, which therefore leave it out.
    std::size_t data = 0;
    std::string_view after = "";
};

// "One chunk" is 3 + 5 + 2 + 3 + 2 = 15 bytes, of which 5 are data and 10 framing; the size "1f"
// stands for 31 bytes of data. Line ends are stricter than in a head: a bare LF is bad after a
// size, an extension, the data and a trailer, where statusCases accepts it. A size of sixteen f is
// bad although the number would fit in 64 bits.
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
    {"trailer of every kind of field byte",
     "3\r\nabc\r\n0\r\n!#$%&'*+-.^_`|~09azAZ: a\t\x80 b \r\nE:\r\n\r\n", Status::done, 3},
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
    // The status of the last feed. It stays needMore when there are no pieces at all, which is
    // what the row "nothing" becomes when its input is cut into single bytes.
    Status status = Status::needMore;
    std::size_t used = 0; // over every feed
    std::size_t data = 0;
    std::size_t framing = 0;
};

// Feeds the pieces in turn, each from an exactly sized heap copy, until one gives an answer.
Decoded decodePieces(const std::vector<std::string_view> &pieces) {
    // One decoder for all the pieces, as it carries the state from one to the next. Unlike
    // parseHead, which is given the head from its start each time, feed gets each byte once.
    ChunkedDecoder decoder;
    Decoded total;
    for (const std::string_view piece : pieces) {
        const fuzz::ExactCopy bytes(piece);
        const ChunkedDecoder::Result r = decoder.feed(bytes.view());
        total.used += r.used;
        total.data += r.dataBytes;
        total.framing += r.framingBytes;
        total.status = r.status;
        // After a failure the counts are still added up but carry no promise, and
        // EveryCaseInEverySplit does not look at them either.
        if (r.status != Status::bad) {
            EXPECT_EQ(r.dataBytes + r.framingBytes, r.used)
                << "every byte used is one or the other";
        }
        // After done the rest of the piece and the pieces behind it belong to the next request,
        // and after bad there is nothing to go on with.
        if (r.status != Status::needMore) {
            break;
        }
        // Bytes left over here would be lost, because the next feed starts with the next piece and
        // not with the remainder of this one.
        EXPECT_EQ(r.used, piece.size()) << "a partial body is consumed whole";
    }
    return total;
}

TEST(ChunkedDecoder, EveryCaseInEverySplit) {
    for (const ChunkCase &c : chunkCases) {
        SCOPED_TRACE(c.name);
        const std::string input = std::string(c.body) + std::string(c.after);
        // The pieces below are views into `input`, which therefore has to outlive all the checks
        // of this row.
        const std::string_view all = input;
        // A failure is found in the piece holding the faulty byte, after the pieces before it
        // were taken, so only the status of a failure is compared.
        const auto check = [&](const std::vector<std::string_view> &pieces) {
            const Decoded got = decodePieces(pieces);
            EXPECT_EQ(got.status, c.want);
            if (c.want != Status::bad) {
                // For done this shows that `after` was left alone; the needMore rows have no
                // `after`, so for them it is the whole input.
                EXPECT_EQ(got.used, c.body.size());
                EXPECT_EQ(got.data, c.data);
                // With `data` correct, the rest must be framing: 15 - 5 = 10 for "one chunk".
                // decodePieces compares the sum for each single feed, this line the total over the
                // body.
                EXPECT_EQ(got.framing, c.body.size() - c.data);
            }
        };
        check({all});
        // Both ends are included. At k = 0 the first piece is empty, and feeding it must use
        // nothing, ask for more and leave the decoder as it was.
        for (std::size_t k = 0; k <= all.size(); ++k) {
            SCOPED_TRACE("split at " + std::to_string(k));
            check({all.substr(0, k), all.substr(k)});
        }
        // One piece per byte takes the decoder through each of its states at the boundary between
        // two feeds.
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
    // Stops inside a chunk, with two of its five data bytes still to come. Without the reset the
    // next feed would take "0\r" for those two, find an LF where the chunk's closing CR is due,
    // and fail.
    EXPECT_EQ(decoder.feed("5\r\nhel").status, Status::needMore);
    decoder.reset();
    const ChunkedDecoder::Result r = decoder.feed("0\r\n\r\n");
    EXPECT_EQ(r.status, Status::done);
    // Counts this feed alone: the 6 bytes fed before the reset are not in it.
    EXPECT_EQ(r.used, 5U);
}

} // namespace
