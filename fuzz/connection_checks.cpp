#include "fuzz/checks.hpp"
#include "fuzz/replies.hpp"

#include "http/ascii.hpp"
#include "http/connection.hpp"
#include "http/date.hpp"
#include "http/path.hpp"
#include "http/request.hpp"
#include "tests/http/loopback.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace fuzz {

namespace {

constexpr std::int64_t fixedSeconds = 1700000000;

timespec fixedClock() {
    return {fixedSeconds, 250'000'000};
}

// The handler-call count of the connection being served; a handler stamps each reply with its
// number, so the order of replies shows in the output.
int *currentCalls = nullptr;

std::string pattern(std::size_t size) {
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    return text;
}

void stamp(http::ReplyWriter &writer, const http::Request &request) {
    writer.header().set("X-Request", std::string(request.method) + " " +
                                         std::to_string(request.minorVersion) + " " +
                                         std::to_string(++*currentCalls));
}

void clockHandler(http::ReplyWriter &writer, const http::Request &request) {
    stamp(writer, request);
    (void)writer.write(std::to_string(writer.now().tv_sec));
}

// Exactly the held-back size: still sent with a Content-Length.
void edgeHandler(http::ReplyWriter &writer, const http::Request &request) {
    stamp(writer, request);
    const std::string body = pattern(http::ReplyWriter::replyBufferSize);
    (void)writer.write(std::string_view(body).substr(0, 1000));
    (void)writer.write(std::string_view(body).substr(1000));
}

// Past the held-back size in the middle of a write: chunked, or close-delimited for HTTP/1.0.
void bigHandler(http::ReplyWriter &writer, const http::Request &request) {
    stamp(writer, request);
    const std::string body = pattern(3000);
    (void)writer.write(std::string_view(body).substr(0, 1));
    (void)writer.write(std::string_view(body).substr(1, 1999));
    (void)writer.write(std::string_view(body).substr(2000));
}

void emptyHandler(http::ReplyWriter &writer, const http::Request &request) {
    stamp(writer, request);
    writer.setStatus(204);
    (void)writer.write("ignored");
}

struct Route {
    std::string_view path;
    http::Handler handler;
    int status;
    std::string body;
};

const std::vector<Route> &routeList() {
    static const std::vector<Route> list = {
        {"/clock", clockHandler, 200, std::to_string(fixedSeconds)},
        {"/edge", edgeHandler, 200, pattern(http::ReplyWriter::replyBufferSize)},
        {"/big", bigHandler, 200, pattern(3000)},
        {"/empty", emptyHandler, 204, ""},
    };
    return list;
}

const http::RouteTable &routes() {
    static const http::RouteTable table = [] {
        http::RouteTable t;
        for (const Route &route : routeList()) {
            t.handle(route.path, route.handler);
        }
        return t;
    }();
    return table;
}

// ---- What the bytes ask for, worked out from the whole input with the parser alone.

struct Expected {
    std::string_view method; // views into the payload
    std::string_view target;
    int minorVersion = 1;
    int errorStatus = 0;      // the head failed to parse: the reply is this error, and the last
    bool mustClose = false;   // the body rules leave no way to keep the connection
    std::size_t faultEnd = 0; // with errorStatus: the payload up to here already proves the fault
};

// The length of the shortest prefix of `head` that parses to a failure, when `head` does: every
// shorter prefix asks for more, so a binary search finds it. A lone CR is never judged: it may
// still become an empty line.
std::size_t shortestFailingPrefix(std::string_view head) {
    http::RequestHead scratch;
    std::size_t low = head.starts_with('\r') ? 2 : 1;
    std::size_t high = head.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (http::parseHead(head.substr(0, middle), scratch).status ==
            http::ParseStatus::needMore) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return high;
}

// The requests the payload holds, in order, each of which is owed one reply once all of the
// payload has arrived and the peer has closed, unless an earlier reply closes the connection.
std::vector<Expected> expectedReplies(std::string_view payload) {
    std::vector<Expected> list;
    http::RequestHead head;
    std::size_t pos = 0;
    for (;;) {
        pos += http::emptyLinePrefix(payload.substr(pos));
        const std::string_view rest = payload.substr(pos);
        if (rest.empty() || rest == "\r") {
            return list;
        }
        // A fault past the head limit comes after the head is too large already: 431.
        const std::string_view limited = rest.substr(0, http::maxHeadBytes);
        const http::ParseResult parsed = http::parseHead(limited, head);
        if (parsed.status == http::ParseStatus::needMore) {
            if (rest.size() > http::maxHeadBytes) {
                list.push_back({{}, {}, 1, 431, true});
            }
            return list;
        }
        // A failed head still names its method when its request line was sound: an error reply
        // to HEAD carries no body.
        if (parsed.status != http::ParseStatus::done) {
            Expected failed{head.method, {}, 1, http::errorStatus(parsed.status), true};
            failed.faultEnd = pos + shortestFailingPrefix(limited);
            list.push_back(failed);
            return list;
        }
        Expected request{head.method, head.target, head.minorVersion, 0, false};
        pos += parsed.bytesUsed;
        const std::size_t left = payload.size() - pos;
        if (head.bodyKind == http::BodyKind::none) {
            list.push_back(request);
            continue;
        }
        if (head.expectsContinue) {
            request.mustClose = true;
            list.push_back(request);
            return list;
        }
        if (head.bodyKind == http::BodyKind::length) {
            request.mustClose = head.contentLength > http::maxDiscardBytes;
            list.push_back(request);
            if (request.mustClose || head.contentLength > left) {
                return list;
            }
            pos += static_cast<std::size_t>(head.contentLength);
            continue;
        }
        // A chunked body is discarded while its data and its framing each stay within the limit:
        // followed one byte at a time, the first byte that crosses either decides.
        http::ChunkedDecoder decoder;
        std::size_t data = 0;
        std::size_t framing = 0;
        std::size_t used = 0;
        http::ChunkedDecoder::Status status = http::ChunkedDecoder::Status::needMore;
        while (status == http::ChunkedDecoder::Status::needMore && pos + used < payload.size() &&
               data <= http::maxDiscardBytes && framing <= http::maxDiscardBytes) {
            const http::ChunkedDecoder::Result step = decoder.feed(payload.substr(pos + used, 1));
            status = step.status;
            used += step.used;
            data += step.dataBytes;
            framing += step.framingBytes;
        }
        if (status == http::ChunkedDecoder::Status::bad) {
            list.push_back({head.method, {}, 1, 400, true});
            return list;
        }
        if (data > http::maxDiscardBytes || framing > http::maxDiscardBytes) {
            request.mustClose = true;
            list.push_back(request);
            return list;
        }
        if (status == http::ChunkedDecoder::Status::needMore) {
            return list; // the reply waits for the end of the body
        }
        list.push_back(request);
        pos += used;
    }
}

// ---- Driving connections with the workers' driver, over transports in memory.

// Which of the driver's entries serves: readiness (drive(), the epoll loop's) or completions
// (received()/sent(), the io_uring loop's), with receives of at most `bufferSize` bytes and the
// completions that are due at once arriving in an order the input chooses.
struct Loop {
    bool completions = false;
    std::size_t bufferSize = 0;
};

enum class Take : std::uint8_t { all, some, none };

using Event = loopback::CompletionLoop::Event;

// Orders in which completions that are due together arrive: a send's before or after input
// that came during it, and a stopped receive's end before or after the send's.
constexpr std::array<std::array<Event, 3>, 3> orders{{
    {Event::send, Event::stop, Event::receive},
    {Event::receive, Event::send, Event::stop},
    {Event::stop, Event::receive, Event::send},
}};

struct Arrival {
    std::size_t size;     // bytes that become readable at this point
    Take take;            // how much the peer reads meanwhile: all, a little, or nothing
    std::uint8_t order{}; // with completions: which of `orders` they arrive in
};

// One client: what it sends, what it has been sent, and its connection.
struct Peer {
    explicit Peer(std::string_view bytes) : payload(bytes) {
    }

    std::string_view payload;
    std::size_t arrived = 0;
    loopback::LoopbackTransport transport;
    http::Step last = loopback::newConnection;
    std::optional<loopback::CompletionLoop> completions;
    int handlerCalls = 0;
    bool closing = false; // the connection was closing when the peer had sent everything
    http::Connection connection;
};

// One worker's shared state serving any number of peers, as a worker serves its connections:
// one scratch buffer, one output buffer, one head, one reply writer for all of them.
class Server {
  public:
    explicit Server(Loop loop = {}) : loop_(loop), ctx_(routes(), fixedClock) {
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Delivers each peer's arrivals, one arrival of every peer in turn, then lets every peer
    // read everything and close, and resets the connections for reuse, as closing them does.
    // Returns "" or what went wrong; each peer's transport then holds what it was sent.
    std::string run(std::span<Peer *const> peers, std::span<const std::vector<Arrival>> arrivals) {
        std::size_t longest = 0;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            Peer &peer = *peers[i];
            peer.arrived = 0;
            peer.transport = loopback::LoopbackTransport{};
            peer.last = loopback::newConnection;
            peer.completions.reset();
            if (loop_.completions) {
                peer.completions.emplace(peer.transport, loop_.bufferSize);
            }
            peer.handlerCalls = 0;
            longest = std::max(longest, arrivals[i].size());
        }
        for (std::size_t step = 0; step < longest; ++step) {
            for (std::size_t i = 0; i < peers.size(); ++i) {
                if (step >= arrivals[i].size()) {
                    continue;
                }
                Peer &peer = *peers[i];
                const Arrival &arrival = arrivals[i][step];
                const std::size_t size = std::min(peer.payload.size() - peer.arrived, arrival.size);
                peer.transport.arrive(peer.payload.substr(peer.arrived, size));
                peer.arrived += size;
                peer.transport.sendRoom = arrival.take == Take::all    ? SIZE_MAX
                                          : arrival.take == Take::some ? arrival.size * 16
                                                                       : 0;
                if (std::string problem = event(peer, arrival.order); !problem.empty()) {
                    return problem;
                }
            }
        }
        for (Peer *peer : peers) {
            if (std::string problem = finish(*peer); !problem.empty()) {
                return problem;
            }
        }
        for (Peer *peer : peers) {
            http::retire(peer->connection, ctx_);
        }
        return {};
    }

  private:
    // A client that pipelines without reading may cost no more than the high-water mark and the
    // reply that crossed it; the largest reply here is /big's, a little over 3,000 bytes.
    static constexpr std::size_t maxPending = http::outputHighWater + 4096;

    // Drives the peer's connection while its transport has what it waits for.
    // What the connection now waits for, whichever entry drives it.
    http::Next next(const Peer &peer) const {
        if (!peer.completions) {
            return peer.last.next;
        }
        return peer.completions->closed ? http::Next::close : peer.completions->last;
    }
    bool waitsToSend(const Peer &peer) const {
        return peer.completions ? peer.completions->sending : peer.last.output;
    }
    bool waitsForInput(const Peer &peer) const {
        return peer.completions ? peer.completions->receiving : peer.last.input;
    }

    std::string event(Peer &peer, std::uint8_t order = 0) {
        if (next(peer) == http::Next::close && !waitsToSend(peer)) {
            return {};
        }
        currentCalls = &peer.handlerCalls;
        if (peer.completions) {
            peer.completions->run(peer.connection, ctx_, orders[order % orders.size()]);
            if (peer.completions->doubleSend) {
                return "a send submitted while one was in flight";
            }
        } else {
            peer.last = loopback::runLoopback(peer.connection, ctx_, peer.transport, peer.last);
        }
        if (!ctx_.out.empty()) {
            return "reply bytes left in the worker's output between events";
        }
        if (peer.connection.output(ctx_).size() > maxPending) {
            return std::to_string(peer.connection.output(ctx_).size()) +
                   " reply bytes pending, past the bound";
        }
        return {};
    }

    // The rest of the payload arrives and the peer reads everything, then it closes.
    std::string finish(Peer &peer) {
        peer.transport.arrive(peer.payload.substr(peer.arrived));
        peer.arrived = peer.payload.size();
        peer.transport.sendRoom = SIZE_MAX;
        if (std::string problem = event(peer); !problem.empty()) {
            return problem;
        }
        if (waitsToSend(peer)) {
            return "output never drains";
        }
        if (next(peer) == http::Next::watch && !waitsForInput(peer) &&
            peer.transport.unread() > 0) {
            return "the connection stopped reading without closing";
        }
        // A lingering connection asks to watch for input again once its drain has begun.
        peer.closing = next(peer) != http::Next::watch || peer.connection.lingering();
        peer.transport.inputEnded = true;
        if (std::string problem = event(peer); !problem.empty()) {
            return problem;
        }
        if (next(peer) != http::Next::close) {
            return "the connection outlives its peer";
        }
        return {};
    }

    Loop loop_;
    http::ServeContext ctx_;
};

// Each control byte is one arrival: the low six bits give its size, the top two its kind.
std::vector<Arrival> arrivalsFrom(std::span<const std::uint8_t> control) {
    std::vector<Arrival> arrivals;
    for (const std::uint8_t c : control) {
        const std::size_t size = (c & 63u) + 1;
        const auto order = static_cast<std::uint8_t>(size % orders.size());
        switch (c >> 6) {
        case 0:
            arrivals.push_back({size, Take::all, order});
            break;
        case 1:
            arrivals.push_back({size * 64, Take::all, order});
            break;
        case 2:
            arrivals.push_back({size, Take::none, order});
            break;
        default:
            arrivals.push_back({size, Take::some, order});
            break;
        }
    }
    return arrivals;
}

const Route *routeFor(std::string_view path) {
    for (const Route &route : routeList()) {
        if (route.path == path) {
            return &route;
        }
    }
    return nullptr;
}

// The reply due to a parsed request by the route table's rules; how its target splits into a
// path is the request module's (its own tests hold the table), and is taken from there.
struct Due {
    int status = 0;
    const Route *route = nullptr;
};

Due dueFor(const Expected &request) {
    if (request.target == "*") {
        return {400, nullptr};
    }
    http::RequestHead head;
    head.method = request.method;
    head.target = request.target;
    http::Request built;
    std::string decoded;
    http::buildRequest(head, built, decoded);
    const std::string path(built.path);
    if (request.method != "CONNECT") {
        std::string clean;
        http::cleanPath(path, clean);
        if (clean != path) {
            return {301, nullptr};
        }
    }
    if (const Route *route = routeFor(path)) {
        return {route->status, route};
    }
    return {404, nullptr};
}

std::string checkReplyAgainst(const Reply &reply, const Expected &request, int &lastStamp) {
    const bool isHead = request.method == "HEAD";
    if (request.errorStatus != 0) {
        if (!reply.isErrorReply || reply.status != request.errorStatus) {
            return "status " + std::to_string(reply.status) + " where the error reply " +
                   std::to_string(request.errorStatus) + " is due";
        }
        return {};
    }
    if (request.mustClose && !reply.closes) {
        return "a reply that keeps a connection whose body cannot be read";
    }
    if (isConnectionErrorStatus(reply.status) && !reply.closes &&
        !(request.target == "*" && request.minorVersion == 0)) {
        // The one routed 400: "*" on HTTP/1.0 keep-alive keeps the connection, as the route
        // table sets Connection: close only from HTTP/1.1 on.
        return "an error status that keeps the connection";
    }
    const std::string_view stampText = reply.field("X-Request");
    const Due due = dueFor(request);
    // A head the parser accepted is routed: only a failed parse gets the plain error reply.
    if (reply.status != due.status || reply.isErrorReply) {
        return "status " + std::to_string(reply.status) + " where " + std::to_string(due.status) +
               " is due";
    }
    if (due.route != nullptr) {
        if (stampText.empty()) {
            return "a routed request answered without its handler";
        }
        if (!isHead && reply.body != due.route->body) {
            return "handler body changed on the way: " + escapeBytes(reply.body.substr(0, 64));
        }
        if (isHead && !due.route->body.empty() &&
            reply.field("Content-Length") != std::to_string(due.route->body.size())) {
            return "HEAD reply without the length the body would have";
        }
    }
    if (due.status == 404 && !isHead && reply.body != "404 page not found\n") {
        return "not-found body changed: " + escapeBytes(reply.body);
    }
    if (due.status == 301) {
        const std::string_view location = reply.field("Location");
        std::string decoded;
        std::string clean;
        if (!http::percentDecode(location.substr(0, location.find('?')), decoded)) {
            return "Location does not decode: " + escapeBytes(location);
        }
        http::cleanPath(decoded, clean);
        if (clean != decoded) {
            return "Location is not canonical: " + escapeBytes(location);
        }
    }
    if (!stampText.empty()) {
        const std::string want = std::string(request.method) + " " +
                                 std::to_string(request.minorVersion) + " " +
                                 std::to_string(lastStamp + 1);
        if (stampText != want) {
            return "reply stamped \"" + escapeBytes(stampText) + "\" where \"" + escapeBytes(want) +
                   "\" is next: out of order";
        }
        ++lastStamp;
    }
    return {};
}

// Reads every reply the peer was sent and matches them with the requests in order.
std::string checkReplies(const Peer &peer, const std::vector<Expected> &expected) {
    const std::string_view sent = peer.transport.sent;
    const bool connectionClosing = peer.closing;
    const auto date = http::formatHttpDate(fixedSeconds);
    const std::string_view dateText(date.data(), date.size());
    std::size_t pos = 0;
    std::size_t index = 0;
    int lastStamp = 0;
    bool closed = false;
    while (pos < sent.size()) {
        const std::string where = "reply " + std::to_string(index + 1) + ": ";
        if (closed) {
            return where + "sent after a reply that closes the connection";
        }
        if (index == expected.size()) {
            return where + "more replies than the input holds requests";
        }
        const Expected &request = expected[index];
        Reply reply;
        const RequestSide side{request.method == "HEAD", request.minorVersion};
        if (std::string problem = readReply(sent.substr(pos), side, dateText, reply);
            !problem.empty()) {
            return where + problem;
        }
        if (std::string problem = checkReplyAgainst(reply, request, lastStamp); !problem.empty()) {
            return where + problem;
        }
        closed = reply.closes || reply.isErrorReply;
        pos += reply.size;
        ++index;
    }
    if (closed != connectionClosing) {
        return closed ? "the last reply closes but the connection stays open"
                      : "the connection closes after a reply that keeps it";
    }
    if (!closed && index < expected.size()) {
        return "request " + std::to_string(index + 1) + " of " + std::to_string(expected.size()) +
               " was never answered";
    }
    if (connectionClosing && index == 0) {
        return "the connection closes without a reply";
    }
    if (lastStamp != peer.handlerCalls) {
        return std::to_string(peer.handlerCalls) + " handler calls but " +
               std::to_string(lastStamp) + " stamped replies";
    }
    return {};
}

std::string sameOutput(std::string_view got, std::string_view want) {
    if (got == want) {
        return {};
    }
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    const auto at = static_cast<std::size_t>(diff.first - got.begin());
    return "output differs from the one-piece output at byte " + std::to_string(at) + ": \"" +
           escapeBytes(got.substr(at, 40)) + "\" instead of \"" + escapeBytes(want.substr(at, 40)) +
           "\"";
}

// Every check for one of the driver's entries. The readiness entry's output for the payload in
// one piece lands in `onePiece`; the completion entry's must be the same bytes.
std::string checkOneLoop(const FuzzInput &in, const std::vector<Expected> &expected, Loop loop,
                         std::string &onePiece) {
    const std::vector<std::vector<Arrival>> whole = {{{in.payload.size(), Take::all}}};
    Server server(loop);
    Peer once(in.payload);
    Peer *const alone[] = {&once};
    if (std::string problem = server.run(alone, whole); !problem.empty()) {
        return "in one piece: " + problem;
    }
    if (std::string problem = checkReplies(once, expected); !problem.empty()) {
        return "in one piece: " + problem;
    }
    if (!loop.completions) {
        onePiece = once.transport.sent;
    } else if (std::string problem = sameOutput(once.transport.sent, onePiece); !problem.empty()) {
        return "in one piece, against the readiness driver: " + problem;
    }

    // Two clients of one worker, their pieces interleaved: the control bytes split one payload,
    // and in reverse order the other.
    std::vector<std::uint8_t> reversed(in.control.begin(), in.control.end());
    std::reverse(reversed.begin(), reversed.end());
    const std::vector<std::vector<Arrival>> pieces = {arrivalsFrom(in.control),
                                                      arrivalsFrom(reversed)};
    Peer first(in.payload);
    Peer second(in.payload);
    Peer *const both[] = {&first, &second};
    if (std::string problem = server.run(both, pieces); !problem.empty()) {
        return "split: " + problem;
    }
    for (const Peer *peer : both) {
        const std::string which = peer == &first ? "split: " : "split in reverse: ";
        if (std::string problem = sameOutput(peer->transport.sent, once.transport.sent);
            !problem.empty()) {
            return which + problem;
        }
    }

    // A malformed head is answered as soon as its fault has arrived: whatever follows, or
    // whether anything does, changes nothing.
    if (!expected.empty() && expected.back().errorStatus != 0 && expected.back().faultEnd != 0) {
        const std::string_view cut = in.payload.substr(0, expected.back().faultEnd);
        Peer upToFault(cut);
        Peer *const faulty[] = {&upToFault};
        const std::vector<std::vector<Arrival>> atOnce = {{{cut.size(), Take::all}}};
        if (std::string problem = server.run(faulty, atOnce); !problem.empty()) {
            return "cut at the fault: " + problem;
        }
        if (std::string problem = sameOutput(upToFault.transport.sent, once.transport.sent);
            !problem.empty()) {
            return "cut at the fault: " + problem;
        }
    }

    // A connection slot and a worker used before serve like new ones.
    Peer *const reused[] = {&first};
    if (std::string problem = server.run(reused, whole); !problem.empty()) {
        return "reused: " + problem;
    }
    if (std::string problem = sameOutput(first.transport.sent, once.transport.sent);
        !problem.empty()) {
        return "reused: " + problem;
    }
    return {};
}

} // namespace

std::string checkConnection(std::span<const std::uint8_t> input) {
    const FuzzInput in = splitInput(input);
    const std::vector<Expected> expected = expectedReplies(in.payload);
    std::string onePiece;
    if (std::string problem = checkOneLoop(in, expected, {}, onePiece); !problem.empty()) {
        return problem;
    }
    // The io_uring loop's entry, with its provided buffers' size and with receives split
    // small, must send exactly what the readiness driver sends.
    for (const std::size_t bufferSize : {std::size_t{2048}, std::size_t{61}}) {
        if (std::string problem = checkOneLoop(in, expected, {true, bufferSize}, onePiece);
            !problem.empty()) {
            return "completions, " + std::to_string(bufferSize) + "-byte receives: " + problem;
        }
    }
    return {};
}

} // namespace fuzz
