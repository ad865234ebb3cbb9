#pragma once

// A transport over memory, and the two kinds of event loop over it, for the tests and the fuzz
// targets: the workers' driver through the same operations as on a socket, with the peer's
// bytes, its window, its faults and the order of completions under the caller's control.

#include "http/driver.hpp"

#include <array>
#include <span>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace loopback {

using http::Connection;
using http::IoResult;
using http::IoStatus;
using http::Next;
using http::Readiness;
using http::Received;
using http::ServeContext;
using http::Step;

class LoopbackTransport final : public http::Transport {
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
        last = http::drive(connection, ctx, transport, ready);
    }
    return last;
}

// The operations of a completion-based loop (the io_uring workers') over a LoopbackTransport:
// what the driver submits waits here until the caller completes it, in any order, as the
// kernel may. Receives take at most `bufferSize` bytes, the size of a provided buffer; the
// first is one-shot and later ones multishot, as the loop arms them; a send is taken by the
// peer as far as its window allows, and stays in flight while the peer takes none of it.
class CompletionLoop final : public http::Submissions {
  public:
    enum class Event : std::uint8_t {
        receive, // the armed receive brings what the transport has
        stop,    // the stop of the receive completes: it ends with nothing
        send,    // the send in flight completes
    };

    explicit CompletionLoop(LoopbackTransport &transport, std::size_t bufferSize = 2048)
        : transport_(transport), buffer_(bufferSize, '\0') {
    }

    // What the driver submitted and has not completed; the first receive is armed at attach.
    bool receiving = true;
    bool multishot = false; // the armed receive reports again after each result
    bool stopping = false;  // a stop of the armed receive is on its way
    bool sending = false;
    std::string_view inFlight; // the send's bytes
    bool closed = false;
    bool doubleSend = false; // a send was submitted while one was in flight
    int receivesArmed = 0;
    Next last = Next::watch; // what the driver last returned

    void receive() override {
        if (!receiving) {
            receiving = true;
            multishot = true;
            ++receivesArmed;
        }
    }
    void stopReceiving() override {
        stopping = stopping || receiving;
    }
    void send(std::string_view bytes) override {
        doubleSend = doubleSend || sending;
        sending = true;
        inFlight = bytes;
    }
    bool shutdownSend() override {
        return transport_.shutdownSend();
    }
    void close() override {
        closed = true;
    }

    // Whether `event` can complete now.
    bool due(Event event) const {
        switch (event) {
        case Event::receive:
            return receiving && transport_.inputReady();
        case Event::stop:
            return receiving && stopping;
        case Event::send:
            return sending && transport_.outputReady();
        }
        return false;
    }

    // Completes `event`, reporting it to the driver unless the loop has closed; false when it
    // was not due or nothing could move.
    bool complete(Connection &connection, ServeContext &ctx, Event event) {
        if (!due(event)) {
            return false;
        }
        switch (event) {
        case Event::receive: {
            const IoResult got = transport_.receive(buffer_);
            if (got.status == IoStatus::wouldBlock) {
                return false;
            }
            const bool more = multishot && got.status == IoStatus::done;
            receiving = more;
            stopping = stopping && more; // a stop that finds the receive ended finds nothing
            const std::string_view bytes(buffer_.data(),
                                         got.status == IoStatus::done ? got.count : 0);
            report(connection, ctx, {got, bytes, more});
            return true;
        }
        case Event::stop:
            receiving = stopping = false;
            report(connection, ctx, {{IoStatus::wouldBlock, 0}, {}, false});
            return true;
        case Event::send: {
            const IoResult result = transport_.send(inFlight);
            if (result.status == IoStatus::wouldBlock) {
                return false;
            }
            if (closed) {
                // Closed behind the send: the kernel finishes it on its own.
                inFlight.remove_prefix(result.status == IoStatus::done ? result.count : 0);
                sending = result.status == IoStatus::done && !inFlight.empty();
                return true;
            }
            sending = false;
            last = http::sent(connection, ctx, *this, result);
            return true;
        }
        }
        return false;
    }

    // Completes what is due, trying the events in the order given first, until nothing more
    // can move. Returns what the driver last returned.
    Next run(Connection &connection, ServeContext &ctx,
             std::span<const Event> order = defaultOrder) {
        for (bool moved = true; moved;) {
            moved = false;
            for (const Event event : order) {
                if (complete(connection, ctx, event)) {
                    moved = true;
                    break;
                }
            }
        }
        return last;
    }

    static constexpr std::array<Event, 3> defaultOrder{Event::send, Event::stop, Event::receive};

  private:
    void report(Connection &connection, ServeContext &ctx, const Received &got) {
        if (!closed) {
            last = http::received(connection, ctx, *this, got);
        }
    }

    LoopbackTransport &transport_;
    std::string buffer_;
};

} // namespace loopback
