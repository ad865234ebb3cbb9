#pragma once

#include "http/connection.hpp"
#include "http/transport.hpp"

namespace http {

// The driver owns what follows every event on a connection, for both kinds of loop: whether a
// receive is wanted, what is sent, input that arrives while a send is in flight, the shutdown
// and the start of lingering, and the close. The workers run it over their loops' operations,
// the tests and the fuzz targets over memory.

// Readiness: moves bytes between `transport` and `connection` for one report of readiness: sends
// what is owed, reads and answers requests until the transport has nothing more (or a few reads
// in a row, so that the other connections get their turn), keeps what the transport would not
// take, and decides what comes next. Readiness must be level-triggered: input left unread after
// a return is reported again.
Step drive(Connection &connection, ServeContext &ctx, Transport &transport, Readiness ready);

// Completions: a receive or a send that `io` submitted for `connection` completed, and the
// driver submits what follows: at most one send in flight, carrying every reply owed; a
// receive armed whenever the connection reads; input that comes while a send is in flight kept
// (and the receive stopped, so that a client that sends without reading costs bounded memory)
// until the send is done, then answered in order. Returns linger when lingering began (its
// clock is the caller's), close once io.close() was called, else watch.
Next received(Connection &connection, ServeContext &ctx, Submissions &io, const Received &got);
Next sent(Connection &connection, ServeContext &ctx, Submissions &io, IoResult result);

// The connection is over: what it held goes back and it is new for the next one.
void retire(Connection &connection, ServeContext &ctx);

} // namespace http
