#pragma once

#include <array>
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
};

// What the field lines judged so far said, for judging the lines after them and, once the blank
// line is there, the head as a whole.
struct FieldFacts {
    std::size_t hostStart = 0; // the Host value, trimmed
    std::size_t hostSize = 0;
    std::uint64_t contentLength = 0;
    bool hasHost = false;
    bool hasLength = false;
    bool hasCoding = false;      // a Transfer-Encoding field
    bool codingElements = false; // ... naming at least one coding
    bool unknownCoding = false;
    bool chunkedLast = false;
    std::uint8_t chunkedCount = 0; // counted up to 2: twice is as bad as more
    bool wantsClose = false;
    bool wantsKeepAlive = false;
    bool expectsContinue = false;
    bool badExpectation = false;
};

// How far parseHead has judged a head whose blank line has not arrived yet. It is kept beside
// the head's bytes (a connection keeps it in the buffer that holds them) and passed back with
// those bytes grown; a new head starts from HeadProgress{}. Offsets count from the head's first
// byte.
struct HeadProgress {
    // The part of the head the next byte belongs to.
    enum class Part : std::uint8_t {
        method,        // the method's tokens, up to the SP after them
        target,        // the target, up to its SP
        version,       // "HTTP/d.d", each byte judged by its place
        requestLineLf, // the LF after the request line's CR
        lineStart,     // the first byte of a field line, or of the blank line
        name,          // a field name, up to its colon
        value,         // a field value, up to the end of its line
        valueLf,       // the LF after a field line's CR
        faultyLine,    // a field line that fails when it ends: no colon, or a byte no name holds
        faultyLineCr,  // after a CR in such a line: the next byte fails, whatever it is
        blankLf,       // the LF after the blank line's CR
    };

    Part part = Part::method;
    bool methodKnown = false;     // the request line's syntax and version are sound
    std::size_t judged = 0;       // the bytes judged: the next call goes on from here
    std::size_t targetStart = 0;  // the method ends at the SP before it
    std::size_t versionStart = 0; // the target ends at the SP before it
    std::size_t fieldsStart = 0;  // the first field line
    std::size_t lineStart = 0;    // the field line being judged, or the blank line
    std::size_t valueStart = 0;   // past the colon of the field line being judged
    FieldFacts facts;

    // The field lines that ended in earlier calls, where they stand in the head, so that the
    // call that sees the blank line need not find them again (bench/parsers, two reads): the
    // bytes may have moved since, and the head they were collected in may have served another
    // connection. The first `capacity` are kept; the lines after them, from `end` on, are found
    // again.
    struct EarlierFields {
        struct Spot {
            std::uint32_t nameStart;
            std::uint32_t nameSize;
            std::uint32_t valueStart;
            std::uint32_t valueSize;
        };
        static constexpr std::size_t capacity = 16;
        // Only the first `count` spots are ever read: a progress made anew leaves the rest
        // unwritten, as every request's head starts from one (a defaulted constructor would have
        // `HeadProgress{}` zero them).
        EarlierFields() {
        }
        std::uint32_t count = 0;
        std::uint32_t end = 0; // the first line not kept, while the head is shorter than 4 GiB
        std::array<Spot, capacity> spots;
    };
    EarlierFields earlier;
};

// The number of empty lines (CRLF or LF) at the start of `bytes`, which a server ignores before a
// request line (RFC 9112, section 2.2). A lone CR at the very end is left for more bytes.
std::size_t emptyLinePrefix(std::string_view bytes);

// Parses one request head from the start of `bytes` into `head`, going on from `progress`: what
// earlier calls judged of the same head, whose bytes have only grown since. Each byte is judged
// once, where it stands, so a head costs linear time however its bytes arrive.
//
// A head fails as soon as the bytes given prove that it can never be valid, before its blank
// line has arrived: a request line or a field line once it ends, and a byte that no head can
// hold where it stands (in the request line's method, target or version; a control byte or a
// bare CR in a field line; a field line that does not start with a name) as soon as it is
// there. Failures that only the whole head shows (framing, a missing Host, Expect) wait for the
// blank line. So every prefix of the bytes gives needMore or the answer the whole bytes give,
// and the answer never depends on the bytes after the first fault.
//
// With needMore, `progress` holds what was judged; any other answer leaves it new for the next
// head. The size limit is the caller's: the parser accepts a head of any length. After a
// failure only `head.method` is meaningful: the method of a request line whose syntax is sound,
// empty otherwise.
ParseResult parseHead(std::string_view bytes, HeadProgress &progress, RequestHead &head);

// The same from a new progress: for a head read from its start, as when all of it is there.
ParseResult parseHead(std::string_view bytes, RequestHead &head);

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
