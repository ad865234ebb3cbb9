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

// Drives `connection` as a completion-based loop would (the io_uring workers'), from the action
// the driver last asked for: one send in flight at a time, taken by the peer as far as its
// window allows (a send the peer takes nothing of stays in flight, and is returned with the
// action), and receives of at most `bufferSize` bytes, the size of a provided buffer; lingering
// as the loop does it, shutting down the transport's sending side. Returns the last action:
// close with nothing left to send, or what the connection now waits for.
inline Action runCompletions(Connection &connection, ServeContext &ctx,
                             LoopbackTransport &transport, Action last = firstAction,
                             std::size_t bufferSize = 2048) {
    using Kind = Action::Kind;
    std::string buffer(bufferSize, '\0');
    for (;;) {
        if (!last.bytes.empty()) {
            const IoResult result = transport.send(last.bytes);
            if (result.status == IoStatus::wouldBlock) {
                return last;
            }
            if (last.kind == Kind::sendThenClose) {
                // The loop has closed already; the kernel finishes the send on its own.
                if (result.status == IoStatus::done && result.count < last.bytes.size()) {
                    last.bytes.remove_prefix(result.count);
                    continue;
                }
                return {};
            }
            last = sent(connection, ctx, result);
            continue;
        }
        if (last.kind == Kind::sendThenLinger) {
            if (!transport.shutdownSend()) {
                return {};
            }
            connection.startLingering(ctx);
            last = firstAction;
        }
        if (last.kind != Kind::read || !transport.inputReady()) {
            return last;
        }
        const IoResult got = transport.receive(buffer);
        last =
            received(connection, ctx, got,
                     std::string_view(buffer.data(), got.status == IoStatus::done ? got.count : 0));
    }
}

} // namespace http
