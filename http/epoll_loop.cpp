#include "http/epoll_loop.hpp"

#include "http/deadline.hpp"
#include "http/driver.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace http {

namespace {

constexpr int maxEvents = 256;

// A slot's loop state on this loop: the interest it is watched with.
constexpr std::uint32_t watchInput = 1;
constexpr std::uint32_t watchOutput = 2;

std::uint32_t epollEvents(std::uint32_t interest) {
    return ((interest & watchInput) != 0 ? EPOLLIN | EPOLLRDHUP : 0u) |
           ((interest & watchOutput) != 0 ? EPOLLOUT : 0u);
}

class SocketTransport final : public Transport {
  public:
    explicit SocketTransport(int fd) : fd_(fd) {
    }

    IoResult receive(std::span<char> into) override {
        for (;;) {
            const ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
            if (n > 0) {
                return {IoStatus::done, static_cast<std::size_t>(n)};
            }
            if (n == 0) {
                return {IoStatus::ended, 0};
            }
            if (errno != EINTR) {
                return {errno == EAGAIN || errno == EWOULDBLOCK ? IoStatus::wouldBlock
                                                                : IoStatus::broken,
                        0};
            }
        }
    }

    IoResult send(std::string_view bytes) override {
        for (;;) {
            // MSG_NOSIGNAL: a peer that went away ends its connection, never the process.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                return {IoStatus::done, static_cast<std::size_t>(n)};
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return {n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? IoStatus::wouldBlock
                                                                       : IoStatus::broken,
                    0};
        }
    }

    bool shutdownSend() override {
        return ::shutdown(fd_, SHUT_WR) == 0;
    }

  private:
    int fd_;
};

} // namespace

EpollLoop::EpollLoop(LoopOwner &owner, int wakeFd, int listenFd)
    : owner_(owner), ctx_(owner.context()), wakeFd_(wakeFd), listenFd_(listenFd) {
}

Error EpollLoop::open() {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) {
        return osError("epoll_create1", errno);
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeFd_, &event) != 0) {
        return osError("epoll_ctl", errno);
    }
    return {};
}

void EpollLoop::attach(Slot &slot) {
    slot.loopState = watchInput;
    epoll_event event{};
    event.events = epollEvents(watchInput);
    event.data.ptr = &slot;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, slot.fd, &event) != 0) {
        close(slot); // out of memory for the watch: this connection alone is dropped
    }
}

void EpollLoop::close(Slot &slot) {
    (void)::close(slot.fd); // the descriptor is released even when close reports an error
    owner_.closed(slot);
    owner_.release(slot);
}

bool EpollLoop::listen(bool on) {
    if (on == listening_ || listenFd_ < 0) {
        return true;
    }
    if (!on) {
        (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listenFd_, nullptr); // gone either way
        listening_ = false;
        return true;
    }
    epoll_event event{};
    // Exclusive: a new connection wakes one waiting worker, not all of them.
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = &listenTag_;
    listening_ = ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listenFd_, &event) == 0;
    return listening_;
}

Error EpollLoop::wait(Deadline deadline) {
    epoll_event events[maxEvents];
    const int count = ::epoll_wait(epoll_.get(), events, maxEvents, timeoutMilliseconds(deadline));
    if (count < 0) {
        return osError("epoll_wait", errno);
    }
    for (int i = 0; i < count; ++i) {
        void *const tag = events[i].data.ptr;
        if (tag == nullptr) {
            // Resets the wake-up; the core drains its mailbox after every wait.
            std::uint64_t wakeUps = 0;
            if (::read(wakeFd_, &wakeUps, sizeof wakeUps) < 0 && errno != EAGAIN &&
                errno != EINTR) {
                return wakeFailure(errno);
            }
        } else if (tag == &listenTag_) {
            owner_.listenerReady();
        } else if (auto *slot = static_cast<Slot *>(tag); slot->fd >= 0) {
            handle(*slot, events[i].events);
        }
    }
    return {};
}

void EpollLoop::handle(Slot &slot, std::uint32_t events) {
    SocketTransport transport(slot.fd);
    const Readiness ready{(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) != 0,
                          (events & EPOLLOUT) != 0, (events & EPOLLERR) != 0};
    const Step step = drive(slot.connection, ctx_, transport, ready);
    switch (step.next) {
    case Next::close:
        close(slot);
        return;
    case Next::linger:
        owner_.linger(slot);
        break;
    case Next::watch:
        break;
    }
    watch(slot, step.input, step.output);
}

// Level-triggered, and changed only when the state calls for it: input while the connection may
// read (or drains before closing), output only while bytes wait to go out. A keep-alive
// connection stays on input alone and never costs an epoll_ctl per request; edge-triggered
// readiness measured slower on the bare epoll server (bench/run --only keepalive256).
void EpollLoop::watch(Slot &slot, bool input, bool output) {
    const std::uint32_t want = (input ? watchInput : 0) | (output ? watchOutput : 0);
    if (want == slot.loopState) {
        return;
    }
    epoll_event event{};
    event.events = epollEvents(want);
    event.data.ptr = &slot;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, slot.fd, &event) != 0) {
        close(slot);
        return;
    }
    slot.loopState = want & 0xffu;
}

} // namespace http
