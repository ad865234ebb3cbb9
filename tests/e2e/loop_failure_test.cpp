// A worker whose wait for events fails, on whichever loop the server runs: a passing failure is
// retried and every connection is still answered; any other ends serving with the failure line
// and exit status 0, so that a supervisor restarts the process, never one that listens and
// answers nothing.

#include "../refuse_ring.hpp"
#include "faults.hpp"
#include "harness.hpp"
#include "http/error.hpp"
#include "http/ring.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

const std::string request = "GET /clock HTTP/1.1\r\nHost: t\r\n\r\n";

// The call that waits on the loop the server runs on.
std::string waitCall() {
    return testing_support::epollForced() || http::probeRing() != 0 ? "epoll_wait"
                                                                    : "io_uring_enter";
}

// Every wait of the server goes through the test's answering thread, so on a loaded machine its
// start takes seconds; the limits are generous and the waits polled.
bool awaitFailed(WaitFaults &faults, int count) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (faults.failed() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return faults.failed() >= count;
}

TEST(LoopFailure, PassingFailuresAreRetriedAndEveryConnectionIsAnswered) {
    for (const int error : {EINTR, ENOMEM, EAGAIN, EBUSY}) {
        SCOPED_TRACE(http::osReason(error));
        ServerProcess server({.port = "0", .waitFaults = true});
        ASSERT_TRUE(server.faults().ready());
        const int port = server.listeningPort();
        ASSERT_GT(port, 0);
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < 16; ++i) {
            held.push_back(std::make_unique<Client>(port));
            ASSERT_TRUE(held.back()->send(request));
            const auto reply = held.back()->readReply();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 200);
        }
        server.faults().failNext(error, 3);
        for (const auto &client : held) {
            ASSERT_TRUE(client->send(request));
        }
        for (std::size_t i = 0; i < held.size(); ++i) {
            const auto reply = held[i]->readReply();
            ASSERT_TRUE(reply) << "held connection " << i << " not answered";
            EXPECT_EQ(reply->status, 200);
        }
        ASSERT_TRUE(awaitFailed(server.faults(), 3)) << "the failures were injected";
        for (int i = 0; i < 12; ++i) {
            const auto reply = e2e::exchange(port, request);
            ASSERT_TRUE(reply) << "new connection " << i << " not answered";
            EXPECT_EQ(reply->status, 200);
        }
        for (std::size_t i = 0; i < held.size(); ++i) {
            ASSERT_TRUE(held[i]->send(request));
            const auto reply = held[i]->readReply();
            ASSERT_TRUE(reply) << "held connection " << i << " not answered afterwards";
        }
        EXPECT_TRUE(server.running());
    }
}

TEST(LoopFailure, AnyOtherFailureEndsServingWithTheFailureLine) {
    for (const int error : {EBADF, EBADR, EFAULT, EOWNERDEAD}) {
        SCOPED_TRACE(http::osReason(error));
        ServerProcess server({.port = "0", .waitFaults = true});
        ASSERT_TRUE(server.faults().ready());
        const int port = server.listeningPort();
        ASSERT_GT(port, 0);
        Client held(port);
        ASSERT_TRUE(held.send(request));
        ASSERT_TRUE(held.readReply());
        server.faults().failNext(error, 1);
        // Wakes one worker, whose next wait fails.
        ASSERT_TRUE(held.send(request));
        EXPECT_EQ(server.waitForExit(), 0) << "the process ends by itself, with status 0";
        EXPECT_EQ(server.stdoutText(),
                  "Starting backend server in port 0\nFailed to start server: " + waitCall() +
                      ": " + http::osReason(error) + "\n");
        EXPECT_EQ(server.faults().failed(), 1);
    }
}

} // namespace
