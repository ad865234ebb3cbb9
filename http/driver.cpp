#include "http/driver.hpp"

#include <algorithm>
#include <cstring>

namespace http {

namespace {

// Reads in a row for one connection before the others get their turn.
constexpr int maxReadRounds = 8;

constexpr Step closeNow{Next::close, false, false};

// Sends what the connection owes until the transport would block, then keeps the rest with the
// connection. False when the transport broke: the connection is over.
bool flush(Connection &c, ServeContext &ctx, Transport &transport) {
    Buffer &out = c.output(ctx);
    while (!out.empty()) {
        const IoResult sent = transport.send(out.view());
        if (sent.status == IoStatus::done) {
            out.consume(sent.count);
        } else if (sent.status == IoStatus::wouldBlock) {
            break;
        } else {
            ctx.out.clear();
            return false;
        }
    }
    c.settleOutput(ctx);
    return true;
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

Step watch(const Connection &c) {
    return {Next::watch, c.wantsInput(), c.hasBacklog()};
}

// Once nothing more can be done now: close, linger, or wait.
Step settle(Connection &c, ServeContext &ctx, Transport &transport) {
    if (c.hasBacklog() || c.paused()) {
        return watch(c);
    }
    if (c.closing()) {
        if (c.peerHasClosed() || !c.closeNeedsLinger()) {
            return closeNow;
        }
        // Our FIN first: the client then sees the whole reply and the end of the stream.
        if (!transport.shutdownSend()) {
            return closeNow;
        }
        c.startLingering(ctx);
        const Step drained = drainLingering(ctx, transport);
        return drained.next == Next::close ? drained : Step{Next::linger, true, false};
    }
    return c.peerHasClosed() ? closeNow : watch(c);
}

// After a completion, with no send in flight: the next send, linger, close, or receive.
Demand demandNext(Connection &c, ServeContext &ctx, Transport &transport) {
    for (;;) {
        // Replies just written move to the connection's backlog: the worker's output serves
        // the next connection before the send completes.
        c.settleOutput(ctx);
        if (c.hasBacklog()) {
            const std::string_view bytes = c.output(ctx).view();
            const bool last = c.closing() && (c.peerHasClosed() || !c.closeNeedsLinger());
            return {last ? Next::close : Next::watch, false, bytes};
        }
        if (!c.paused()) {
            break;
        }
        c.resume(ctx);
    }
    if (c.closing()) {
        if (c.peerHasClosed() || !c.closeNeedsLinger()) {
            return {};
        }
        // Our FIN first, as in settle().
        if (!transport.shutdownSend()) {
            return {};
        }
        c.startLingering(ctx);
        return {Next::linger, true, {}};
    }
    if (c.peerHasClosed()) {
        return {};
    }
    return {Next::watch, c.wantsInput(), {}};
}

} // namespace

Demand received(Connection &c, ServeContext &ctx, Transport &transport, IoResult got,
                std::string_view bytes) {
    if (c.lingering()) {
        // Dropped; drained until the client closes or the clock runs out.
        return got.status == IoStatus::done || got.status == IoStatus::wouldBlock
                   ? Demand{Next::watch, true, {}}
                   : Demand{};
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
    return demandNext(c, ctx, transport);
}

Demand sent(Connection &c, ServeContext &ctx, Transport &transport, IoResult result) {
    if (result.status != IoStatus::done) {
        return {};
    }
    c.output(ctx).consume(result.count);
    return demandNext(c, ctx, transport);
}

Step drive(Connection &c, ServeContext &ctx, Transport &transport, Readiness ready) {
    if (ready.error) {
        return closeNow;
    }
    if (c.lingering()) {
        return drainLingering(ctx, transport);
    }
    bool readable = ready.input;
    if (ready.output && c.hasBacklog()) {
        if (!flush(c, ctx, transport)) {
            return closeNow;
        }
        // Input was not watched while output was backed up: look for what arrived meanwhile.
        readable = readable || !c.hasBacklog();
    }
    for (int round = 0; readable; ++round) {
        while (c.paused() && !c.hasBacklog()) {
            c.resume(ctx);
            if (!flush(c, ctx, transport)) {
                return closeNow;
            }
        }
        if (!c.wantsInput() || round == maxReadRounds) {
            break;
        }
        const std::span<char> space = c.readSpace(ctx);
        const IoResult got = transport.receive(space);
        switch (got.status) {
        case IoStatus::done:
            c.received(ctx, got.count);
            if (!flush(c, ctx, transport)) {
                return closeNow;
            }
            // A short read took everything there was; more input raises readiness again.
            readable = got.count == space.size() || c.paused();
            break;
        case IoStatus::ended:
            c.peerClosed();
            break;
        case IoStatus::wouldBlock:
            readable = c.paused();
            break;
        case IoStatus::broken:
            return closeNow;
        }
    }
    return settle(c, ctx, transport);
}

} // namespace http
