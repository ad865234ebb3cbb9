// The accept loop's rules: which failures are retried, waited out or fatal, the waits, and the
// hand-back to the workers; and where balancing sends a new connection.

#include "http/accept.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>
#include <vector>

namespace {

http::Fd connectTo(int port) {
    http::Fd client(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        return http::Fd();
    }
    return client;
}

} // namespace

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

    std::vector<http::Fd> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(connectTo(listened.listener.port));
        ASSERT_TRUE(clients.back().valid());
    }
    EXPECT_FALSE(http::acceptLoop(listened.listener, handOff, http::AcceptMode::untilAccepted));
    EXPECT_EQ(handed.size(), 1u) << "one connection, then back";
    for (const int fd : handed) {
        ::close(fd);
    }
}

// Other workers report the failure the serving thread is already waiting out; such a report must
// neither cut that wait short nor start the waits over at 5 ms.
TEST(Accept, AReportWhileWaitingOutAFailureLeavesTheWaitsAsTheyWere) {
    http::ListenResult listened = http::listenTcp("127.0.0.1:0");
    ASSERT_FALSE(listened.error);
    const http::Fd client = connectTo(listened.listener.port);
    ASSERT_TRUE(client.valid());
    const http::Fd reports(::eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(reports.valid());

    // The diagnostics go to a pipe, read line by line by a thread that plays the other workers:
    // it reports after the first line, and asks to stop after the third.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const http::Fd lines(ends[0]);
    const http::Fd savedStderr(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
    ASSERT_TRUE(savedStderr.valid());
    ASSERT_EQ(::dup2(ends[1], STDERR_FILENO), STDERR_FILENO);
    ::close(ends[1]);
    std::atomic<bool> stopNow{false};
    std::vector<std::string> seen;
    std::thread workers([&] {
        std::string text;
        char c = 0;
        while (::read(lines.get(), &c, 1) == 1) {
            if (c != '\n') {
                text += c;
                continue;
            }
            seen.push_back(text);
            text.clear();
            if (seen.size() == 3) {
                stopNow = true;
            }
            if (seen.size() == 1 || seen.size() == 3) {
                const std::uint64_t one = 1;
                EXPECT_EQ(::write(reports.get(), &one, sizeof one), 8);
            }
        }
    });

    // No descriptor left below the limit: accepting fails with EMFILE until it is raised.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

    int asked = 0;
    const auto stop = [&] {
        std::uint64_t count = 0;
        EXPECT_EQ(::read(reports.get(), &count, sizeof count), 8);
        ++asked;
        return stopNow.load();
    };
    int handed = 0;
    const auto handOff = [&](int fd) {
        ++handed;
        ::close(fd);
    };
    const auto started = std::chrono::steady_clock::now();
    const http::Error error = http::acceptLoop(
        listened.listener, handOff, http::AcceptMode::untilAccepted, reports.get(), stop);
    const auto waited = std::chrono::steady_clock::now() - started;

    ::setrlimit(RLIMIT_NOFILE, &saved);
    ::dup2(savedStderr.get(), STDERR_FILENO);
    workers.join();

    EXPECT_FALSE(error) << error.message;
    EXPECT_EQ(handed, 0);
    EXPECT_EQ(asked, 2);
    const std::regex line(R"(.* http: Accept error: accept tcp \S+: accept4: too many open )"
                          R"(files; retrying in (\S+))");
    std::vector<std::string> waits;
    for (const std::string &text : seen) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        waits.push_back(match[1]);
    }
    EXPECT_EQ(waits, (std::vector<std::string>{"5ms", "10ms", "20ms"}));
    // The first two waits in full; the third ends with the request to stop.
    EXPECT_GE(waited, std::chrono::milliseconds(15));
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
