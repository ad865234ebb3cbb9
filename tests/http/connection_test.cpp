// The connection state machine fed byte strings, with a fixed clock: exact replies, the same
// output however the bytes are split, body rules, limits and backpressure.

#include "http/connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

// 2023-03-01 00:00:00 UTC.
timespec fixedClock() {
    return {1677628800, 0};
}
constexpr std::string_view date = "Wed, 01 Mar 2023 00:00:00 GMT";

void tick(http::ResponseWriter &w, const http::Request &) {
    (void)w.write("167762880.000000");
}

void big(http::ResponseWriter &w, const http::Request &) {
    (void)w.write(std::string(3000, 'x'));
}

struct Driver {
    Driver() {
        routes.handle("/clock", tick);
        routes.handle("/big", big);
    }

    // Delivers `bytes` in pieces of at most `piece` bytes, as if the socket took every reply
    // byte at once, and returns what was sent.
    std::string feed(std::string_view bytes, std::size_t piece = SIZE_MAX) {
        std::string sent;
        while (!bytes.empty() && connection.wantsInput()) {
            const std::span<char> space = connection.readSpace(ctx);
            const std::size_t n = std::min({space.size(), piece, bytes.size()});
            std::memcpy(space.data(), bytes.data(), n);
            connection.received(ctx, n);
            bytes.remove_prefix(n);
            sent += drain();
        }
        return sent;
    }

    std::string drain() {
        std::string sent;
        for (;;) {
            http::Buffer &out = connection.output(ctx);
            sent += out.view();
            out.clear();
            connection.dropEmptyBacklog(ctx);
            if (!connection.paused()) {
                return sent;
            }
            connection.resume(ctx);
        }
    }

    http::RouteTable routes;
    http::ServeContext ctx{routes, fixedClock};
    http::Connection connection;
};

std::string clockReply(std::string_view extra = "") {
    return "HTTP/1.1 200 OK\r\nDate: " + std::string(date) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n" +
           std::string(extra) + "\r\n167762880.000000";
}

std::string get(std::string_view target = "/clock") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos;
         at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

} // namespace

TEST(Connection, ExactReplies) {
    struct Case {
        const char *name;
        std::string input, output;
        http::Connection::State after;
    };
    const std::string errorTail =
        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
        "Connection: close\r\n\r\n400 Bad Request\n";
    const Case cases[] = {
        {"one GET", get(), clockReply(), http::Connection::State::readingHead},
        {"two pipelined", get() + get(), clockReply() + clockReply(),
         http::Connection::State::readingHead},
        {"empty lines before a request", "\r\n\r\n\n" + get(), clockReply(),
         http::Connection::State::readingHead},
        {"close asked", "GET /clock HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n" + get(),
         clockReply("Connection: close\r\n"), http::Connection::State::closing},
        {"1.0 keep-alive", "GET /clock HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         clockReply("Connection: keep-alive\r\n"), http::Connection::State::readingHead},
        {"1.0 closes", "GET /clock HTTP/1.0\r\n\r\n" + get(), clockReply(),
         http::Connection::State::closing},
        {"bad request stops everything", "BAD\r\n\r\n" + get(),
         "HTTP/1.1 400 Bad Request\r\nDate: " + std::string(date) + errorTail,
         http::Connection::State::closing},
        {"an error reply to HEAD has no body", "HEAD /cl%zzock HTTP/1.1\r\nHost: t\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nDate: " + std::string(date) +
             errorTail.substr(0, errorTail.size() - 16),
         http::Connection::State::closing},
        {"body is skipped",
         "POST /clock HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nGET /" + get(),
         clockReply() + clockReply(), http::Connection::State::readingHead},
        {"chunked body is skipped",
         "POST /clock HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3;x=y\r\nGET\r\n0\r\nTrailer: 1\r\n\r\n" +
             get(),
         clockReply() + clockReply(), http::Connection::State::readingHead},
        {"1.0 big body is close-delimited", "GET /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: " + std::string(date) +
             "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(3000, 'x'),
         http::Connection::State::closing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Driver driver;
        EXPECT_EQ(driver.feed(c.input), c.output);
        EXPECT_EQ(driver.connection.state(), c.after);
    }
}

TEST(Connection, SameOutputHoweverTheBytesAreSplit) {
    const std::string inputs[] = {
        get() + get("//clock?q=1") + get("/nope") + "HEAD /clock HTTP/1.1\r\nHost: t\r\n\r\n",
        "POST /clock HTTP/1.1\r\nHost: t\r\nContent-Length: 300\r\n\r\n" + std::string(300, 'p') +
            get(),
        "POST /clock HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "a\r\n0123456789\r\n1F\r\n" +
            std::string(31, 'z') + "\r\n0\r\n\r\n" + get("/big"),
        "POST /clock HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcdeX" + get(),
        get() + "GET /clock HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + get(),
        "\r\n" + get() + "\n" + "GET /clock HTTP/1.1\nHost: t\n\n",
        "GET /clock HTTP/1.0\r\n\r\n" + get(),
    };
    for (const std::string &input : inputs) {
        SCOPED_TRACE(input.substr(0, 60));
        Driver whole;
        const std::string expected = whole.feed(input);
        ASSERT_FALSE(expected.empty());
        for (const std::size_t piece : {1, 2, 3, 7, 64}) {
            Driver split;
            EXPECT_EQ(split.feed(input, piece), expected) << "pieces of " << piece;
        }
    }
}

TEST(Connection, HeadLimitOnBothSides) {
    constexpr std::size_t limit = http::maxHeadBytes;
    const std::string start = "GET /clock HTTP/1.1\r\nHost: t\r\nX: ";
    const auto head = [&](std::size_t size) {
        return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
    };
    for (const std::size_t piece : {std::size_t{4096}, SIZE_MAX}) {
        SCOPED_TRACE(piece);
        Driver fits;
        EXPECT_EQ(fits.feed(head(limit), piece), clockReply());
        Driver tooBig;
        const std::string reply = tooBig.feed(head(limit + 1), piece);
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")),
                  "HTTP/1.1 431 Request Header Fields Too Large");
        EXPECT_TRUE(tooBig.connection.closing());
    }
}

TEST(Connection, BodyDiscardLimit) {
    struct Case {
        const char *name;
        std::string head;
        std::string body;
        bool kept;
    };
    const std::string post = "POST /clock HTTP/1.1\r\nHost: t\r\n";
    const Case cases[] = {
        {"length at limit", post + "Content-Length: 262144\r\n\r\n", std::string(262144, 'x'),
         true},
        {"length above", post + "Content-Length: 262145\r\n\r\n", std::string(262145, 'x'), false},
        // One chunk whose whole framing is exactly 262,144 bytes, then one byte more.
        {"chunked at limit", post + "Transfer-Encoding: chunked\r\n\r\n",
         "3fff2\r\n" + std::string(0x3fff2, 'c') + "\r\n0\r\n\r\n", true},
        {"chunked above", post + "Transfer-Encoding: chunked\r\n\r\n",
         "3fff3\r\n" + std::string(0x3fff3, 'c') + "\r\n0\r\n\r\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::size_t piece : {std::size_t{1000}, SIZE_MAX}) {
            Driver driver;
            const std::string sent = driver.feed(c.head + c.body + get(), piece);
            if (c.kept) {
                EXPECT_EQ(sent, clockReply() + clockReply());
            } else {
                EXPECT_EQ(sent, clockReply("Connection: close\r\n"));
                EXPECT_TRUE(driver.connection.closing());
            }
        }
    }
}

TEST(Connection, ChunkedBodyHoldsTheReplyUntilItEnds) {
    Driver driver;
    EXPECT_EQ(driver.feed("POST /clock HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "4\r\nab"),
              "");
    EXPECT_EQ(driver.feed("cd\r\n"), "");
    EXPECT_EQ(driver.feed("0\r\n\r\n" + get()), clockReply() + clockReply());
}

TEST(Connection, ExpectContinueRepliesAtOnceAndCloses) {
    Driver driver;
    EXPECT_EQ(driver.feed("POST /clock HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n"
                          "Expect: 100-continue\r\n\r\n"),
              clockReply("Connection: close\r\n"));
    EXPECT_TRUE(driver.connection.closing());
    Driver withBody;
    EXPECT_EQ(withBody.feed("POST /clock HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n"
                            "Expect: 100-continue\r\n\r\nabcd" +
                            get()),
              clockReply("Connection: close\r\n"))
        << "the same when body bytes came with the head, however the bytes are split";
}

TEST(Connection, ClientThatDoesNotReadCostsBoundedMemory) {
    Driver driver;
    std::string batch;
    constexpr int requests = 3000;
    for (int i = 0; i < requests; ++i) {
        batch += get();
    }
    http::Connection &c = driver.connection;
    // The socket takes nothing: everything stays in the connection.
    std::string_view rest = batch;
    while (!rest.empty() && c.wantsInput()) {
        const std::span<char> space = c.readSpace(driver.ctx);
        const std::size_t n = std::min(space.size(), rest.size());
        std::memcpy(space.data(), rest.data(), n);
        c.received(driver.ctx, n);
        c.keepUnsent(driver.ctx);
        rest.remove_prefix(n);
    }
    EXPECT_FALSE(c.wantsInput()) << "reading stops while replies are backed up";
    EXPECT_TRUE(c.paused());
    EXPECT_LT(c.output(driver.ctx).size(), http::outputHighWater + clockReply().size());
    EXPECT_LE(batch.size() - rest.size(), http::readSize) << "at most one read is held back";

    // The client starts reading: every request is answered, in order, none twice.
    std::string sent = driver.drain();
    sent += driver.feed(rest);
    EXPECT_EQ(count(sent, "HTTP/1.1 200 OK"), static_cast<std::size_t>(requests));
    EXPECT_EQ(sent.size(), requests * clockReply().size());
}
