// The driver over a transport that misbehaves at any point: short sends, would-block, resets,
// peer closes and a failing shutdown, with what each leaves sent and what comes next.

#include "tests/http/session.hpp"

#include <gtest/gtest.h>

#include <string>

using http::Next;
using session::clockReply;
using session::get;
using session::Session;

namespace {

const std::string closeRequest = "GET /clock HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
const std::string closeReply = clockReply("Connection: close\r\n");

} // namespace

TEST(Driver, ShortSendsDeliverEveryByteInOrder) {
    const std::string input = get() + get("/big") + get("//clock") + get();
    Session whole;
    const std::string expected = whole.feed(input);
    for (const std::size_t room : {1, 7, 100, 2000}) {
        SCOPED_TRACE(room);
        Session session;
        session.transport.sendRoom = room;
        session.feed(input);
        // The peer reads `room` bytes whenever the connection asks to be told it may send.
        for (int rounds = 0; session.last.output && rounds < 100000; ++rounds) {
            session.transport.sendRoom = room;
            session.last =
                http::runLoopback(session.connection, session.ctx, session.transport, session.last);
        }
        EXPECT_EQ(session.transport.sent, expected);
        EXPECT_EQ(session.last.next, Next::watch);
        EXPECT_TRUE(session.last.input) << "reading again once the backlog is gone";
        EXPECT_FALSE(session.connection.hasBacklog());
    }
}

TEST(Driver, PeerCloses) {
    struct Case {
        const char *name;
        std::string input;
        std::string sent;
    };
    const Case cases[] = {
        {"after a whole request: answered, then closed", get(), clockReply()},
        {"mid-head: nothing to answer", "GET /clock HTTP/1.1\r\nHo", ""},
        {"mid-body: the head was answered",
         "POST /clock HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\nab", clockReply()},
        {"before a chunked body ends: no reply yet, none owed",
         "POST /clock HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", ""},
        {"after asking to close", closeRequest, closeReply},
        {"after a malformed request: the error reply", "BAD\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nDate: " + std::string(session::date) +
             "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
             "Connection: close\r\n\r\n400 Bad Request\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        session.transport.inputEnded = true;
        EXPECT_EQ(session.feed(c.input), c.sent);
        EXPECT_EQ(session.last.next, Next::close);
    }
}

TEST(Driver, PeerClosesWhileRepliesWaitForRoom) {
    Session session;
    session.transport.sendRoom = 10;
    session.transport.inputEnded = true;
    session.feed(get() + get());
    EXPECT_EQ(session.last.next, Next::watch) << "the replies are still owed";
    EXPECT_TRUE(session.last.output);
    session.transport.sendRoom = SIZE_MAX;
    session.last =
        http::runLoopback(session.connection, session.ctx, session.transport, session.last);
    EXPECT_EQ(session.transport.sent, clockReply() + clockReply());
    EXPECT_EQ(session.last.next, Next::close);
}

// A reset can come at any point: the connection closes at once, having sent no more than the
// replies to the requests it had whole.
TEST(Driver, ResetAtAnyPoint) {
    const std::string input = get() + get("/big") + get();
    for (const bool onSend : {false, true}) {
        for (std::size_t at = 0; at <= input.size(); ++at) {
            SCOPED_TRACE(std::string(onSend ? "send" : "receive") + " reset after " +
                         std::to_string(at));
            Session session;
            session.feed(input.substr(0, at));
            (onSend ? session.transport.resetOnSend : session.transport.resetOnReceive) = true;
            session.feed(input.substr(at));
            session.last =
                http::runLoopback(session.connection, session.ctx, session.transport, session.last);
            Session upTo;
            const std::string answered = upTo.feed(input.substr(0, at));
            if (onSend && at < input.size()) {
                EXPECT_EQ(session.last.next, Next::close);
            }
            if (!onSend) {
                EXPECT_EQ(session.last.next, Next::close);
            }
            EXPECT_EQ(session.transport.sent, answered);
        }
    }
}

TEST(Driver, LingeringCloseDrainsUntilThePeerCloses) {
    Session session;
    // A body the connection will not wait for: it answers, shuts down, and drops the rest.
    const std::string head = "POST /clock HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n\r\n";
    EXPECT_EQ(session.feed(head + std::string(1000, 'x')), closeReply);
    EXPECT_EQ(session.last.next, Next::linger);
    EXPECT_TRUE(session.last.input);
    EXPECT_TRUE(session.transport.shutDown);
    EXPECT_TRUE(session.connection.lingering());

    EXPECT_EQ(session.feed(std::string(200000, 'y') + get()), "") << "nothing more is answered";
    EXPECT_EQ(session.transport.unread(), 0U) << "what arrives is read and dropped";
    EXPECT_EQ(session.last.next, Next::watch);
    session.transport.inputEnded = true;
    session.last =
        http::runLoopback(session.connection, session.ctx, session.transport, session.last);
    EXPECT_EQ(session.last.next, Next::close);
}

TEST(Driver, ClosesAtOnceWhenItCannotLinger) {
    // A request sent on after one that asked to close: the close lingers, unless it cannot.
    const std::string input = closeRequest + get();
    Session failing;
    failing.transport.failShutdown = true;
    EXPECT_EQ(failing.feed(input), closeReply);
    EXPECT_EQ(failing.last.next, Next::close) << "shutdown failed";

    Session reset;
    EXPECT_EQ(reset.feed(input), closeReply);
    ASSERT_EQ(reset.last.next, Next::linger);
    reset.transport.resetOnReceive = true;
    EXPECT_EQ(reset.feed("more"), "");
    EXPECT_EQ(reset.last.next, Next::close) << "the peer reset while the close lingered";
}

TEST(Driver, ErrorReadinessCloses) {
    Session session;
    session.feed("GET /clock HTTP/1.1\r\n");
    EXPECT_EQ(
        http::drive(session.connection, session.ctx, session.transport, {true, true, true}).next,
        Next::close);
    EXPECT_EQ(session.transport.sent, "");
}
