// The server under exhaustion and misbehaving clients: thousands of idle connections beside
// active load, clients that vanish, reset, half-close, trickle or never read, and the memory a
// non-reading pipeliner may cost.

#include "harness.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>

using namespace e2e;

namespace {

// Reads the replies to probeRequest(first) .. probeRequest(first + count - 1); what went wrong,
// or empty.
std::string readProbes(Client &client, std::uint64_t first, std::uint64_t count) {
    for (std::uint64_t seq = first; seq < first + count; ++seq) {
        const auto reply = client.readReply(probeIsHead(seq), 10s);
        if (!reply) {
            return "no reply to request " + std::to_string(seq) + " of " + std::to_string(first) +
                   ".." + std::to_string(first + count - 1);
        }
        if (std::string wrong = probeMismatch(*reply, seq); !wrong.empty()) {
            return wrong;
        }
    }
    return "";
}

// Ends a connection with a request that asks to close: nothing may follow its reply, so a
// duplicated or stray reply before it shows as a mismatch and one after it as pending bytes.
std::string closeCleanly(Client &client, std::uint64_t seq) {
    if (!client.send(probeRequest(seq, true))) {
        return "could not send the closing request";
    }
    const auto reply = client.readReply(probeIsHead(seq), 10s);
    if (!reply) {
        return "no reply to the closing request";
    }
    if (std::string wrong = probeMismatch(*reply, seq, true); !wrong.empty()) {
        return wrong;
    }
    if (!client.closedByPeer(5s)) {
        return "the server kept the connection after Connection: close";
    }
    if (!client.pending().empty()) {
        return "bytes after the last reply: " + client.pending();
    }
    return "";
}

// A fresh client gets the exact replies, and the process is still there.
void expectServing(RunningServer &server, std::uint64_t seq) {
    EXPECT_TRUE(server.process.running())
        << "the server died; stderr: " << server.process.stderrText();
    Client fresh(server.port);
    ASSERT_TRUE(fresh.connected());
    ASSERT_TRUE(fresh.send(probeRequest(seq)));
    EXPECT_EQ(readProbes(fresh, seq, 1), "");
    EXPECT_EQ(closeCleanly(fresh, seq + 1), "");
}

// The bytes the server has not yet read from its end of the connection whose client side is
// bound to `clientPort`, from the kernel's socket tables; -1 when it is not found.
long serverReceiveQueue(int serverPort, int clientPort) {
    for (const TcpSocket &socket : tcpSockets()) {
        if (socket.localPort == serverPort && socket.remotePort == clientPort) {
            return socket.receiveQueue;
        }
    }
    return -1;
}

int localPort(const Client &client) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(client.fd(), reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

// What the kernel may buffer of one connection's replies: the sender's send buffer grown to
// its ceiling (tcp_wmem) and the receiver's initial receive buffer (tcp_rmem), which does not
// grow while nobody reads.
long kernelReplyRoom() {
    const auto value = [](const char *path, int index, long fallback) {
        std::ifstream in(path);
        long values[3] = {0, 0, 0};
        in >> values[0] >> values[1] >> values[2];
        return values[index] > 0 ? values[index] : fallback;
    };
    return value("/proc/sys/net/ipv4/tcp_wmem", 2, 4L << 20) +
           value("/proc/sys/net/ipv4/tcp_rmem", 1, 128L << 10);
}

std::string probes(std::uint64_t first, std::uint64_t count) {
    std::string all;
    for (std::uint64_t seq = first; seq < first + count; ++seq) {
        all += probeRequest(seq);
    }
    return all;
}

// The io_uring descriptors of process `pid`, by inode: a new ring has a new one.
std::set<std::string> ringInodes(pid_t pid) {
    std::set<std::string> inodes;
    const std::string proc = "/proc/" + std::to_string(pid);
    for (const auto &entry : std::filesystem::directory_iterator(proc + "/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() !=
            "anon_inode:[io_uring]") {
            continue;
        }
        std::ifstream info(proc + "/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) {
            if (line.rfind("ino:", 0) == 0) {
                inodes.insert(line.substr(4));
            }
        }
    }
    return inodes;
}

} // namespace

TEST(Stress, IdleConnectionsStayServedUnderActiveLoad) {
    // Raised before the server starts, so that it inherits the limit too. The margin leaves
    // room for the workers' epoll and eventfd descriptors and for the active clients.
    const long limit = raiseOpenFileLimit();
    const int idleCount = static_cast<int>(std::min<long>(5000, limit - 256));
    ASSERT_GE(idleCount, 256) << "the open-file limit " << limit << " leaves too little room";
    RunningServer server;
    const long rssBefore = server.process.residentKiB();

    std::vector<std::unique_ptr<Client>> idle;
    idle.reserve(static_cast<std::size_t>(idleCount));
    for (int i = 0; i < idleCount; ++i) {
        idle.push_back(std::make_unique<Client>(server.port, 10s));
        ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
    }
    // Each is served once, all requests out before any reply is read.
    for (int i = 0; i < idleCount; ++i) {
        ASSERT_TRUE(
            idle[static_cast<std::size_t>(i)]->send(probeRequest(static_cast<unsigned>(i))));
    }
    for (int i = 0; i < idleCount; ++i) {
        ASSERT_EQ(readProbes(*idle[static_cast<std::size_t>(i)], static_cast<unsigned>(i), 1), "")
            << "connection " << i;
    }
    EXPECT_GE(server.process.openDescriptors(), idleCount) << "the server holds them all at once";
    const long rssIdle = server.process.residentKiB();
    std::printf("[ figures  ] %d idle connections held; server RSS %ld KiB -> %ld KiB "
                "(%.0f bytes per connection, kernel buffers not included)\n",
                idleCount, rssBefore, rssIdle,
                static_cast<double>(rssIdle - rssBefore) * 1024.0 / idleCount);

    // Active traffic beside them: keep-alive clients pipelining at different depths, and
    // clients that open a connection per request.
    constexpr int threads = 6;
    constexpr std::uint64_t requests = 300;
    std::vector<std::string> failures(threads);
    std::vector<std::thread> load;
    load.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        load.emplace_back([&, t] {
            std::string &failure = failures[static_cast<std::size_t>(t)];
            const std::uint64_t base = 1'000'000 * static_cast<std::uint64_t>(t + 1);
            if (t % 2 == 1) {
                for (std::uint64_t seq = base; seq < base + requests && failure.empty(); ++seq) {
                    Client client(server.port);
                    failure = client.connected() ? closeCleanly(client, seq) : "connect failed";
                }
                return;
            }
            Client client(server.port);
            const std::uint64_t depth = 1 + 7 * static_cast<std::uint64_t>(t / 2); // 1, 8, 15
            std::uint64_t seq = base;
            while (seq < base + requests && failure.empty()) {
                const std::uint64_t count = std::min(depth, base + requests - seq);
                failure = client.send(probes(seq, count)) ? readProbes(client, seq, count)
                                                          : "send failed";
                seq += count;
            }
            if (failure.empty()) {
                failure = closeCleanly(client, seq);
            }
        });
    }
    for (std::thread &thread : load) {
        thread.join();
    }
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(failures[static_cast<std::size_t>(t)], "") << "load thread " << t;
    }

    // Every idle connection is still there, untouched by the load, and answers again.
    for (int i = 0; i < idleCount; ++i) {
        Client &client = *idle[static_cast<std::size_t>(i)];
        ASSERT_EQ(client.pending(), "") << "connection " << i;
        ASSERT_TRUE(client.send(probeRequest(static_cast<unsigned>(idleCount + i))))
            << "connection " << i;
    }
    for (int i = 0; i < idleCount; ++i) {
        ASSERT_EQ(
            readProbes(*idle[static_cast<std::size_t>(i)], static_cast<unsigned>(idleCount + i), 1),
            "")
            << "connection " << i;
    }
    EXPECT_TRUE(server.process.running());
}

TEST(Stress, MisbehavingClientsLeaveTheServerServing) {
    RunningServer server;
    // A well-behaved neighbour on its own connection, asked again after every case.
    Client neighbour(server.port);
    ASSERT_TRUE(neighbour.connected());
    std::uint64_t neighbourSeq = 0;
    const std::string halfHead = "GET /clock HTTP/1.1\r\nHo";

    struct Case {
        std::string name;
        std::function<void(int port)> run;
    };
    const Case cases[] = {
        {"disconnect mid-head",
         [&](int port) {
             Client client(port);
             ASSERT_TRUE(client.send(halfHead));
         }},
        {"disconnect mid-body",
         [&](int port) {
             Client client(port);
             ASSERT_TRUE(client.send("POST /clock HTTP/1.1\r\nHost: t\r\nContent-Length: "
                                     "100\r\n\r\n0123456789"));
             // The reply does not wait for a body nobody reads.
             const auto reply = client.readReply();
             ASSERT_TRUE(reply);
             EXPECT_EQ(reply->status, 200);
         }},
        {"disconnect mid-chunked-body",
         [&](int port) {
             Client client(port);
             ASSERT_TRUE(client.send("POST /clock HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
                                     "chunked\r\n\r\na\r\n01234"));
         }},
        {"disconnect mid-reply",
         [&](int port) {
             // Far more replies than the socket buffers hold; one is read so that the server is
             // certainly writing when the connection goes.
             Client client(port);
             ASSERT_TRUE(client.send(probeRequest(0)));
             ASSERT_EQ(readProbes(client, 0, 1), "");
             ASSERT_GT(client.sendSome(probes(1, 5000), 2s), 0u);
         }},
        {"reset mid-head",
         [&](int port) {
             Client client(port);
             ASSERT_TRUE(client.send(halfHead));
             client.reset();
         }},
        {"reset with replies unread",
         [&](int port) {
             Client client(port);
             ASSERT_TRUE(client.send(probes(0, 200)));
             ASSERT_EQ(readProbes(client, 0, 1), "");
             client.reset();
         }},
        {"reset while the server lingers after an error",
         [&](int port) {
             Client client(port);
             ASSERT_TRUE(client.send("BAD\r\n\r\n"));
             const auto reply = client.readReply();
             ASSERT_TRUE(reply);
             EXPECT_EQ(reply->status, 400);
             ASSERT_TRUE(client.send(std::string(100000, 'x')));
             client.reset();
         }},
        {"half-close after pipelined requests",
         [&](int port) {
             Client client(port);
             ASSERT_TRUE(client.send(probes(0, 50)));
             client.shutdownWrite();
             EXPECT_EQ(readProbes(client, 0, 50), "") << "every reply arrives after SHUT_WR";
             EXPECT_TRUE(client.closedByPeer()) << "then the server closes";
             EXPECT_EQ(client.pending(), "");
         }},
        {"half-close mid-head",
         [&](int port) {
             Client client(port);
             ASSERT_TRUE(client.send(probes(0, 3) + halfHead));
             client.shutdownWrite();
             EXPECT_EQ(readProbes(client, 0, 3), "");
             EXPECT_TRUE(client.closedByPeer());
             EXPECT_EQ(client.pending(), "") << "the unfinished request gets no reply";
         }},
        {"one byte at a time",
         [&](int port) {
             Client client(port);
             client.setNoDelay();
             const std::string all = probes(0, 6);
             for (const char c : all) {
                 ASSERT_TRUE(client.send(std::string_view(&c, 1)));
                 std::this_thread::sleep_for(200us);
             }
             EXPECT_EQ(readProbes(client, 0, 6), "");
             EXPECT_EQ(closeCleanly(client, 6), "");
         }},
    };
    std::uint64_t freshSeq = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.run(server.port);
        expectServing(server, freshSeq);
        freshSeq += 2;
        ASSERT_TRUE(neighbour.send(probeRequest(neighbourSeq)));
        EXPECT_EQ(readProbes(neighbour, neighbourSeq, 1), "") << "the neighbour is undisturbed";
        ++neighbourSeq;
    }
}

TEST(Stress, NonReadingPipelinerCostsBoundedMemory) {
    RunningServer server;
    expectServing(server, 0);
    const long baseline = server.process.residentKiB();
    ASSERT_GT(baseline, 0);

    // Enough requests that their replies (113 bytes or more each) overflow what the kernel
    // buffers for both ends, so the server has to stop reading rather than just keep writing.
    // Kept to a size that stays quick under the sanitizers; a kernel tuned to buffer more than
    // that leaves only the memory bound to check.
    const long kernelRoom = kernelReplyRoom() + (2L << 20);
    const std::uint64_t needed = static_cast<std::uint64_t>(kernelRoom / 113 + 1);
    const std::uint64_t total = std::clamp<std::uint64_t>(needed, 20000, 250000);
    std::string all;
    std::vector<std::size_t> ends; // where each request ends in `all`
    for (std::uint64_t seq = 0; seq < total; ++seq) {
        all += probeRequest(seq);
        ends.push_back(all.size());
    }
    Client client(server.port);
    ASSERT_TRUE(client.connected());
    // Until every buffer on the way is full, or all is out.
    std::size_t sent = client.sendSome(all, 500ms);
    long peak = 0;
    for (int sample = 0; sample < 10; ++sample) {
        std::this_thread::sleep_for(100ms);
        peak = std::max(peak, server.process.residentKiB());
        sent += client.sendSome(std::string_view(all).substr(sent), 0ms);
    }
    const long unread = serverReceiveQueue(server.port, localPort(client));
    const long growth = peak - baseline;
    std::printf("[ figures  ] non-reading pipeliner: %llu requests, %zu of %zu bytes taken by "
                "the kernel, %ld unread by the server; server RSS %ld KiB -> peak %ld KiB (+%ld "
                "KiB for the one connection)\n",
                static_cast<unsigned long long>(total), sent, all.size(), unread, baseline, peak,
                growth);
    EXPECT_LT(growth, 64 * 1024) << "KiB over the baseline while the client does not read";
    if (total >= needed) {
        EXPECT_TRUE(sent < all.size() || unread > 0)
            << "the server read every request although their replies cannot all be buffered";
    }

    // Reading now drains the server; the rest of the requests go out meanwhile.
    std::uint64_t answered = 0;
    std::string failure;
    while (answered < total && failure.empty()) {
        sent += client.sendSome(std::string_view(all).substr(sent), 0ms);
        const auto complete = static_cast<std::uint64_t>(
            std::upper_bound(ends.begin(), ends.end(), sent) - ends.begin());
        if (complete == answered) {
            // Every reply so far is read, so the server has no reason left not to read.
            const std::size_t more = client.sendSome(std::string_view(all).substr(sent), 5s);
            sent += more;
            if (more == 0) {
                failure = "the server stopped reading with no reply left unread, after " +
                          std::to_string(answered) + " replies";
            }
            continue;
        }
        failure = readProbes(client, answered, 1);
        answered += failure.empty() ? 1 : 0;
    }
    EXPECT_EQ(failure, "");
    EXPECT_EQ(answered, total);
    EXPECT_EQ(closeCleanly(client, total), "") << "and not one reply more";
    EXPECT_TRUE(server.process.running());
}

// Connections the server closes after an error linger; when such a client goes away early its
// slot must not be handed to a new connection, accepted by any worker, while the lingering
// bookkeeping still names it. Under ThreadSanitizer a slip here ends the server.
TEST(Stress, RejectedClientsLeavingEarlyWhileOthersConnect) {
    RunningServer server;
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    std::atomic<int> served{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            while (std::chrono::steady_clock::now() < until) {
                Client client(server.port);
                (void)client.send("BAD\r\n\r\n"); // a 400, then the server lingers
            }
        });
        threads.emplace_back([&] {
            while (std::chrono::steady_clock::now() < until) {
                const auto reply = exchange(server.port, "GET /clock HTTP/1.1\r\nHost: t\r\n\r\n");
                (reply && reply->status == 200 ? served : wrong)++;
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(served.load(), 0);
    ASSERT_TRUE(server.process.running());
    const auto last = exchange(server.port, "GET /clock HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, 200);
}

// A crowd makes the workers take more buffers (for partial requests and replies in flight, and
// on io_uring receive buffers when a batch runs out of them); a quiet spell after it gives them
// back (the workers look once a second). The crowds before and after, and pipelined batches
// larger than a receive buffer, must see exactly their replies: a buffer handed out twice, or
// one written while it was being given back, would mix or lose bytes.
TEST(Stress, BuffersGivenBackAfterACrowdLeaveRepliesExact) {
    const long limit = raiseOpenFileLimit();
    const int count = static_cast<int>(std::min<long>(1000, limit - 256));
    ASSERT_GE(count, 256) << "the open-file limit " << limit << " leaves too little room";
    RunningServer server;
    std::vector<std::unique_ptr<Client>> crowd;
    crowd.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        crowd.push_back(std::make_unique<Client>(server.port, 10s));
        ASSERT_TRUE(crowd.back()->connected()) << "connection " << i;
    }
    std::uint64_t seq = 0;
    // Depth 1, then 40 at once (some 3 KiB, more than one receive buffer), after each a pause
    // longer than two of the workers' trim ticks.
    for (const std::uint64_t depth : {1U, 40U, 1U}) {
        for (int i = 0; i < count; ++i) {
            const std::uint64_t first = seq + static_cast<std::uint64_t>(i) * depth;
            ASSERT_TRUE(crowd[static_cast<std::size_t>(i)]->send(probes(first, depth)))
                << "connection " << i;
        }
        for (int i = 0; i < count; ++i) {
            const std::uint64_t first = seq + static_cast<std::uint64_t>(i) * depth;
            ASSERT_EQ(readProbes(*crowd[static_cast<std::size_t>(i)], first, depth), "")
                << "connection " << i << ", depth " << depth;
        }
        seq += static_cast<std::uint64_t>(count) * depth;
        // Nothing outside the server shows that a tick has run: the wait is the tick's.
        std::this_thread::sleep_for(2500ms);
    }
    expectServing(server, seq);
}

// A ring keeps the kernel's objects for every request that was ever in flight at once until it
// is closed, so a worker whose crowd has left makes its ring anew. Nothing may be lost in the
// change: not the listener, not a connection handed over meanwhile, not the next crowd.
TEST(Stress, RingMadeAnewAfterACrowdLeavesServesOn) {
    const long limit = raiseOpenFileLimit();
    const int count = static_cast<int>(std::min<long>(400, limit - 256));
    ASSERT_GE(count, 300) << "the open-file limit " << limit << " leaves too little room";
    ServerProcess process({.port = "0", .oneCpu = true});
    const int port = process.listeningPort();
    ASSERT_GT(port, 0);
    const auto before = ringInodes(process.pid());
    if (before.empty()) {
        GTEST_SKIP() << "the server runs on epoll here";
    }
    ASSERT_EQ(before.size(), 1u) << "one worker on one CPU";
    std::uint64_t seq = 0;
    for (int crowdNumber = 0; crowdNumber < 2; ++crowdNumber) {
        std::vector<std::unique_ptr<Client>> crowd;
        for (int i = 0; i < count; ++i) {
            crowd.push_back(std::make_unique<Client>(port, 10s));
            ASSERT_TRUE(crowd.back()->send(probeRequest(seq + static_cast<std::uint64_t>(i))));
        }
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(readProbes(*crowd[static_cast<std::size_t>(i)],
                                 seq + static_cast<std::uint64_t>(i), 1),
                      "")
                << "crowd " << crowdNumber << ", connection " << i;
        }
        seq += static_cast<std::uint64_t>(count);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto after = ringInodes(process.pid());
    while (after == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        after = ringInodes(process.pid());
    }
    EXPECT_EQ(after.size(), 1u);
    EXPECT_NE(after, before) << "the ring was not made anew after its crowd left";
    // Serving on: a connection, and a crowd again.
    std::vector<std::unique_ptr<Client>> next;
    for (int i = 0; i < 50; ++i) {
        next.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(next.back()->send(probeRequest(seq + static_cast<std::uint64_t>(i))));
    }
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(
            readProbes(*next[static_cast<std::size_t>(i)], seq + static_cast<std::uint64_t>(i), 1),
            "")
            << "after the new ring, connection " << i;
    }
    EXPECT_TRUE(process.running());
}
