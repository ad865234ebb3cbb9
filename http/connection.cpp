#include "http/connection.hpp"

#include "http/request.hpp"

#include <algorithm>

namespace http {

namespace {

// A partial head grows by at least this much per read.
constexpr std::size_t minHeadRead = std::size_t{16} * 1024;

} // namespace

std::span<char> Connection::readSpace(ServeContext &ctx) {
    if (readsIntoOwn()) {
        return in_->space(minHeadRead);
    }
    ctx.scratch.clear();
    return ctx.scratch.space(readSize);
}

void Connection::received(ServeContext &ctx, std::size_t n) {
    if (readsIntoOwn()) {
        in_->commit(n);
        process(ctx, in_->view(), true);
    } else {
        ctx.scratch.commit(n);
        process(ctx, ctx.scratch.view(), false);
    }
}

void Connection::received(ServeContext &ctx, std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
    if (readsIntoOwn()) {
        in_->append(bytes);
        process(ctx, in_->view(), true);
    } else {
        process(ctx, bytes, false);
    }
}

void Connection::resume(ServeContext &ctx) {
    if (phase_.paused && in_) {
        process(ctx, in_->view(), true);
    } else {
        phase_.paused = false;
    }
}

void Connection::settleOutput(ServeContext &ctx) {
    if (out_) {
        if (out_->empty()) {
            ctx.pool.release(std::move(out_));
        }
        return;
    }
    if (!ctx.out.empty()) {
        // The replies change hands with their memory, and the worker's output goes on in the
        // pooled buffer's: no copy of the bytes (bench/run --instructions, keep-alive).
        out_ = ctx.pool.acquire();
        out_->swap(ctx.out);
    }
}

Action Connection::next(ServeContext &ctx) {
    using Kind = Action::Kind;
    for (;;) {
        if (const Buffer &out = output(ctx); !out.empty()) {
            Kind kind = Kind::send;
            if (phase_.state == State::closing) {
                kind = lingersOnClose() ? Kind::sendThenLinger : Kind::sendThenClose;
            }
            return {kind, out.view()};
        }
        if (!phase_.paused) {
            break;
        }
        resume(ctx);
    }
    switch (phase_.state) {
    case State::lingering:
        return {Kind::read, {}};
    case State::closing:
        return {lingersOnClose() ? Kind::sendThenLinger : Kind::close, {}};
    default:
        return {phase_.peerClosed ? Kind::close : Kind::read, {}};
    }
}

void Connection::startLingering(ServeContext &ctx) {
    ctx.inputs.release(std::move(in_));
    ctx.pool.release(std::move(out_));
    phase_.state = State::lingering;
}

void Connection::reset(ServeContext &ctx) {
    ctx.inputs.release(std::move(in_));
    ctx.pool.release(std::move(out_));
    chunked_.reset();
    bodyLeft_ = heldHead_ = chunkData_ = chunkFraming_ = 0;
    phase_ = {};
}

void Connection::fail(ServeContext &ctx, int status) {
    appendErrorReply(output(ctx), status, ctx.date(), isHeadMethod(ctx.head.method));
    phase_.state = State::closing;
}

void Connection::answer(ServeContext &ctx, bool keepable) {
    const RequestHead &head = ctx.head;
    Request request;
    buildRequest(head, request, ctx.decodedPath);
    // HTTP/1.1 persists unless asked not to; HTTP/1.0 only when asked (RFC 9112, section 9.3).
    const bool persistent =
        head.minorVersion >= 1 ? !head.wantsClose : head.wantsKeepAlive && !head.wantsClose;
    // A stop in progress closes after each reply: RFC 9112, section 9.6.
    keepable = keepable && !ctx.draining;
    ctx.writer.begin(output(ctx), ctx.dates,
                     {request.isHead(), head.minorVersion, keepable && persistent});
    ctx.routes.serve(ctx.writer, request);
    ctx.writer.finish();
    if (ctx.writer.closeAfter()) {
        phase_.state = State::closing;
        phase_.clientDone = !persistent && head.bodyKind == BodyKind::none && keepable;
    }
}

// A chunked body is discarded up to the limit in its data, and, so that no client can keep the
// connection reading framing for ever, up to the same amount of framing.
Connection::BodyStep Connection::feedChunked(std::string_view bytes, std::size_t &used) {
    used = 0;
    for (;;) {
        // Each byte the decoder takes is data or framing, so with this allowance it stops at the
        // byte that crosses a limit, if any: the outcome is the same however the body is split.
        const std::size_t allowance = maxDiscardBytes + 1 - std::max(chunkData_, chunkFraming_);
        const ChunkedDecoder::Result result =
            chunked_.feed(bytes.substr(used, std::min(bytes.size() - used, allowance)));
        if (result.status == ChunkedDecoder::Status::bad) {
            return BodyStep::bad;
        }
        used += result.used;
        chunkData_ += static_cast<std::uint32_t>(result.dataBytes);
        chunkFraming_ += static_cast<std::uint32_t>(result.framingBytes);
        if (chunkData_ > maxDiscardBytes || chunkFraming_ > maxDiscardBytes) {
            return BodyStep::tooBig;
        }
        if (result.status == ChunkedDecoder::Status::done) {
            return BodyStep::done;
        }
        if (used == bytes.size()) {
            return BodyStep::needMore;
        }
    }
}

void Connection::process(ServeContext &ctx, std::string_view data, bool ownBuffer) {
    Input in{data, 0, ownBuffer};
    phase_.paused = false;
    Flow flow = Flow::next;
    while (flow == Flow::next && in.pos < data.size()) {
        switch (phase_.state) {
        case State::readingHead:
            flow = readHead(ctx, in);
            break;
        case State::discardingBody:
            flow = discardBody(in);
            break;
        case State::discardingChunked:
            flow = discardChunked(ctx, in);
            break;
        case State::closing:
        case State::lingering:
            flow = Flow::stop;
            break;
        }
    }
    if (flow != Flow::held) {
        stash(ctx, in);
    }
}

Connection::Flow Connection::readHead(ServeContext &ctx, Input &in) {
    if (output(ctx).size() >= outputHighWater) {
        phase_.paused = true;
        return Flow::stop;
    }
    // A partial head's progress is kept beside its bytes, in in_; a head read from the worker's
    // scratch buffer starts anew.
    HeadProgress fresh;
    HeadProgress &progress = in.ownBuffer ? in_->progress : fresh;
    if (progress.judged == 0) {
        in.pos += emptyLinePrefix(in.rest());
        if (in.rest().empty() || in.rest() == "\r") {
            return Flow::stop;
        }
    }
    const std::string_view rest = in.rest();
    // Only the bytes within the limit are parsed: a fault past it comes after the head is already
    // too large, so the answer is 431 however the bytes arrive.
    const ParseResult parsed = parseHead(rest.substr(0, maxHeadBytes), progress, ctx.head);
    if (parsed.status == ParseStatus::needMore) {
        if (rest.size() > maxHeadBytes) {
            ctx.head.method = {}; // no head was parsed: its method is unknown
            fail(ctx, 431);
        } else if (!in.ownBuffer) {
            if (!in_) {
                in_ = ctx.inputs.acquire();
            }
            in_->progress = progress; // stash() keeps the bytes beside it
        }
        return Flow::stop;
    }
    // A failed parse still saw the request line, so the method is known when it was well-formed.
    if (parsed.status != ParseStatus::done) {
        fail(ctx, errorStatus(parsed.status));
        return Flow::stop;
    }
    const std::size_t headStart = in.pos;
    in.pos += parsed.bytesUsed;
    return startBody(ctx, in, headStart);
}

// The body rules once a head is whole: answer at once when the body cannot change the reply,
// else follow a chunked body to its end first.
Connection::Flow Connection::startBody(ServeContext &ctx, Input &in, std::size_t headStart) {
    const RequestHead &head = ctx.head;
    if (head.bodyKind == BodyKind::none) {
        answer(ctx, true);
        return Flow::next;
    }
    if (head.expectsContinue) {
        // No handler here reads a body, so no 100 (Continue) is sent: the final reply goes out
        // at once and the connection closes after it (RFC 9110, section 10.1.1). Also when body
        // bytes came along with the head: the reply then does not depend on how the bytes were
        // split.
        answer(ctx, false);
        return Flow::next;
    }
    if (head.bodyKind == BodyKind::length) {
        const bool keepable = head.contentLength <= maxDiscardBytes;
        const std::uint64_t length = head.contentLength;
        answer(ctx, keepable);
        if (phase_.state != State::closing) {
            bodyLeft_ = static_cast<std::uint32_t>(length); // keepable: <= 256 KiB
            phase_.state = State::discardingBody;
        }
        return Flow::next;
    }
    chunked_.reset();
    chunkData_ = chunkFraming_ = 0;
    std::size_t used = 0;
    switch (feedChunked(in.rest(), used)) {
    case BodyStep::done:
        answer(ctx, true);
        in.pos += used;
        return Flow::next;
    case BodyStep::tooBig:
        answer(ctx, false);
        return Flow::next;
    case BodyStep::bad:
        fail(ctx, 400);
        return Flow::next;
    case BodyStep::needMore:
        break;
    }
    // The reply depends on how the body ends: keep the head until it does.
    holdHead(ctx, in, headStart);
    phase_.state = State::discardingChunked;
    return Flow::held;
}

Connection::Flow Connection::discardBody(Input &in) {
    const std::size_t take = std::min<std::size_t>(bodyLeft_, in.rest().size());
    in.pos += take;
    bodyLeft_ -= static_cast<std::uint32_t>(take);
    if (bodyLeft_ == 0) {
        phase_.state = State::readingHead;
    }
    return Flow::next;
}

Connection::Flow Connection::discardChunked(ServeContext &ctx, Input &in) {
    std::size_t used = 0;
    const BodyStep step = feedChunked(in.rest(), used);
    if (step == BodyStep::needMore) {
        return Flow::held; // every byte belonged to the body; the held head stays in in_
    }
    in.pos += used;
    // The worker's head has served other connections since: parse the held head again, once
    // per request, so that its views point into in_. It parsed before, so it parses again.
    (void)parseHead(in_->view().substr(0, heldHead_), ctx.head);
    if (step == BodyStep::bad) {
        fail(ctx, 400);
        return Flow::stop;
    }
    phase_.state = State::readingHead;
    answer(ctx, step == BodyStep::done);
    in_->clear();
    return Flow::next;
}

// Keeps the head [headStart, in.pos) in in_ while the chunked body after it streams in.
void Connection::holdHead(ServeContext &ctx, const Input &in, std::size_t headStart) {
    heldHead_ = static_cast<std::uint32_t>(in.pos - headStart);
    if (in.ownBuffer) {
        in_->consume(headStart);
        in_->truncate(heldHead_);
        return;
    }
    if (!in_) {
        in_ = ctx.inputs.acquire();
    }
    in_->append(in.data.substr(headStart, heldHead_));
}

// Keeps the unprocessed rest of the input for the next read, or drops it when closing.
void Connection::stash(ServeContext &ctx, const Input &in) {
    if (phase_.state == State::closing) {
        if (in.pos < in.data.size()) {
            phase_.clientDone = false; // more was sent after the last answered request
        }
        ctx.inputs.release(std::move(in_));
        return;
    }
    if (in.ownBuffer) {
        in_->consume(in.pos);
    } else if (in.pos < in.data.size()) {
        if (!in_) {
            in_ = ctx.inputs.acquire();
        }
        in_->append(in.rest());
    }
    if (in_ && in_->empty()) {
        ctx.inputs.release(std::move(in_));
    }
}

} // namespace http
