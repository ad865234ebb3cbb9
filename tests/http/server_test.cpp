// The whole serving layer in one process: hand-off to the workers, many clients at once, and
// an orderly end. Built under TSan in CI, where these are the threads that race if anything does.

#include "http/server.hpp"

#include "http/accept.hpp"
#include "http/listener.hpp"
#include "http/worker.hpp"
#include "tests/http/peer.hpp"

#include <fcntl.h>
#include <poll.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view tickRequest = "GET /clock HTTP/1.1\r\nHost: t\r\n\r\n";

void hello(http::ReplyWriter &w, const http::Request &) {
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

// Starts `server` on a thread and waits until it accepts; returns the port, or 0 if it never
// listened.
int startServing(http::Server &server, std::thread &serving, http::Error &result) {
    serving = std::thread([&server, &result] { result = server.serve(); });
    for (int i = 0; i < 500 && server.port() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return server.port();
}

// `fd` moved above descriptor 3, which the protocol's socket takes: the copy the test keeps.
int aboveThree(int fd) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return moved;
}

} // namespace

TEST(Server, ServesManyClientsAtOnceAndStops) {
    http::RouteTable routes;
    routes.handle("/hello", hello);
    http::Server server("127.0.0.1:0", routes);
    http::Error result;
    std::thread serving;
    const int port = startServing(server, serving, result);
    ASSERT_NE(port, 0);

    constexpr int clients = 16;
    constexpr int requests = 50;
    std::atomic<int> total{0};
    std::vector<std::thread> threads;
    threads.reserve(clients);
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

// A crowd already waiting in the listener's queue when the workers start: every worker is told
// of it at once while one accepts, rounds of accepts stop short of the queue's end, and none of
// the connections may be left there. Then a second crowd while they run.
TEST(Acceptor, AcceptsEveryConnectionOfACrowd) {
    http::RouteTable routes;
    routes.handle("/clock",
                  [](http::ReplyWriter &w, const http::Request &) { (void)w.write("tick"); });
    http::ListenResult listened = http::listenTcp("127.0.0.1:0");
    ASSERT_FALSE(listened.error) << listened.error.message;
    const int port =
        std::stoi(listened.listener.name.substr(listened.listener.name.rfind(':') + 1));
    constexpr int crowd = 200;
    const auto connectCrowd = [port] {
        std::vector<http::Fd> peers;
        peers.reserve(crowd);
        for (int i = 0; i < crowd; ++i) {
            peers.emplace_back(connectTo(port));
        }
        return peers;
    };
    std::vector<std::vector<http::Fd>> crowds;
    crowds.push_back(connectCrowd());

    std::vector<std::unique_ptr<http::Worker>> workers(4);
    for (auto &worker : workers) {
        worker = std::make_unique<http::Worker>(routes);
    }
    http::Acceptor acceptor(listened.listener, workers);
    for (auto &worker : workers) {
        ASSERT_FALSE(worker->start());
    }
    http::Error result;
    std::thread accepting([&] { result = acceptor.run(); });
    crowds.push_back(connectCrowd());
    for (std::size_t c = 0; c < crowds.size(); ++c) {
        for (const http::Fd &peer : crowds[c]) {
            ASSERT_TRUE(peer.valid());
            std::string reply;
            ASSERT_EQ(testing_support::awaitTicks(peer.get(), tickRequest, 1, reply), "")
                << "crowd " << c;
        }
    }
    (void)::shutdown(listened.listener.fd.get(), SHUT_RDWR); // ends the accepting for good
    accepting.join();
    EXPECT_TRUE(result);
    http::stopWorkers(workers);
}

// A socket passed by systemd's protocol is served instead of the address, and close() never
// shuts it down: the supervisor's copy goes on listening, its queue kept for the next server.
TEST(Server, ServesASupervisorsSocketAndLeavesItListening) {
    http::Fd held(aboveThree(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr *>(&address), length), 0);
    ASSERT_EQ(::listen(held.get(), 16), 0);
    ASSERT_EQ(::getsockname(held.get(), reinterpret_cast<sockaddr *>(&address), &length), 0);
    const int heldPort = ntohs(address.sin_port);
    // The protocol's descriptor 3; whatever this process has there is put back afterwards.
    const int saved = ::fcntl(3, F_DUPFD_CLOEXEC, 10);
    ASSERT_EQ(::dup2(held.get(), 3), 3);
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);

    http::RouteTable routes;
    routes.handle("/hello", hello);
    // An address that cannot be listened on: only the passed socket can serve.
    http::Server server("nohost.invalid:0", routes);
    http::Error result;
    std::thread serving;
    const int port = startServing(server, serving, result);
    EXPECT_EQ(port, heldPort) << result.message;
    if (port == heldPort) {
        EXPECT_EQ(converse(port, 5), 5);
    }
    server.close();
    serving.join();
    EXPECT_NE(result.message.find("server closed"), std::string::npos) << result.message;
    int listening = 0;
    socklen_t size = sizeof listening;
    ASSERT_EQ(::getsockopt(held.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size), 0);
    EXPECT_EQ(listening, 1) << "the supervisor's socket was shut down";
    const int waiting = connectTo(heldPort);
    EXPECT_GE(waiting, 0);
    ::close(waiting);
    if (saved >= 0) {
        ::dup2(saved, 3);
        ::close(saved);
    }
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

// A socket posted from another thread reaches the worker through its queue and is served there.
TEST(Worker, ServesWhatAnotherThreadPosts) {
    http::RouteTable routes;
    routes.handle("/clock",
                  [](http::ReplyWriter &w, const http::Request &) { (void)w.write("tick"); });
    http::Worker worker(routes);
    ASSERT_FALSE(worker.start());
    std::vector<http::Fd> peers;
    for (int i = 0; i < 3; ++i) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        worker.post(pair[0]);
        peers.emplace_back(pair[1]);
    }
    EXPECT_EQ(worker.load(), 3) << "counted as soon as posted";
    for (const http::Fd &peer : peers) {
        std::string reply;
        ASSERT_EQ(testing_support::awaitTicks(peer.get(), tickRequest, 1, reply), "");
        EXPECT_EQ(reply.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    }
    worker.stop();
}

// Sockets posted from several threads at once, wave after wave, each wave only once the last
// is served: a wake-up shared by the posts of one wave must not leave a later post unheard.
TEST(Worker, ServesEveryWaveThatThreadsPostAtOnce) {
    http::RouteTable routes;
    routes.handle("/clock",
                  [](http::ReplyWriter &w, const http::Request &) { (void)w.write("tick"); });
    http::Worker worker(routes);
    ASSERT_FALSE(worker.start());
    constexpr int posters = 4;
    constexpr int perPoster = 8;
    for (int wave = 0; wave < 3; ++wave) {
        std::vector<std::vector<http::Fd>> peers(posters);
        std::vector<std::thread> threads;
        threads.reserve(posters);
        for (int t = 0; t < posters; ++t) {
            threads.emplace_back([&worker, &mine = peers[static_cast<std::size_t>(t)]] {
                mine.reserve(perPoster);
                for (int i = 0; i < perPoster; ++i) {
                    int pair[2];
                    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0,
                                     pair) != 0) {
                        return;
                    }
                    worker.post(pair[0]);
                    mine.emplace_back(pair[1]);
                }
            });
        }
        for (auto &t : threads) {
            t.join();
        }
        for (const auto &mine : peers) {
            ASSERT_EQ(mine.size(), std::size_t{perPoster});
            for (const http::Fd &peer : mine) {
                std::string reply;
                ASSERT_EQ(testing_support::awaitTicks(peer.get(), tickRequest, 1, reply), "")
                    << "wave " << wave;
            }
        }
    }
    worker.stop();
}
