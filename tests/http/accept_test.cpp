// The accept loop's rules: which failures are retried, waited out or fatal, the waits, and the
// hand-back to the workers; and where balancing sends a new connection.

#include "http/accept.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

TEST(Accept, AcceptFailureKinds) {
    struct Case {
        int error;
        http::Failure kind;
    };
    const Case cases[] = {
        {EINTR, http::Failure::retry},    {ECONNABORTED, http::Failure::retry},
        {EPROTO, http::Failure::retry},   {EMFILE, http::Failure::backoff},
        {ENFILE, http::Failure::backoff}, {ENOBUFS, http::Failure::backoff},
        {ENOMEM, http::Failure::backoff}, {EBADF, http::Failure::fatal},
        {EINVAL, http::Failure::fatal},   {ENOTSOCK, http::Failure::fatal},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(http::classifyAcceptError(c.error), c.kind) << c.error;
    }
}

TEST(Accept, RetryDelaysDoubleToOneSecond) {
    std::vector<std::string> texts;
    std::chrono::milliseconds delay(0);
    for (int i = 0; i < 11; ++i) {
        delay = http::nextRetryDelay(delay);
        texts.push_back(http::formatDelay(delay));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms",
                                               "320ms", "640ms", "1s", "1s", "1s"}));
}

TEST(Accept, FatalAcceptFailureEndsTheLoop) {
    http::ListenResult listened = http::listenTcp("127.0.0.1:0");
    ASSERT_FALSE(listened.error);
    ::shutdown(listened.listener.fd.get(), SHUT_RDWR);
    int handed = 0;
    const http::Error error = http::acceptLoop(listened.listener, [&](int fd) {
        ++handed;
        ::close(fd);
    });
    EXPECT_EQ(error.message,
              "accept tcp " + listened.listener.name + ": accept4: invalid argument");
    EXPECT_EQ(handed, 0);
}

TEST(Accept, UntilAcceptedTakesOneOrNone) {
    http::ListenResult listened = http::listenTcp("127.0.0.1:0");
    ASSERT_FALSE(listened.error);
    std::vector<int> handed;
    const auto handOff = [&](int fd) { handed.push_back(fd); };
    // Nothing waiting: it returns at once, with no error, so the workers can take over again.
    EXPECT_FALSE(http::acceptLoop(listened.listener, handOff, http::AcceptMode::untilAccepted));
    EXPECT_TRUE(handed.empty());

    const int port = listened.listener.port;
    std::vector<http::Fd> clients;
    for (int i = 0; i < 2; ++i) {
        clients.emplace_back(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(
            ::connect(clients.back().get(), reinterpret_cast<sockaddr *>(&address), sizeof address),
            0);
    }
    EXPECT_FALSE(http::acceptLoop(listened.listener, handOff, http::AcceptMode::untilAccepted));
    EXPECT_EQ(handed.size(), 1u) << "one connection, then back";
    for (const int fd : handed) {
        ::close(fd);
    }
}

// A worker keeps what it accepts unless another holds fewer connections, so the load spreads even
// when one worker takes every wake-up of the listener.
TEST(Accept, BalanceKeepsConnectionsWhereAcceptedUnlessAnotherHoldsFewer) {
    struct Case {
        const char *name;
        std::vector<int> loads;
        std::size_t accepting;
        std::size_t want;
    };
    const Case cases[] = {
        {"all even: the accepting worker keeps it", {3, 3, 3}, 2, 2},
        {"alone", {7}, 0, 0},
        {"another holds fewer", {4, 3, 4}, 0, 1},
        {"the first of those holding fewest", {4, 2, 2}, 0, 1},
        {"the accepting one holds fewest", {5, 5, 1}, 2, 2},
        {"a tie with the accepting one: it keeps it", {2, 1, 1}, 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            http::balance(c.loads.size(), c.accepting, [&](std::size_t i) { return c.loads[i]; }),
            c.want);
    }
    // One worker taking every wake-up still spreads its connections evenly.
    std::vector<int> loads(3, 0);
    for (int i = 0; i < 9; ++i) {
        ++loads[http::balance(loads.size(), 0, [&](std::size_t w) { return loads[w]; })];
    }
    EXPECT_EQ(loads, (std::vector<int>{3, 3, 3}));
}
