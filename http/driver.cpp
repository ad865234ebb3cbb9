#include "http/driver.hpp"

#include <algorithm>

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

HeldInput *heldFor(const Connection &c, ServeContext &ctx) {
    for (HeldInput &held : ctx.held) {
        if (held.connection == &c) {
            return &held;
        }
    }
    return nullptr;
}

void dropHeld(const Connection &c, ServeContext &ctx) {
    if (ctx.held.empty()) {
        return;
    }
    std::erase_if(ctx.held, [&](HeldInput &held) {
        if (held.connection != &c) {
            return false;
        }
        ctx.pool.release(std::move(held.bytes));
        return true;
    });
}

// The one start of lingering, for both kinds of loop. Our FIN first: the client then sees the
// whole reply and the end of the stream; then what it still sends is read and dropped. False
// when the shutdown failed: the connection closes at once.
template <class Io> bool startLingering(Connection &c, ServeContext &ctx, Io &io) {
    if (!io.shutdownSend()) {
        return false;
    }
    dropHeld(c, ctx);
    c.startLingering(ctx);
    return true;
}

// Bytes, or the end of the stream, that came while a send was in flight: answering them now
// would add replies to the backlog the send reads. Kept, in order, until the send is done.
void hold(Connection &c, ServeContext &ctx, const Received &got) {
    HeldInput *held = heldFor(c, ctx);
    if (held == nullptr) {
        held = &ctx.held.emplace_back(HeldInput{&c, nullptr, false});
    }
    if (got.result.status == IoStatus::ended) {
        held->ended = true;
        return;
    }
    if (!held->bytes) {
        held->bytes = ctx.pool.acquire();
    }
    held->bytes->append(got.bytes);
}

// The held input, once the connection reads again.
void replayHeld(Connection &c, ServeContext &ctx) {
    HeldInput *held = heldFor(c, ctx);
    if (held == nullptr) {
        return;
    }
    HeldInput taken = std::move(*held);
    ctx.held.erase(ctx.held.begin() + (held - ctx.held.data()));
    if (taken.bytes) {
        c.received(ctx, taken.bytes->view());
        ctx.pool.release(std::move(taken.bytes));
    }
    if (taken.ended) {
        c.peerClosed();
    }
}

// Submits what `action` asks for.
Next perform(Connection &c, ServeContext &ctx, Submissions &io, const Action &action) {
    switch (action.kind) {
    case Kind::read:
        io.receive();
        return Next::watch;
    case Kind::send:
        io.send(action.bytes);
        return Next::watch;
    case Kind::sendThenClose:
        // Sent and closed together: the FIN follows the reply at once.
        io.send(action.bytes);
        io.close();
        return Next::close;
    case Kind::sendThenLinger:
        if (!action.bytes.empty()) {
            io.send(action.bytes); // its completion asks again, for the lingering
            return Next::watch;
        }
        if (!startLingering(c, ctx, io)) {
            io.close();
            return Next::close;
        }
        io.receive();
        return Next::linger;
    case Kind::close:
        break;
    }
    io.close();
    return Next::close;
}

} // namespace

Next received(Connection &c, ServeContext &ctx, Submissions &io, const Received &got) {
    const IoStatus status = got.result.status;
    if (status == IoStatus::broken) {
        ctx.out.clear();
        io.close();
        return Next::close;
    }
    if (c.lingering()) {
        // Dropped; drained until the client closes or the clock runs out.
        if (status == IoStatus::ended) {
            io.close();
            return Next::close;
        }
        if (!got.more) {
            io.receive();
        }
        return Next::watch;
    }
    if (c.hasBacklog()) {
        // A send is in flight: it reads the backlog. Its completion takes up what is kept here
        // and arms the next receive.
        if (status != IoStatus::wouldBlock) {
            hold(c, ctx, got);
        }
        if (got.more) {
            io.stopReceiving();
        }
        return Next::watch;
    }
    if (status == IoStatus::done) {
        // Parsed where the loop has them, not copied first (bench/run --instructions). Every
        // byte goes in, also past a pause: a paused connection keeps what it cannot answer yet
        // in its own input, and asks for no receive until then.
        c.received(ctx, got.bytes);
    } else if (status == IoStatus::ended) {
        c.peerClosed();
    }
    return perform(c, ctx, io, nextOwned(c, ctx));
}

Next sent(Connection &c, ServeContext &ctx, Submissions &io, IoResult result) {
    if (result.status != IoStatus::done) {
        io.close();
        return Next::close;
    }
    c.output(ctx).consume(result.count);
    Action action = nextOwned(c, ctx);
    if (action.kind == Action::Kind::read && !ctx.held.empty()) {
        replayHeld(c, ctx);
        action = nextOwned(c, ctx);
    }
    return perform(c, ctx, io, action);
}

void retire(Connection &c, ServeContext &ctx) {
    dropHeld(c, ctx);
    c.reset(ctx);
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
            if (!startLingering(c, ctx, transport)) {
                return closeNow;
            }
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
