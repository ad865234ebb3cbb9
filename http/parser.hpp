#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace http {

struct Field {
    std::string_view name;
    std::string_view value;
};

enum class BodyKind : std::uint8_t { none, length, chunked };

// A parsed request line and header block. Every view points into the bytes given to parseHead
// and lives as long as they do (until the connection consumes them).
struct RequestHead {
    std::string_view method;
    std::string_view target;
    std::string_view protocol;
    int minorVersion = 1;
    std::vector<Field> fields; // reused from one head to the next: no allocation once grown
    std::string_view host;
    bool hasHost = false;
    BodyKind bodyKind = BodyKind::none;
    std::uint64_t contentLength = 0;
    bool wantsClose = false;      // "Connection: close"
    bool wantsKeepAlive = false;  // "Connection: keep-alive"
    bool expectsContinue = false; // "Expect: 100-continue" on HTTP/1.1

    void clear();
};

// What a parse found. bad and the other failures end the connection after an error reply:
// bad is 400, badVersion 505, unknownCoding 501, badExpectation 417.
enum class ParseStatus : std::uint8_t {
    done,
    needMore,
    bad,
    badVersion,
    unknownCoding,
    badExpectation,
};

// The status code of the error reply to a failed parse: 400, 505, 501 or 417.
int errorStatus(ParseStatus status);

struct ParseResult {
    ParseStatus status = ParseStatus::needMore;
    std::size_t bytesUsed = 0; // with done: the head's length, blank line included
    std::size_t scanned = 0;   // with needMore: pass as scannedBefore once more bytes arrived
};

// The number of empty lines (CRLF or LF) at the start of `bytes`, which a server ignores before a
// request line (RFC 9112, section 2.2). A lone CR at the very end is left for more bytes.
std::size_t emptyLinePrefix(std::string_view bytes);

// Parses one request head from the start of `bytes` into `head`. A head fails as soon as the
// bytes given prove that it can never be valid, before its blank line has arrived: a request
// line or a field line once it ends, and a byte that no head can hold where it stands (in the
// request line's method, target or version; a control byte or a bare CR in a field line; a field
// line that does not start with a name) as soon as it is there. Failures that only the whole
// head shows (framing, a missing Host, Expect) wait for the blank line. So every prefix of the
// bytes gives needMore or the answer the whole bytes give, and the answer never depends on the
// bytes after the first fault.
//
// `scannedBefore` is 0 for a new head, or else the `scanned` of the previous needMore call on
// the same (grown) bytes: a call then looks at the new bytes only, so that a head costs linear
// time however its bytes arrive. The size limit is the caller's: the parser accepts a head of
// any length. After a failure only `head.method` is meaningful: the method of a request line
// whose syntax is sound, empty otherwise.
ParseResult parseHead(std::string_view bytes, std::size_t scannedBefore, RequestHead &head);

// Whether `text` is `uri-host [ ":" port ]` (RFC 9112, section 3.2; RFC 3986, section 3.2.2):
// an IP literal in brackets, or a reg-name (which covers IPv4 addresses), then an optional
// colon and a port of digits, which may be empty. No userinfo.
bool isValidAuthority(std::string_view text);

// Follows the framing of a chunked body (RFC 9112, section 7.1) over bytes fed in any split,
// without keeping them: chunk sizes, extensions, data, the last chunk and trailer fields, which
// follow the field-line syntax of a head.
class ChunkedDecoder {
  public:
    enum class Status : std::uint8_t { needMore, done, bad };
    struct Result {
        Status status = Status::needMore;
        std::size_t used = 0; // bytes of the input that belong to the body
        // Of `used`: chunk data, and framing (size lines, extensions, CRLFs, trailer fields).
        // Both are 0 with bad.
        std::size_t dataBytes = 0;
        std::size_t framingBytes = 0;
    };

    Result feed(std::string_view bytes);
    void reset() {
        *this = ChunkedDecoder{};
    }

  private:
    enum class Step : std::uint8_t {
        sizeStart,
        size,
        extensionStart,
        extension,
        sizeLf,
        data,
        dataCr,
        dataLf,
        trailerStart,
        trailerName,
        trailerValue,
        trailerLf,
        endLf,
    };
    std::uint64_t remaining_ = 0;
    Step step_ = Step::sizeStart;
};

} // namespace http
