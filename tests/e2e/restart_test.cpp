// Restarts as supervisors run them: the port free the moment a process has ended, a listening
// socket held by a supervisor and passed by systemd's protocol.

#include "harness.hpp"
#include "restart_load.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

using namespace e2e;

namespace {

constexpr std::string_view clockRequest = "GET /clock HTTP/1.1\r\nHost: t\r\n\r\n";

} // namespace

// However the server ends, the next process binds its port with no pause: nothing of the old
// one (on io_uring, the requests its ring still had in flight) keeps the listener open.
TEST(Restart, PortIsFreeTheMomentTheProcessEnds) {
    for (const int signal : {SIGTERM, SIGINT, SIGKILL}) {
        SCOPED_TRACE(::strsignal(signal));
        auto server = std::make_unique<ServerProcess>(ServerProcess::Options{"0", 0});
        const int port = server->listeningPort();
        ASSERT_GT(port, 0);
        const std::string portText = std::to_string(port);
        int listened = 0;
        for (int round = 0; round < 20; ++round) {
            // Open as the process ends: one served and kept, one halfway through its head, one
            // that sent nothing.
            Client served(port);
            Client partial(port);
            const Client silent(port);
            ASSERT_TRUE(served.send(clockRequest));
            ASSERT_TRUE(served.readReply());
            ASSERT_TRUE(partial.send("GET /clock HTTP/1.1\r\nHo"));
            ASSERT_EQ(server->endWith(signal), 128 + signal);
            server = std::make_unique<ServerProcess>(ServerProcess::Options{portText, 0});
            if (server->listeningPort() == port) {
                ++listened;
            } else {
                ADD_FAILURE() << "round " << round << ": " << server->waitForStdout(2);
            }
        }
        EXPECT_EQ(listened, 20);
    }
}

namespace {

std::string startLine(std::string_view port) {
    return "Starting backend server in port " + std::string(port) + "\n";
}

} // namespace

// The server takes the supervisor's socket as it is and never shuts it down: the supervisor
// keeps it listening, and a connection made while no server runs waits in its queue for the
// next one.
TEST(Activation, ServesTheSupervisorsSocket) {
    const Supervisor supervisor;
    auto server = supervisor.start();
    ASSERT_EQ(server->listeningPort(), supervisor.port());
    EXPECT_EQ(server->waitForStdout(1), startLine(std::to_string(supervisor.port())));
    const auto reply = exchange(supervisor.port(), clockRequest);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // Handed over blocking, made non-blocking: the flag is on the description both share.
    EXPECT_NE(::fcntl(supervisor.fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(listeningPorts(server->pid()).size(), 1U) << "no socket of its own";

    ASSERT_EQ(server->endWith(SIGTERM), 128 + SIGTERM);
    Client waiting(supervisor.port());
    ASSERT_TRUE(waiting.connected()) << "the supervisor's socket no longer listens";
    ASSERT_TRUE(waiting.send(clockRequest));
    server = supervisor.start();
    const auto late = waiting.readReply();
    ASSERT_TRUE(late) << "a connection made while no server ran was not answered";
    EXPECT_EQ(late->status, 200);
    EXPECT_EQ(server->stderrText(), "");
}

// What the protocol may hand over wrongly. Variables that name another process, are no number
// or pass no socket mean that nothing was passed: the server binds its own. A descriptor that
// is no listening TCP socket, or more than one, ends serving with the failure line.
TEST(Activation, BadInputs) {
    const Supervisor supervisor;
    const int udp = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int unbound = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int local = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int pipeEnds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    // Bound to an abstract address the system chooses: only the family is given.
    const sockaddr autobind{AF_UNIX, {}};
    ASSERT_EQ(::bind(local, &autobind, sizeof(sa_family_t)), 0);
    ASSERT_EQ(::listen(local, 16), 0);
    struct Case {
        const char *name;
        int fd;
        const char *fds;
        bool foreignPid;
        std::string failure; // empty: the server binds its own socket
        std::string portText = "0";
    };
    const std::string bad = "listen tcp: inherited descriptor 3: ";
    // The start-up line would name a port that is not the one served.
    const std::string other =
        std::to_string(supervisor.port() == 65535 ? 1 : supervisor.port() + 1);
    const Case cases[] = {
        {"LISTEN_PID of another process", supervisor.fd(), "1", true, ""},
        {"LISTEN_FDS not a number", supervisor.fd(), "abc", false, ""},
        {"LISTEN_FDS 0", supervisor.fd(), "0", false, ""},
        {"LISTEN_FDS 2", supervisor.fd(), "2", false,
         "listen tcp: LISTEN_FDS=2: one socket expected"},
        {"a UDP socket", udp, "1", false, bad + "not a stream socket"},
        {"a pipe", pipeEnds[0], "1", false, bad + "not a socket"},
        {"a socket not listening", unbound, "1", false, bad + "not listening"},
        {"a unix socket", local, "1", false, bad + "not an IPv4 or IPv6 socket"},
        {"closed", -1, "1", false, bad + "fstat: bad file descriptor"},
        {"BACKEND_PORT naming another port", supervisor.fd(), "1", false,
         "listen tcp :" + other + ": inherited descriptor 3: bound to port " +
             std::to_string(supervisor.port()),
         other},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess::Options options{c.portText, 0};
        options.passed = Passed{c.fd, c.fds, c.foreignPid};
        ServerProcess server(options);
        if (!c.failure.empty()) {
            EXPECT_EQ(server.waitForExit(), 0);
            EXPECT_EQ(server.stdoutText(),
                      startLine(c.portText) + "Failed to start server: " + c.failure + "\n");
            continue;
        }
        // Its own socket, on a port the system chose, beside the descriptor it left alone.
        int own = -1;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (own < 0 && server.running() && std::chrono::steady_clock::now() < deadline) {
            for (const int port : listeningPorts(server.pid())) {
                own = port != supervisor.port() ? port : own;
            }
            if (own < 0) {
                std::this_thread::sleep_for(20ms);
            }
        }
        ASSERT_GT(own, 0) << server.stdoutText();
        const auto reply = exchange(own, clockRequest);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(server.stdoutText(), startLine("0"));
    }
    for (const int fd : {udp, unbound, local, pipeEnds[0], pipeEnds[1]}) {
        ::close(fd);
    }
}

// A graceful stop: a request arriving once the stop has begun is answered with a reply that
// closes, a connection that stays idle is closed after a grace, and the process ends with
// status 0 by its deadline, although a client never finishes its head.
TEST(Drain, AnswersWhatComesClosesTheRestAndEndsByTheDeadline) {
    RunningServer server;
    Client keptAlive(server.port);
    Client silent(server.port);
    Client half(server.port);
    ASSERT_TRUE(keptAlive.send(clockRequest));
    ASSERT_TRUE(keptAlive.readReply());
    ASSERT_TRUE(half.send("GET /clock HTTP/1.1\r\nHo"));
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(server.process.pid(), SIGQUIT), 0);
    // The stop has begun once the server's own listener is closed: nothing accepts any more.
    bool refused = false;
    while (!refused && std::chrono::steady_clock::now() < stopped + 10s) {
        refused = !Client(server.port, 1s).connected();
    }
    ASSERT_TRUE(refused) << "the server still accepts";

    ASSERT_TRUE(keptAlive.send(clockRequest));
    const auto reply = keptAlive.readReply();
    ASSERT_TRUE(reply) << "a request that came during the stop was lost";
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(keptAlive.closedByPeer());

    EXPECT_TRUE(silent.closedByPeer(10s));
    EXPECT_TRUE(server.process.running()) << "the half-sent head should hold the stop a while";
    // The deadline, with a margin for a loaded machine: the process is gone by then.
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
        stopped + 10s + 5s - std::chrono::steady_clock::now());
    EXPECT_TRUE(half.closedByPeer(limit));
    EXPECT_EQ(server.process.waitForExit(std::max(limit, 1000ms)), 0);
    EXPECT_EQ(server.process.stdoutText(), startLine("0")) << "a stop prints nothing";
    EXPECT_EQ(server.process.stderrText(), "");
}

// Restarts under steady load on a supervisor's socket, one process after the other with no
// pause, from clients that do not retry: every connection made meanwhile waits in the
// supervisor's queue, so none is refused. A graceful stop loses and cuts nothing either; an
// immediate one drops the requests in flight, as it must.
TEST(Restart, UnderLoadOnASupervisorsSocket) {
    for (const int signal : {SIGQUIT, SIGTERM}) {
        SCOPED_TRACE(::strsignal(signal));
        const Supervisor supervisor;
        auto server = supervisor.start();
        ASSERT_EQ(server->listeningPort(), supervisor.port());
        RestartLoad::Options options;
        options.port = supervisor.port();
        RestartLoad load(options);
        for (int round = 0; round < 20; ++round) {
            ASSERT_TRUE(load.awaitAnswers(50, 30s)) << "round " << round << ": no progress";
            EXPECT_EQ(server->endWith(signal), signal == SIGQUIT ? 0 : 128 + signal);
            server = supervisor.start();
        }
        ASSERT_TRUE(load.awaitAnswers(50, 30s)) << "the last server serves nothing";
        load.stop();
        const LoadCounts &fresh = load.freshCounts();
        const LoadCounts &kept = load.keptCounts();
        std::printf("%s: new connections: %s\n", ::strsignal(signal), fresh.text().c_str());
        std::printf("%s: keep-alive: %s\n", ::strsignal(signal), kept.text().c_str());
        EXPECT_EQ(fresh.refused, 0U);
        EXPECT_EQ(kept.refused, 0U);
        if (signal == SIGQUIT) {
            EXPECT_EQ(fresh.lost + fresh.cut, 0U) << fresh.text();
            EXPECT_EQ(kept.lost + kept.cut, 0U) << kept.text();
        }
    }
}
