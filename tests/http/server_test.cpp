// The whole serving layer in one process: hand-off to the workers, many clients at once, and
// an orderly end. Built under TSan in CI, where these are the threads that race if anything does.

#include "http/server.hpp"

#include "http/listener.hpp"
#include "http/worker.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

void hello(http::ResponseWriter &w, const http::Request &) {
    (void)w.write("hello");
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `count` pipelined-or-not requests and counts complete "hello" replies.
int converse(int port, int count) {
    const int fd = connectTo(port);
    if (fd < 0) {
        return 0;
    }
    const std::string request = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
    int replies = 0;
    std::string received;
    for (int i = 0; i < count; ++i) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
            break;
        }
        while (received.find("hello") == std::string::npos) {
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                ::close(fd);
                return replies;
            }
            received.append(chunk, static_cast<std::size_t>(n));
        }
        received.erase(0, received.find("hello") + 5);
        ++replies;
    }
    ::close(fd);
    return replies;
}

int freePort() {
    http::ListenResult probe = http::listenTcp("127.0.0.1:0");
    return std::stoi(probe.listener.name.substr(probe.listener.name.rfind(':') + 1));
}

} // namespace

TEST(Server, ServesManyClientsAtOnceAndStops) {
    http::RouteTable routes;
    routes.handle("/hello", hello);
    const int port = freePort();
    http::Server server("127.0.0.1:" + std::to_string(port), routes);
    http::Error result;
    std::thread serving([&] { result = server.serve(); });

    // Wait until it accepts.
    for (int i = 0; i < 200; ++i) {
        const int fd = connectTo(port);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    constexpr int clients = 16;
    constexpr int requests = 50;
    std::atomic<int> total{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] { total += converse(port, requests); });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(total.load(), clients * requests);

    // An open, idle connection must not hold up the end.
    const int idle = connectTo(port);
    ASSERT_GE(idle, 0);
    server.close();
    serving.join();
    EXPECT_TRUE(result);
    EXPECT_NE(result.message.find("accept4"), std::string::npos) << result.message;
    ::close(idle);
}

TEST(Server, CloseBeforeServeReturnsAtOnce) {
    http::RouteTable routes;
    http::Server server("127.0.0.1:0", routes);
    server.close();
    const http::Error result = server.serve();
    EXPECT_TRUE(result);
}

TEST(Server, ListenFailureIsReturned) {
    http::RouteTable routes;
    http::Server server(":nosuchservice", routes);
    EXPECT_EQ(server.serve().message, "listen tcp: lookup tcp/nosuchservice: unknown port");
}

// A worker keeps what it accepts unless another holds fewer connections, so the load spreads
// even when one worker takes every wake-up of the listener.
TEST(Dispatcher, KeepsConnectionsWhereAcceptedUnlessAnotherHoldsFewer) {
    http::RouteTable routes;
    std::vector<std::unique_ptr<http::Worker>> workers;
    for (int i = 0; i < 3; ++i) {
        workers.push_back(std::make_unique<http::Worker>(routes));
        ASSERT_FALSE(workers.back()->start());
    }
    http::Dispatcher dispatcher(workers, -1);
    ASSERT_FALSE(dispatcher.start());
    std::vector<int> peers;
    const auto dispatchFrom = [&](http::Worker *accepting) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        dispatcher.dispatch(pair[0], accepting);
        peers.push_back(pair[1]);
    };
    const auto loads = [&] {
        return std::vector<int>{workers[0]->load(), workers[1]->load(), workers[2]->load()};
    };

    for (int i = 0; i < 9; ++i) {
        dispatchFrom(workers[0].get());
    }
    EXPECT_EQ(loads(), (std::vector<int>{3, 3, 3}));
    dispatchFrom(workers[2].get()); // a tie: the accepting worker keeps it
    EXPECT_EQ(loads(), (std::vector<int>{3, 3, 4}));
    dispatchFrom(workers[2].get()); // the first of those holding fewest takes it
    EXPECT_EQ(loads(), (std::vector<int>{4, 3, 4}));
    dispatchFrom(nullptr); // from the main thread: the fewest, wherever its turn starts
    EXPECT_EQ(loads(), (std::vector<int>{4, 4, 4}));

    for (auto &worker : workers) {
        worker->requestStop();
    }
    for (auto &worker : workers) {
        worker->join();
        worker->closeAll();
    }
    for (const int fd : peers) {
        ::close(fd);
    }
}
