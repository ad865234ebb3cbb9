#pragma once

#include "http/connection.hpp"
#include "http/transport.hpp"

#include <cstdint>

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

} // namespace http
