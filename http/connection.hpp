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
#include <vector>

namespace http {

// A request line and header block above this many bytes gets 431: 1 MiB plus 4 KiB of slack.
inline constexpr std::size_t maxHeadBytes = 1048576 + 4096;
// An unread request body up to this size is read and dropped so the connection can be kept.
inline constexpr std::uint64_t maxDiscardBytes = 262144;
// Parsing stops while this much reply data waits to be sent: a client that pipelines without
// reading costs bounded memory.
inline constexpr std::size_t outputHighWater = std::size_t{16} * 1024;
// How much one read asks for.
inline constexpr std::size_t readSize = std::size_t{64} * 1024;

class Connection;

// What a connection keeps of its input between reads: bytes not yet answered and, for a partial
// head, what the parser has judged of it, beside its bytes, so that reply buffers and a
// connection that holds no input carry none of it.
struct InputBuffer : Buffer {
    HeadProgress progress;
};
inline void renew(InputBuffer &input) {
    renew(static_cast<Buffer &>(input));
    input.progress = {};
}

// Input that a connection received while its send was in flight, kept by the driver until the
// send is done.
struct HeldInput {
    const Connection *connection = nullptr;
    std::unique_ptr<Buffer> bytes;
    bool ended = false; // the peer ended the stream after them
};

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
    BufferPool pool;          // reply bytes and input held during a send
    Pool<InputBuffer> inputs; // connections' own input
    Buffer scratch;           // reads land here for a connection that holds no partial request
    Buffer out;               // replies of the connection being served, sent before the next one's
    RequestHead head;         // the head being answered; views into scratch or a connection's input
    std::string decodedPath;
    ReplyWriter writer;
    std::vector<HeldInput> held; // the driver's: input that came during a send, by connection
    bool draining = false;       // serving stops: every reply closes its connection
};

// What a connection asks its loop to do next. Each loop turns it into its own operations.
struct Action {
    enum class Kind : std::uint8_t {
        read,           // wait for input and hand it over
        send,           // send `bytes`, then ask again
        sendThenClose,  // send `bytes`; then close, nothing more is owed or read
        sendThenLinger, // send `bytes` (none: at once); then shut down our sending side and
                        // linger: read and drop until the client closes or the clock runs out
        close,          // release the socket and the connection
    };
    Kind kind = Kind::close;
    // With the send kinds: what output() holds; it stays put until the send is done.
    std::string_view bytes;
};

// One connection's session: bytes in, reply bytes out, and what should happen next; no sockets
// (the driver moves the bytes). The driver reads into readSpace(), reports the count with
// received(), sends what output() holds and then calls settleOutput(), which keeps what the
// transport would not take. Requests are answered one after another, in order; after an error
// reply or a reply that closes, further input is ignored.
class Connection {
  public:
    enum class State : std::uint8_t {
        readingHead,
        discardingBody,
        discardingChunked,
        closing,   // the last reply is owed or going out; input is dropped
        lingering, // our side is shut: reading and dropping until the client closes
    };

    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Where the next read should put its bytes; valid until the next call on this connection.
    std::span<char> readSpace(ServeContext &ctx);
    // `n` bytes were read into readSpace(): answers every complete request among them.
    void received(ServeContext &ctx, std::size_t n);
    // The same for bytes that are elsewhere, valid during the call: answered where they are,
    // only what is left over kept.
    void received(ServeContext &ctx, std::string_view bytes);
    // The peer will send nothing more.
    void peerClosed() {
        phase_.peerClosed = true;
    }

    // Where reply bytes wait: the connection's own backlog, or else the worker's output.
    Buffer &output(ServeContext &ctx) {
        return out_ ? *out_ : ctx.out;
    }
    // After a send: moves what the transport did not take from the worker's output into the
    // connection's own backlog, or gives the backlog back once it is empty.
    void settleOutput(ServeContext &ctx);
    bool hasBacklog() const {
        return out_ != nullptr;
    }

    // Reading makes sense: not closing, the peer still sending, output not backed up.
    bool wantsInput() const {
        return phase_.state < State::closing && !phase_.peerClosed && !phase_.paused &&
               out_ == nullptr;
    }
    // Complete requests wait in the input for output room.
    bool paused() const {
        return phase_.paused;
    }
    // Our side has been shut down after the last reply: reading and dropping until the client
    // closes.
    void startLingering(ServeContext &ctx);
    bool lingering() const {
        return phase_.state == State::lingering;
    }
    State state() const {
        return phase_.state;
    }
    // Between requests: nothing of the next one read, nothing owed.
    bool idle() const {
        return phase_.state == State::readingHead && !in_ && !out_ && !phase_.paused;
    }

    // The one decision of what comes next, once the last action is done: the bytes owed, then
    // what the connection's state calls for. Answers requests held back by a pause when their
    // turn comes, so the bytes may be new ones in the worker's output.
    Action next(ServeContext &ctx);

    // Returns every buffer to the pool and makes the connection new.
    void reset(ServeContext &ctx);

  private:
    // The bytes being processed: `data` from `pos` on. `ownBuffer`: data is in_'s contents.
    struct Input {
        std::string_view data;
        std::size_t pos = 0;
        bool ownBuffer = false;
        std::string_view rest() const {
            return data.substr(pos);
        }
    };
    // What a step of process() leaves: go on with the next bytes, stop and keep what is left,
    // or stop with every byte accounted for (a held head stays in in_).
    enum class Flow : std::uint8_t { next, stop, held };
    enum class BodyStep : std::uint8_t { needMore, done, tooBig, bad };

    bool readsIntoOwn() const {
        return phase_.state == State::readingHead && in_ && !in_->empty();
    }
    // Goes on with input held back while output was above the high-water mark.
    void resume(ServeContext &ctx);
    // The one rule of how a closing connection closes: lingering while the client may still be
    // sending, so that its reply is read, not reset; at once when it ended its stream, or asked
    // to close, sent no body and nothing after that request.
    bool lingersOnClose() const {
        return !phase_.peerClosed && !phase_.clientDone;
    }
    void process(ServeContext &ctx, std::string_view data, bool ownBuffer);
    Flow readHead(ServeContext &ctx, Input &in);
    Flow startBody(ServeContext &ctx, Input &in, std::size_t headStart);
    Flow discardBody(Input &in);
    Flow discardChunked(ServeContext &ctx, Input &in);
    void holdHead(ServeContext &ctx, const Input &in, std::size_t headStart);
    void stash(ServeContext &ctx, const Input &in);
    BodyStep feedChunked(std::string_view bytes, std::size_t &used);
    // Answers the head in ctx.head; `keepable` is false when the body rules already decided
    // that the connection closes after this reply.
    void answer(ServeContext &ctx, bool keepable);
    // An error reply to the head in ctx.head (its method, when known, says whether the reply
    // has a body), then closing.
    void fail(ServeContext &ctx, int status);

    // Members in the order that packs them into 56 bytes, so that a worker's slot with this
    // connection and its socket's bookkeeping is one cache line.
    std::unique_ptr<InputBuffer> in_; // a partial request, or the head of one whose body streams in
    std::unique_ptr<Buffer> out_;     // reply bytes the transport would not take yet
    ChunkedDecoder chunked_;
    std::uint32_t bodyLeft_ = 0; // only bodies the connection survives: at most maxDiscardBytes
    std::uint32_t heldHead_ = 0;
    std::uint32_t chunkData_ = 0;    // a chunked body's data bytes so far
    std::uint32_t chunkFraming_ = 0; // and its size lines, extensions, CRLFs and trailers
    // Where the session stands, in one place.
    struct Phase {
        State state = State::readingHead;
        bool paused = false;     // complete requests wait in the input for output room
        bool peerClosed = false; // the peer will send nothing more
        bool clientDone = false; // the last request said the client sends nothing after it
    };
    Phase phase_;
};
static_assert(maxDiscardBytes <= UINT32_MAX && maxHeadBytes <= UINT32_MAX);

} // namespace http
