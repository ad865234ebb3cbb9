#pragma once

// A transport over memory, and the event loop that drives a connection over it, for the tests
// and the fuzz targets: the same driver as the workers', with the peer's bytes, its window and
// its faults under the caller's control.

#include "http/driver.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace http {

class LoopbackTransport final : public Transport {
  public:
    // The peer sends `bytes`.
    void arrive(std::string_view bytes) {
        input_.append(bytes);
    }
    // Bytes sent by the peer and not yet received.
    std::size_t unread() const {
        return input_.size() - received_;
    }

    // Settings the next calls obey, changeable at any point.
    bool inputEnded = false;         // once what arrived is read, the peer sends nothing more
    std::size_t segment = SIZE_MAX;  // receive hands over at most this much at a time
    std::size_t sendRoom = SIZE_MAX; // bytes the peer takes before a send would block
    bool resetOnReceive = false;     // receive reports a broken connection
    bool resetOnSend = false;        // send reports a broken connection
    bool failShutdown = false;       // shutdownSend fails

    // What the connection sent, and whether it shut its sending side.
    std::string sent;
    bool shutDown = false;

    IoResult receive(std::span<char> into) override {
        if (resetOnReceive) {
            return {IoStatus::broken, 0};
        }
        const std::size_t n = std::min({into.size(), unread(), segment});
        if (n == 0) {
            return {inputEnded && unread() == 0 ? IoStatus::ended : IoStatus::wouldBlock, 0};
        }
        std::memcpy(into.data(), input_.data() + received_, n);
        received_ += n;
        return {IoStatus::done, n};
    }

    IoResult send(std::string_view bytes) override {
        if (resetOnSend) {
            return {IoStatus::broken, 0};
        }
        const std::size_t n = std::min(bytes.size(), sendRoom);
        if (n == 0) {
            return {IoStatus::wouldBlock, 0};
        }
        sent.append(bytes.substr(0, n));
        if (sendRoom != SIZE_MAX) {
            sendRoom -= n;
        }
        return {IoStatus::done, n};
    }

    bool shutdownSend() override {
        shutDown = !failShutdown;
        return shutDown;
    }

    // What level-triggered readiness would report now.
    bool inputReady() const {
        return resetOnReceive || unread() > 0 || inputEnded;
    }
    bool outputReady() const {
        return resetOnSend || sendRoom > 0;
    }

  private:
    std::string input_;
    std::size_t received_ = 0;
};

// What a new connection waits for.
inline constexpr Step newConnection{Next::watch, true, false};

// Drives `connection` as a level-triggered event loop would, from the step the driver last
// returned, while the transport has what the connection waits for. Returns the last step: close,
// or what the connection now waits for. A linger step's clock is the caller's.
inline Step runLoopback(Connection &connection, ServeContext &ctx, LoopbackTransport &transport,
                        Step last = newConnection) {
    while (last.next != Next::close) {
        const Readiness ready{last.input && transport.inputReady(),
                              last.output && transport.outputReady(), false};
        if (!ready.input && !ready.output) {
            break;
        }
        last = drive(connection, ctx, transport, ready);
    }
    return last;
}

} // namespace http
