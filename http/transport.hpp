#pragma once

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

// The byte stream under one connection: a socket for the workers, memory for the tests and the
// fuzz targets. Calls never block and never report an interrupted call.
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

} // namespace http
