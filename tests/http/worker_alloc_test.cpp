// Steady-state serving allocates nothing, on either event loop: every heap allocation of the
// process is counted while a worker answers keep-alive and pipelined requests on a connection
// it already holds.

#include "../refuse_ring.hpp"
#include "http/fd.hpp"
#include "http/ring.hpp"
#include "http/worker.hpp"
#include "tests/http/peer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};

// The sanitizers bring allocators of their own, which a counting one would stand in front of.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define COUNTING_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define COUNTING_ALLOCATOR 0
#endif
#endif
#ifndef COUNTING_ALLOCATOR
#define COUNTING_ALLOCATOR 1
#endif
constexpr bool sanitized = COUNTING_ALLOCATOR == 0;

constexpr std::string_view request = "GET /clock HTTP/1.1\r\nHost: t\r\n\r\n";

// Reads exactly `size` bytes; false on a timeout or the end of the stream.
bool readExactly(int fd, char *into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 5000) != 1) {
            return false;
        }
        const ssize_t n = ::read(fd, into + got, size - got);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Sends `count` requests `depth` at a time and reads their replies of `replySize` bytes each.
bool exchange(int fd, int count, int depth, std::size_t replySize) {
    static char out[64 * 64];
    static char in[64 * 512];
    for (int d = 0; d < depth; ++d) {
        std::memcpy(out + d * request.size(), request.data(), request.size());
    }
    for (int i = 0; i < count; i += depth) {
        const std::size_t size = request.size() * static_cast<std::size_t>(depth);
        if (::write(fd, out, size) != static_cast<ssize_t>(size) ||
            !readExactly(fd, in, replySize * static_cast<std::size_t>(depth))) {
            return false;
        }
    }
    return true;
}

// "" or what went wrong; the allocations counted land in `counted`.
std::string serveCounting(std::size_t &counted) {
    http::RouteTable routes;
    routes.handle("/clock",
                  [](http::ReplyWriter &w, const http::Request &) { (void)w.write("tick"); });
    http::Worker worker(routes);
    if (http::Error error = worker.start()) {
        return "start: " + error.message;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        return "socketpair";
    }
    worker.post(pair[0]);
    const http::Fd peer(pair[1]);
    const int flags = ::fcntl(peer.get(), F_GETFL);
    (void)::fcntl(peer.get(), F_SETFL, flags & ~O_NONBLOCK);
    // The first reply tells the size of every one (the same head, a Date of fixed width).
    std::string first;
    if (std::string problem = testing_support::awaitTicks(peer.get(), request, 1, first);
        !problem.empty()) {
        return "first reply: " + problem;
    }
    const std::size_t replySize = first.size();
    // Warm-up: pools, buffers and caches reach their working sizes.
    if (!exchange(peer.get(), 512, 1, replySize) || !exchange(peer.get(), 512, 16, replySize)) {
        return "warm-up failed";
    }
    allocations.store(0);
    counting.store(true);
    const bool served =
        exchange(peer.get(), 2000, 1, replySize) && exchange(peer.get(), 2000, 16, replySize);
    counting.store(false);
    counted = allocations.load();
    worker.stop();
    return served ? "" : "serving failed";
}

TEST(WorkerAllocations, NoneInSteadyStateOnTheLoopChosen) {
    if (sanitized) {
        GTEST_SKIP() << "the sanitizers' allocator replaces the counting one";
    }
    std::size_t counted = 0;
    EXPECT_EQ(serveCounting(counted), "");
    EXPECT_EQ(counted, 0U) << (http::ringUsable() ? "on io_uring" : "on epoll");
}

TEST(WorkerAllocations, NoneInSteadyStateOnEpoll) {
    if (sanitized) {
        GTEST_SKIP() << "the sanitizers' allocator replaces the counting one";
    }
    EXPECT_EQ(testing_support::problemInChild([]() -> std::string {
                  if (!testing_support::refuseRing()) {
                      return "seccomp filter not installed";
                  }
                  std::size_t counted = 0;
                  std::string problem = serveCounting(counted);
                  if (problem.empty() && counted != 0) {
                      problem = std::to_string(counted) + " allocations";
                  }
                  return problem;
              }),
              "");
}

} // namespace

#if COUNTING_ALLOCATOR
// Counting allocator: every heap allocation of the test process passes through here.
void *operator new(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void *p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
#endif
