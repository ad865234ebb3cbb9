#pragma once

#include "http/buffer.hpp"
#include "http/date.hpp"
#include "http/parser.hpp"
#include "http/reply.hpp"
#include "http/router.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace http {

// A request line and header block above this many bytes gets 431: 1 MiB plus 4 KiB of slack.
inline constexpr std::size_t maxHeadBytes = 1048576 + 4096;
// An unread request body up to this size is read and dropped so the connection can be kept.
inline constexpr std::uint64_t maxDiscardBytes = 262144;
// Parsing stops while this much reply data waits to be sent: a client that pipelines without
// reading costs bounded memory.
inline constexpr std::size_t outputHighWater = 16 * 1024;
// How much one read asks for.
inline constexpr std::size_t readSize = 64 * 1024;

// What the connections of one worker share. Not thread-safe: it belongs to that worker's thread.
struct ServeContext {
    explicit ServeContext(const RouteTable &table, ClockFunction clockFunction = realTime)
        : routes(table), clock(clockFunction), writer(clockFunction) {
    }
    std::string_view date() {
        return dates.text(clock().tv_sec);
    }

    const RouteTable &routes;
    ClockFunction clock;
    DateCache dates;
    BufferPool pool;
    Buffer scratch;   // reads land here for a connection that holds no partial request
    Buffer out;       // replies of the connection being served, sent before the next one's
    RequestHead head; // the head being answered
    std::string decodedPath;
    ResponseWriter writer;
};

// One connection's protocol state: bytes in, reply bytes out, no sockets. The caller reads into
// readSpace(), reports the count with received(), sends what output() holds, and hands back
// what the socket would not take with keepUnsent(). Requests are answered one after another, in
// order; after an error reply or a reply that closes, further input is ignored.
class alignas(64) Connection {
  public:
    enum class State : std::uint8_t { readingHead, discardingBody, discardingChunked, closing };

    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Where the next read should put its bytes; valid until the next call on this connection.
    std::span<char> readSpace(ServeContext &ctx);
    // `n` bytes were read into readSpace(): answers every complete request among them.
    void received(ServeContext &ctx, std::size_t n);
    // Goes on with input held back while output was above the high-water mark.
    void resume(ServeContext &ctx);
    // The peer will send nothing more.
    void peerClosed() {
        peerClosed_ = true;
    }

    // Where reply bytes wait: the connection's own backlog, or else the worker's output.
    Buffer &output(ServeContext &ctx) {
        return out_ ? *out_ : ctx.out;
    }
    bool hasBacklog() const {
        return out_ != nullptr;
    }
    // Moves what is left in ctx.out into the connection's own backlog.
    void keepUnsent(ServeContext &ctx);
    // Gives the backlog buffer back once it is empty.
    void dropEmptyBacklog(ServeContext &ctx);

    // Reading makes sense: not closing, the peer still sending, output not backed up.
    bool wantsInput() const {
        return state_ != State::closing && !peerClosed_ && !paused_ && out_ == nullptr;
    }
    // Complete requests wait in the input for output room.
    bool paused() const {
        return paused_;
    }
    bool closing() const {
        return state_ == State::closing;
    }
    // Whether the client may still be sending when the server closes: then the close waits for
    // the client (shut down sending, drop what arrives) so the reply is read, not reset. A client
    // that asked to close and sent no body has nothing more to send.
    bool closeNeedsLinger() const {
        return lingerOnClose_;
    }
    bool peerHasClosed() const {
        return peerClosed_;
    }
    State state() const {
        return state_;
    }

    // Returns every buffer to the pool and makes the connection new.
    void reset(ServeContext &ctx);

  private:
    void process(ServeContext &ctx, std::string_view data, bool inOwnBuffer);
    // Answers the head in ctx.head; `keepable` is false when the body rules already decided
    // that the connection closes after this reply.
    void dispatch(ServeContext &ctx, bool keepable);
    // An error reply, then closing. `isHead`: the request was a HEAD, so the reply has no body.
    void fail(ServeContext &ctx, int status, bool isHead);
    enum class BodyStep : std::uint8_t { needMore, done, tooBig, bad };
    BodyStep feedChunked(std::string_view bytes, std::size_t &used);

    // Members in the order that packs them into one cache line.
    std::unique_ptr<Buffer> in_;  // a partial request, or the head of one whose body streams in
    std::unique_ptr<Buffer> out_; // reply bytes the socket would not take yet
    ChunkedDecoder chunked_;
    std::uint32_t bodyLeft_ = 0; // only bodies the connection survives: at most maxDiscardBytes
    std::uint32_t scanned_ = 0;
    std::uint32_t heldHead_ = 0;
    std::uint32_t bodyRead_ = 0;

  public:
    // Bookkeeping for the worker that drives the socket.
    int fd = -1;
    std::uint32_t interest = 0; // the events epoll watches for it now

  private:
    State state_ = State::readingHead;
    bool paused_ = false;
    bool peerClosed_ = false;
    bool readIntoOwn_ = false;
    bool lingerOnClose_ = true;

  public:
    bool lingering = false;
    bool parked = false; // closed, but a lingering entry still names this slot
};
static_assert(maxDiscardBytes <= UINT32_MAX);

} // namespace http
