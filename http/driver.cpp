#include "http/driver.hpp"

#include <algorithm>
#include <cstring>

namespace http {

namespace {

using Kind = Action::Kind;

// Reads in a row for one connection before the others get their turn.
constexpr int maxReadRounds = 8;

constexpr Step closeNow{Next::close, false, false};

enum class Flushed : std::uint8_t { all, blocked, broken };

// Sends what the connection owes until the transport would block, then keeps the rest with the
// connection.
Flushed flush(Connection &c, ServeContext &ctx, Transport &transport) {
    Buffer &out = c.output(ctx);
    while (!out.empty()) {
        const IoResult sent = transport.send(out.view());
        if (sent.status == IoStatus::done) {
            out.consume(sent.count);
        } else if (sent.status == IoStatus::wouldBlock) {
            break;
        } else {
            ctx.out.clear();
            return Flushed::broken;
        }
    }
    c.settleOutput(ctx);
    return c.hasBacklog() ? Flushed::blocked : Flushed::all;
}

// A lingering connection reads and drops what the client still sends, so that the client reads
// the reply instead of a reset, until the client closes or the caller's clock runs out.
Step drainLingering(ServeContext &ctx, Transport &transport) {
    for (int round = 0; round < maxReadRounds; ++round) {
        ctx.scratch.clear();
        const IoResult got = transport.receive(ctx.scratch.space(readSize));
        if (got.status == IoStatus::wouldBlock) {
            return {Next::watch, true, false};
        }
        if (got.status != IoStatus::done) {
            return closeNow;
        }
    }
    return {Next::watch, true, false}; // still more: readiness brings it back
}

// The connection's next action with its bytes in its own backlog: the worker's output serves the
// next connection before the send completes.
Action nextOwned(Connection &c, ServeContext &ctx) {
    c.settleOutput(ctx);
    Action action = c.next(ctx);
    if (!action.bytes.empty() && !c.hasBacklog()) {
        c.settleOutput(ctx); // replies of requests held back by a pause, just answered
        action.bytes = c.output(ctx).view();
    }
    return action;
}

} // namespace

Action received(Connection &c, ServeContext &ctx, IoResult got, std::string_view bytes) {
    if (c.lingering()) {
        // Dropped; drained until the client closes or the clock runs out.
        return got.status == IoStatus::done || got.status == IoStatus::wouldBlock ? firstAction
                                                                                  : Action{};
    }
    switch (got.status) {
    case IoStatus::done:
        // Every byte goes in, also past a pause: a paused connection keeps what it cannot answer
        // yet in its own input, and the receive that brought it is not armed again until then.
        while (!bytes.empty()) {
            const std::span<char> space = c.readSpace(ctx);
            const std::size_t n = std::min(space.size(), bytes.size());
            std::memcpy(space.data(), bytes.data(), n);
            c.received(ctx, n);
            bytes.remove_prefix(n);
        }
        break;
    case IoStatus::ended:
        c.peerClosed();
        break;
    case IoStatus::wouldBlock:
        break;
    case IoStatus::broken:
        ctx.out.clear();
        return {};
    }
    return nextOwned(c, ctx);
}

Action sent(Connection &c, ServeContext &ctx, IoResult result) {
    if (result.status != IoStatus::done) {
        return {};
    }
    c.output(ctx).consume(result.count);
    return nextOwned(c, ctx);
}

Step drive(Connection &c, ServeContext &ctx, Transport &transport, Readiness ready) {
    if (ready.error) {
        return closeNow;
    }
    if (c.lingering()) {
        return drainLingering(ctx, transport);
    }
    bool readable = ready.input;
    // A backlog goes out only once the transport has said it takes bytes again.
    bool full = c.hasBacklog() && !ready.output;
    for (int round = 0;;) {
        const Action action = c.next(ctx);
        switch (action.kind) {
        case Kind::send:
        case Kind::sendThenClose:
        case Kind::sendThenLinger:
            if (!action.bytes.empty()) {
                if (full) {
                    return {Next::watch, false, true};
                }
                const bool backedUp = c.hasBacklog();
                switch (flush(c, ctx, transport)) {
                case Flushed::broken:
                    return closeNow;
                case Flushed::blocked:
                    return {Next::watch, false, true};
                case Flushed::all:
                    // Input was not watched while output was backed up: look for what arrived
                    // meanwhile.
                    readable = readable || backedUp;
                    break;
                }
                continue;
            }
            // Our FIN first: the client then sees the whole reply and the end of the stream.
            if (!transport.shutdownSend()) {
                return closeNow;
            }
            c.startLingering(ctx);
            if (const Step drained = drainLingering(ctx, transport); drained.next == Next::close) {
                return drained;
            }
            return {Next::linger, true, false};
        case Kind::close:
            return closeNow;
        case Kind::read:
            break;
        }
        if (!readable || round == maxReadRounds) {
            return {Next::watch, true, false};
        }
        ++round;
        const std::span<char> space = c.readSpace(ctx);
        const IoResult got = transport.receive(space);
        switch (got.status) {
        case IoStatus::done:
            c.received(ctx, got.count);
            // A short read took everything there was; more input raises readiness again.
            readable = got.count == space.size();
            break;
        case IoStatus::ended:
            c.peerClosed();
            break;
        case IoStatus::wouldBlock:
            readable = false;
            break;
        case IoStatus::broken:
            ctx.out.clear();
            return closeNow;
        }
    }
}

} // namespace http
