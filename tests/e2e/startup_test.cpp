// The process as a whole: the port text, the start-up and failure lines, the exit status.

#include "../refuse_ring.hpp"
#include "harness.hpp"
#include "http/ring.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

using namespace e2e;

namespace {

std::string startLine(std::string_view port) {
    return "Starting backend server in port " + std::string(port) + "\n";
}

// A tcp service from the system's database whose port is free now, as {name, port}.
std::optional<std::pair<std::string, int>> freeService() {
    std::ifstream services("/etc/services");
    std::string line;
    while (std::getline(services, line)) {
        std::istringstream fields(line);
        std::string name, portProtocol;
        fields >> name >> portProtocol;
        const auto slash = portProtocol.find('/');
        if (name.empty() || name[0] == '#' || slash == std::string::npos ||
            portProtocol.substr(slash) != "/tcp") {
            continue;
        }
        const int port = std::atoi(portProtocol.substr(0, slash).c_str());
        if (port > 1024 && portIsFree(port)) {
            return std::make_pair(name, port);
        }
    }
    return std::nullopt;
}

// Starts the server with `portText(port)` for a port that was free a moment ago, and returns it
// once it listens there; another process may take the port between the check and the bind, so a
// start that finds it taken is retried on another.
std::unique_ptr<ServerProcess> startOnFreePort(const std::function<std::string(int)> &portText,
                                               int &port) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        port = freePort();
        auto server = std::make_unique<ServerProcess>(ServerProcess::Options{portText(port), 0});
        if (server->listeningPort() == port) {
            return server;
        }
    }
    return nullptr;
}

void expectServesClock(int port) {
    const auto reply = exchange(port, "GET /clock HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(reply) << "no reply on port " << port;
    EXPECT_EQ(reply->status, 200);
}

} // namespace

TEST(Startup, DefaultPortIs5050) {
    // The same test on the other event loop may hold the port for a moment under ctest -j:
    // a start that finds it taken waits until it is free and tries again, for a while.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        if (!portIsFree(5050)) {
            if (std::chrono::steady_clock::now() > deadline) {
                GTEST_SKIP() << "port 5050 is in use on this machine";
            }
            std::this_thread::sleep_for(50ms);
            continue;
        }
        ServerProcess server({std::nullopt, 0});
        if (server.listeningPort() != 5050) {
            (void)server.waitForStdout(2);
            ASSERT_NE(server.stdoutText().find("address already in use"), std::string::npos)
                << server.stdoutText();
            continue; // taken between the check and the bind
        }
        EXPECT_EQ(server.waitForStdout(1), startLine("5050"));
        expectServesClock(5050);
        EXPECT_EQ(server.stdoutText(), startLine("5050"));
        return;
    }
}

TEST(Startup, PortHeldOnlyInTimeWaitIsFree) {
    // A connection the server side closed first stays in TIME-WAIT on the listener's port after
    // the listener has gone, as after a server that served and ended. The server binds with
    // SO_REUSEADDR (as that listener did), so the port is free for it, and the checks that skip
    // on a taken port must see it so.
    const int listener = bindDualStack(0, true);
    ASSERT_GE(listener, 0);
    const int port = boundPort(listener);
    ASSERT_EQ(::listen(listener, 1), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(accepted);
    char byte = 0;
    EXPECT_EQ(::read(client, &byte, 1), 0) << "the server side's close reached the client";
    ::close(client);
    ::close(listener);

    const int plain = bindDualStack(port);
    if (plain >= 0) {
        ::close(plain);
        GTEST_SKIP() << "no TIME-WAIT kept port " << port << " from a plain bind here";
    }
    EXPECT_TRUE(portIsFree(port));
    ServerProcess server({std::to_string(port), 0});
    EXPECT_EQ(server.listeningPort(), port) << server.stdoutText();
}

TEST(Startup, PortTextForms) {
    struct Case {
        std::string name;
        std::function<std::string(int)> portText; // null: a fixed text, the system chooses
        std::string fixedText;
    };
    const Case cases[] = {
        {"empty lets the system choose", nullptr, ""},
        {"zero lets the system choose", nullptr, "0"},
        {"fixed number", [](int port) { return std::to_string(port); }, ""},
        {"plus sign", [](int port) { return "+" + std::to_string(port); }, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int port = 0;
        std::unique_ptr<ServerProcess> server;
        if (c.portText) {
            server = startOnFreePort(c.portText, port);
            ASSERT_TRUE(server) << "no free port could be taken";
        } else {
            server = std::make_unique<ServerProcess>(ServerProcess::Options{c.fixedText, 0});
            port = server->listeningPort();
            ASSERT_GT(port, 0);
        }
        const std::string text = c.portText ? c.portText(port) : c.fixedText;
        EXPECT_EQ(server->waitForStdout(1), startLine(text));
        expectServesClock(port);
        EXPECT_EQ(server->stdoutText(), startLine(text)) << "nothing else on standard output";
        EXPECT_EQ(server->stderrText(), "");
    }
    if (const auto service = freeService()) {
        SCOPED_TRACE("service name " + service->first);
        ServerProcess server({service->first, 0});
        const int port = server.listeningPort();
        if (port < 0 && !portIsFree(service->second)) {
            GTEST_SKIP() << "another process took port " << service->second << " meanwhile";
        }
        EXPECT_EQ(port, service->second);
        expectServesClock(port);
        EXPECT_EQ(server.stdoutText(), startLine(service->first));
    }
}

TEST(Startup, ListensOnIpv4AndIpv6) {
    RunningServer server;
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<std::uint16_t>(server.port));
    const int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    const int error = errno;
    ::close(fd);
    if (rc != 0 && (error == EADDRNOTAVAIL || error == ENETUNREACH || error == EAFNOSUPPORT)) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    EXPECT_EQ(rc, 0) << "connect to [::1] failed";
    expectServesClock(server.port);
}

TEST(Startup, FailureLines) {
    // Held open so that the server's bind fails.
    const int holder = bindDualStack(0);
    ASSERT_GE(holder, 0);
    const int taken = boundPort(holder);
    ASSERT_EQ(::listen(holder, 1), 0);

    struct Case {
        std::string name, port, failure;
    };
    const std::string takenText = std::to_string(taken);
    const Case cases[] = {
        {"port taken", takenText, "listen tcp :" + takenText + ": bind: address already in use"},
        {"neither number nor service", "nosuchservice",
         "listen tcp: lookup tcp/nosuchservice: unknown port"},
        {"number above 65535", "65536", "listen tcp: address 65536: invalid port"},
        {"far above", "99999999999999999999",
         "listen tcp: address 99999999999999999999: invalid port"},
        {"minus sign is no number", "-1", "listen tcp: lookup tcp/-1: unknown port"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess server({c.port, 0});
        EXPECT_EQ(server.waitForExit(), 0);
        EXPECT_EQ(server.stdoutText(),
                  startLine(c.port) + "Failed to start server: " + c.failure + "\n");
    }
    ::close(holder);
}

TEST(Startup, LinesReachAPipeAtOnce) {
    // The start-up line must show before the process ends, through a pipe, unbuffered.
    RunningServer server;
    EXPECT_EQ(server.process.waitForStdout(1, 2s), startLine("0"));
}

namespace {

// How many of the process's descriptors are of this kind ("io_uring", "eventpoll").
int descriptorsOfKind(pid_t pid, std::string_view kind) {
    const std::string want = "anon_inode:[" + std::string(kind) + "]";
    int count = 0;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() == want) {
            ++count;
        }
    }
    return count;
}

} // namespace

// Every worker runs on io_uring where the kernel lets the process set up a ring, and on epoll
// where io_uring_setup is refused (as a container's seccomp profile does); the replies are the
// same either way, which the rest of the suite checks by running under both.
TEST(EventLoop, RingWhereAllowedEpollWhereRefused) {
    ServerProcess server({"0"});
    const int port = server.listeningPort();
    ASSERT_GT(port, 0);
    const auto reply = exchange(port, "GET /clock HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    const int rings = descriptorsOfKind(server.pid(), "io_uring");
    const int epolls = descriptorsOfKind(server.pid(), "eventpoll");
    // One loop per worker, and nothing of the other kind but the epoll set through which a
    // ring watches the listener: a ring's own request on the listener would hold it open after
    // the process has ended.
    if (testing_support::epollForced() || http::probeRing() != 0) {
        EXPECT_EQ(rings, 0);
        EXPECT_GT(epolls, 0);
    } else {
        EXPECT_GT(rings, 0);
        EXPECT_EQ(epolls, rings) << "a worker on io_uring holds one epoll set, for the listener";
    }
}
