#pragma once

#include "http/connection.hpp"
#include "http/transport.hpp"

#include <cstdint>
#include <string_view>

namespace http {

// The readiness a connection's transport was reported with.
struct Readiness {
    bool input = false;  // bytes or the end of the stream can be received
    bool output = false; // the transport takes bytes again
    bool error = false;  // the transport failed
};

// What the driver's caller does next with the connection.
enum class Next : std::uint8_t {
    watch,  // wait for the readiness asked for, then drive again
    linger, // as watch, and start the lingering close's clock: when it runs out, close
    close,  // release the transport and the connection
};

struct Step {
    Next next = Next::close;
    bool input = false;  // with watch and linger: wait for input
    bool output = false; // with watch: wait until the transport takes bytes again
};

// Moves bytes between `transport` and `connection` for one report of readiness: sends what is
// owed, reads and answers requests until the transport has nothing more (or a few reads in a
// row, so that the other connections get their turn), keeps what the transport would not take,
// and decides what comes next. Readiness must be level-triggered: input left unread after a
// return is reported again. The one loop for every caller: the workers over sockets, the tests
// and the fuzz targets over memory.
Step drive(Connection &connection, ServeContext &ctx, Transport &transport, Readiness ready);

// What a new connection on a completion-based transport asks for.
inline constexpr Action firstAction{Action::Kind::read, {}};

// The same rules as drive() for a loop that is told what its transport did rather than what it
// could do (io_uring), returning what to submit next. The loop keeps at most one operation of
// each kind in flight, arms a receive only for a read action, so replies wait in the
// connection's own backlog (where a send in flight reads them) and no request is answered while
// one is. The loop performs sendThenLinger itself: once the bytes are sent it shuts down the
// sending side, calls the connection's startLingering() and reads.
//
// A receive completed: `got` done with `bytes`, ended, broken, or wouldBlock for a receive that
// found no buffer and took nothing.
Action received(Connection &connection, ServeContext &ctx, IoResult got, std::string_view bytes);
// The send of the bytes the last action named completed.
Action sent(Connection &connection, ServeContext &ctx, IoResult result);

} // namespace http
