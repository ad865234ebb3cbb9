// The choice of event loop: ring set-up falling back through its flags, the probe, and a
// worker that serves on epoll when io_uring_setup is refused.

#include "../refuse_ring.hpp"
#include "http/fd.hpp"
#include "http/ring.hpp"
#include "http/worker.hpp"
#include "tests/http/peer.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

// A stand-in for io_uring_queue_init_params: takes the set-ups within `accepted`, answers the
// others with `refusal`, and records what it was asked for.
unsigned accepted = 0;
int refusal = 0;
std::vector<unsigned> asked;

int fakeInit(unsigned /*entries*/, io_uring * /*ring*/, io_uring_params *params) {
    const unsigned wanted = params->flags & ~static_cast<unsigned>(IORING_SETUP_CQSIZE);
    asked.push_back(wanted);
    return (wanted & ~accepted) == 0 ? 0 : refusal;
}

constexpr unsigned single = IORING_SETUP_SINGLE_ISSUER;
constexpr unsigned deferred = IORING_SETUP_DEFER_TASKRUN;
constexpr unsigned coop = IORING_SETUP_COOP_TASKRUN;

TEST(Ring, SetUpFallsBackFlagByFlagOnlyForUnknownFlags) {
    struct Case {
        const char *kernel;
        unsigned accepted;
        int refusal;
        int result;
        unsigned flags; // when result is 0
        std::vector<unsigned> asked;
    };
    const Case cases[] = {
        {"everything",
         single | deferred | coop,
         -EINVAL,
         0,
         single | deferred,
         {single | deferred}},
        {"no deferred task running",
         single | coop,
         -EINVAL,
         0,
         single | coop,
         {single | deferred, single | coop}},
        {"no single issuer", coop, -EINVAL, 0, coop, {single | deferred, single | coop, coop}},
        {"no set-up flags at all", 0, -EINVAL, 0, 0, {single | deferred, single | coop, coop, 0}},
        // A refusal that fewer flags would not change ends the set-up at once.
        {"seccomp refusal", 0, -EPERM, -EPERM, 0, {single | deferred}},
        {"no memory", 0, -ENOMEM, -ENOMEM, 0, {single | deferred}},
        {"no io_uring", 0, -ENOSYS, -ENOSYS, 0, {single | deferred}},
    };
    for (const Case &c : cases) {
        accepted = c.accepted;
        refusal = c.refusal;
        asked.clear();
        io_uring ring{};
        unsigned flags = 12345;
        EXPECT_EQ(http::setUpRing(ring, 8, 16, flags, fakeInit), c.result) << c.kernel;
        if (c.result == 0) {
            EXPECT_EQ(flags, c.flags) << c.kernel;
        }
        EXPECT_EQ(asked, c.asked) << c.kernel;
    }
}

// Sends one request on each of three sockets posted to a started worker and reads the replies;
// "" or what failed.
std::string servePosted() {
    http::RouteTable routes;
    routes.handle("/clock",
                  [](http::ReplyWriter &w, const http::Request &) { (void)w.write("tick"); });
    http::Worker worker(routes);
    if (http::Error error = worker.start()) {
        return "start: " + error.message;
    }
    std::vector<http::Fd> peers;
    for (int i = 0; i < 3; ++i) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
            return "socketpair";
        }
        worker.post(pair[0]);
        peers.emplace_back(pair[1]);
    }
    for (const http::Fd &peer : peers) {
        std::string reply;
        if (std::string problem = testing_support::awaitTicks(
                peer.get(),
                "GET /clock HTTP/1.1\r\nHost: t\r\n\r\nGET /clock HTTP/1.1\r\nHost: t\r\n\r\n", 2,
                reply);
            !problem.empty()) {
            return problem;
        }
        if (reply.substr(0, 17) != "HTTP/1.1 200 OK\r\n") {
            return "reply: " + reply;
        }
    }
    worker.stop();
    return {};
}

// Under a seccomp filter that refuses io_uring_setup the probe says so, and a worker serves on
// epoll as if io_uring did not exist.
TEST(Ring, RefusedSetUpLeavesTheWorkerOnEpoll) {
    EXPECT_EQ(testing_support::problemInChild([]() -> std::string {
                  if (!testing_support::refuseRing()) {
                      return "seccomp filter not installed";
                  }
                  if (const int probed = http::probeRing(); probed != -EPERM) {
                      return "probe gave " + std::to_string(probed) + " instead of -EPERM";
                  }
                  if (http::ringUsable()) {
                      return "ring reported usable";
                  }
                  return servePosted();
              }),
              "");
}

// Where the kernel allows it, the same worker serves on its ring; the probe and the worker agree.
TEST(Ring, UsableRingServes) {
    if (http::probeRing() != 0) {
        GTEST_SKIP() << "io_uring not usable here: " << http::probeRing();
    }
    EXPECT_TRUE(http::ringUsable());
    EXPECT_EQ(servePosted(), "");
}

// Writes one submission entry to a ring of its own and closes it; false when no ring is made.
bool useRing() {
    io_uring ring{};
    unsigned flags = 0;
    if (http::setUpRing(ring, 8, 16, flags) != 0) {
        return false;
    }
    io_uring_prep_nop(io_uring_get_sqe(&ring));
    http::closeRing(ring);
    return true;
}

// A worker makes its ring anew after another worker closed one, with nothing between the two
// threads that orders them: the new ring's memory is often where the closed one was, and the
// writes of the two to it must not count as a race (the ThreadSanitizer build checks it).
TEST(Ring, MadeWhereAnotherThreadClosedOne) {
    if (http::probeRing() != 0) {
        GTEST_SKIP() << "io_uring not usable here: " << http::probeRing();
    }
    std::atomic<bool> closed{false};
    bool firstMade = false;
    bool secondMade = false;
    std::thread first([&] {
        firstMade = useRing();
        closed.store(true, std::memory_order_relaxed); // relaxed: orders nothing
    });
    std::thread second([&] {
        while (!closed.load(std::memory_order_relaxed)) {
            std::this_thread::yield();
        }
        secondMade = useRing();
    });
    first.join();
    second.join();
    EXPECT_TRUE(firstMade);
    EXPECT_TRUE(secondMade);
}

} // namespace
