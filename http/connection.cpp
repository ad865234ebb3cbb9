#include "http/connection.hpp"

#include "http/path.hpp"

#include <algorithm>

namespace http {

namespace {

constexpr std::size_t minHeadRead = 16 * 1024;

int statusFor(ParseStatus status) {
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

bool isSchemeByte(char c, bool first) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Fills the target-derived parts of `request` (RFC 9112, section 3.2): origin-form,
// absolute-form, authority-form for CONNECT, and "*". False for anything else, or for a path
// with a malformed percent-escape.
bool splitTarget(const RequestHead &head, Request &request, std::string &decoded) {
    std::string_view target = head.target;
    request.host = head.host;
    if (target == "*") {
        return true;
    }
    if (target.front() != '/') {
        if (head.method == "CONNECT") {
            request.host = target;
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
        target.remove_prefix(schemeEnd + 3);
        const std::size_t authorityEnd = std::min(target.find('/'), target.find('?'));
        request.host = target.substr(0, std::min(authorityEnd, target.size()));
        target.remove_prefix(request.host.size());
    }
    const std::size_t question = target.find('?');
    std::string_view rawPath = target.substr(0, question);
    if (question != std::string_view::npos) {
        request.query = target.substr(question + 1);
    }
    if (rawPath.find('%') == std::string_view::npos) {
        request.path = rawPath;
        return true;
    }
    if (!percentDecode(rawPath, decoded)) {
        return false;
    }
    request.path = decoded;
    return true;
}

} // namespace

std::span<char> Connection::readSpace(ServeContext &ctx) {
    if (state_ == State::readingHead && in_ && !in_->empty()) {
        readIntoOwn_ = true;
        return in_->space(minHeadRead);
    }
    readIntoOwn_ = false;
    ctx.scratch.clear();
    return ctx.scratch.space(readSize);
}

void Connection::received(ServeContext &ctx, std::size_t n) {
    if (readIntoOwn_) {
        in_->commit(n);
        process(ctx, in_->view(), true);
    } else {
        ctx.scratch.commit(n);
        process(ctx, ctx.scratch.view(), false);
    }
}

void Connection::resume(ServeContext &ctx) {
    if (paused_ && in_) {
        process(ctx, in_->view(), true);
    } else {
        paused_ = false;
    }
}

void Connection::keepUnsent(ServeContext &ctx) {
    if (ctx.out.empty()) {
        return;
    }
    if (!out_) {
        out_ = ctx.pool.acquire();
    }
    out_->append(ctx.out.view());
    ctx.out.clear();
}

void Connection::dropEmptyBacklog(ServeContext &ctx) {
    if (out_ && out_->empty()) {
        ctx.pool.release(std::move(out_));
    }
}

void Connection::reset(ServeContext &ctx) {
    ctx.pool.release(std::move(in_));
    ctx.pool.release(std::move(out_));
    bodyLeft_ = 0;
    chunked_.reset();
    scanned_ = heldHead_ = bodyRead_ = 0;
    state_ = State::readingHead;
    paused_ = peerClosed_ = readIntoOwn_ = false;
    lingerOnClose_ = true;
    lingering = false;
    interest = 0;
    fd = -1;
}

void Connection::fail(ServeContext &ctx, int status, bool isHead) {
    appendErrorReply(output(ctx), status, ctx.date(), isHead);
    state_ = State::closing;
}

void Connection::dispatch(ServeContext &ctx, bool keepable) {
    const RequestHead &head = ctx.head;
    Request request;
    request.method = head.method;
    request.target = head.target;
    request.protocol = head.protocol;
    request.minorVersion = head.minorVersion;
    request.fields = head.fields;
    if (!splitTarget(head, request, ctx.decodedPath)) {
        fail(ctx, 400, request.isHead());
        return;
    }
    // HTTP/1.1 persists unless asked not to; HTTP/1.0 only when asked (RFC 9112, section 9.3).
    const bool persistent =
        head.minorVersion >= 1 ? !head.wantsClose : head.wantsKeepAlive && !head.wantsClose;
    ctx.writer.begin(output(ctx), ctx.dates,
                     {request.isHead(), head.minorVersion, keepable && persistent});
    ctx.routes.serve(ctx.writer, request);
    ctx.writer.finish();
    if (ctx.writer.closeAfter()) {
        state_ = State::closing;
        lingerOnClose_ = persistent || head.bodyKind != BodyKind::none || !keepable;
    }
}

Connection::BodyStep Connection::feedChunked(std::string_view bytes, std::size_t &used) {
    // The decoder never sees more than one byte past the discard limit, so the outcome is the
    // same however the body is split.
    const std::size_t allowance = maxDiscardBytes + 1 - bodyRead_;
    const std::string_view fed = bytes.substr(0, std::min(bytes.size(), allowance));
    const ChunkedDecoder::Result result = chunked_.feed(fed);
    used = result.used;
    bodyRead_ += static_cast<std::uint32_t>(result.used);
    if (result.status == ChunkedDecoder::Status::bad) {
        return BodyStep::bad;
    }
    if (bodyRead_ > maxDiscardBytes) {
        return BodyStep::tooBig;
    }
    return result.status == ChunkedDecoder::Status::done ? BodyStep::done : BodyStep::needMore;
}

void Connection::process(ServeContext &ctx, std::string_view data, bool inOwnBuffer) {
    std::size_t pos = 0;
    paused_ = false;
    while (pos < data.size() && state_ != State::closing) {
        switch (state_) {
        case State::readingHead: {
            if (output(ctx).size() >= outputHighWater) {
                paused_ = true;
                goto stash;
            }
            if (scanned_ == 0) {
                pos += emptyLinePrefix(data.substr(pos));
                if (pos == data.size() || data.substr(pos) == "\r") {
                    goto stash;
                }
            }
            const std::string_view rest = data.substr(pos);
            const ParseResult parsed = parseHead(rest, scanned_, ctx.head);
            if (parsed.status == ParseStatus::needMore) {
                if (rest.size() > maxHeadBytes) {
                    fail(ctx, 431, false); // no head was parsed: its method is unknown
                    break;
                }
                scanned_ = static_cast<std::uint32_t>(parsed.scanned);
                goto stash;
            }
            scanned_ = 0;
            // A failed parse still saw the request line, so the method is known when it was
            // well-formed.
            const bool isHead = ctx.head.method == "HEAD";
            if (parsed.status != ParseStatus::done) {
                fail(ctx, statusFor(parsed.status), isHead);
                break;
            }
            if (parsed.bytesUsed > maxHeadBytes) {
                fail(ctx, 431, isHead);
                break;
            }
            const std::size_t headStart = pos;
            pos += parsed.bytesUsed;
            const RequestHead &head = ctx.head;
            if (head.bodyKind == BodyKind::none) {
                dispatch(ctx, true);
            } else if (head.expectsContinue) {
                // No handler here reads a body, so no 100 (Continue) is sent: the final reply
                // goes out at once and the connection closes after it (RFC 9110, section
                // 10.1.1). Also when body bytes came along with the head: the reply then does
                // not depend on how the bytes were split.
                dispatch(ctx, false);
            } else if (head.bodyKind == BodyKind::length) {
                const bool keepable = head.contentLength <= maxDiscardBytes;
                const std::uint64_t length = head.contentLength;
                dispatch(ctx, keepable);
                if (state_ != State::closing) {
                    bodyLeft_ = static_cast<std::uint32_t>(length); // keepable: <= 256 KiB
                    state_ = State::discardingBody;
                }
            } else {
                chunked_.reset();
                bodyRead_ = 0;
                std::size_t used = 0;
                switch (feedChunked(data.substr(pos), used)) {
                case BodyStep::done:
                    dispatch(ctx, true);
                    pos += used;
                    break;
                case BodyStep::tooBig:
                    dispatch(ctx, false);
                    break;
                case BodyStep::bad:
                    fail(ctx, 400, isHead);
                    break;
                case BodyStep::needMore:
                    // The reply depends on how the body ends: keep the head until it does.
                    heldHead_ = static_cast<std::uint32_t>(parsed.bytesUsed);
                    if (inOwnBuffer) {
                        in_->consume(headStart);
                        in_->truncate(heldHead_);
                    } else {
                        if (!in_) {
                            in_ = ctx.pool.acquire();
                        }
                        in_->append(data.substr(headStart, heldHead_));
                    }
                    state_ = State::discardingChunked;
                    return;
                }
            }
            break;
        }
        case State::discardingBody: {
            const std::size_t take = std::min<std::size_t>(bodyLeft_, data.size() - pos);
            pos += take;
            bodyLeft_ -= static_cast<std::uint32_t>(take);
            if (bodyLeft_ == 0) {
                state_ = State::readingHead;
            }
            break;
        }
        case State::discardingChunked: {
            std::size_t used = 0;
            const BodyStep step = feedChunked(data.substr(pos), used);
            if (step == BodyStep::needMore) {
                return; // every byte belonged to the body; the held head stays in in_
            }
            pos += used;
            if (step == BodyStep::bad) {
                (void)parseHead(in_->view().substr(0, heldHead_), 0, ctx.head);
                fail(ctx, 400, ctx.head.method == "HEAD");
                break;
            }
            // Parsed before, so it parses again; the views now point into in_.
            (void)parseHead(in_->view().substr(0, heldHead_), 0, ctx.head);
            state_ = State::readingHead;
            dispatch(ctx, step == BodyStep::done);
            in_->clear();
            break;
        }
        case State::closing:
            break;
        }
    }
stash:
    if (state_ == State::closing) {
        if (pos < data.size()) {
            lingerOnClose_ = true; // more was sent after the last answered request
        }
        ctx.pool.release(std::move(in_));
        return;
    }
    if (inOwnBuffer) {
        in_->consume(pos);
    } else if (pos < data.size()) {
        if (!in_) {
            in_ = ctx.pool.acquire();
        }
        in_->append(data.substr(pos));
    }
    if (in_ && in_->empty()) {
        ctx.pool.release(std::move(in_));
    }
}

} // namespace http
