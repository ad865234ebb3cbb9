#pragma once

// The operations under one connection that a loop offers its driver, and the results it reports:
// a readiness-based loop performs them as non-blocking calls, retried once the descriptor is
// ready again; a completion-based loop submits them and reports each result later. Nothing here
// knows HTTP.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace http {

// What one transport call did.
enum class IoStatus : std::uint8_t {
    done,       // `count` bytes moved, at least one
    wouldBlock, // nothing can move now; readiness says when to try again
    ended,      // receive only: the peer will send nothing more
    broken,     // a reset or any other failure: the connection is over
};

struct IoResult {
    IoStatus status = IoStatus::wouldBlock;
    std::size_t count = 0;
};

// The byte stream under one connection for a readiness-based loop: a socket for the workers,
// memory for the tests and the fuzz targets. Calls never block and never report an interrupted
// call.
class Transport {
  public:
    virtual IoResult receive(std::span<char> into) = 0;
    virtual IoResult send(std::string_view bytes) = 0;
    // Ends the sending direction while receiving goes on; false when that failed.
    virtual bool shutdownSend() = 0;

  protected:
    Transport() = default;
    Transport(const Transport &) = default;
    Transport &operator=(const Transport &) = default;
    ~Transport() = default;
};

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

// A receive's result on a completion-based loop.
struct Received {
    // done with `bytes`; ended; broken; or wouldBlock for a receive that ended with nothing
    // (stopped, or it found nothing after all).
    IoResult result;
    std::string_view bytes; // valid only during the report
    bool more = false;      // the receive stays armed and reports again
};

// The operations under one connection on a completion-based loop. Each is submitted; a receive
// reports through the driver's received(), a send through its sent(). At most one receive and
// one send are in flight.
class Submissions {
  public:
    // Arms a receive, unless one is armed: its results come until one says it ends.
    virtual void receive() = 0;
    // Stops the armed receive, if any: it ends, with what it brought so far reported first.
    virtual void stopReceiving() = 0;
    // Sends `bytes`, which stay put until the result comes.
    virtual void send(std::string_view bytes) = 0;
    // Ends the sending direction at once while receiving goes on; false when that failed.
    virtual bool shutdownSend() = 0;
    // Closes the descriptor, after the send in flight: nothing more is reported.
    virtual void close() = 0;

  protected:
    Submissions() = default;
    Submissions(const Submissions &) = default;
    Submissions &operator=(const Submissions &) = default;
    ~Submissions() = default;
};

} // namespace http
