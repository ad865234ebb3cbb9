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
// The argument is a complete header line with its line end, placed among the reply's own headers.
const std::string closeReply = clockReply("Connection: close\r\n");

} // namespace

// The replies from one undisturbed session are the reference. Each small room then has to yield
// the same bytes, whether a send is cut inside a head, inside a body or between two replies.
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
            // The room is refilled before each pass, as a peer does that reads a little at a time.
            // The limit on rounds turns a driver that makes no progress into a failed check below
            // instead of an endless loop.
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

// What is owed when the input ends depends on how far the request got. With Content-Length 9 and
// two body bytes the reply has already gone out, but an unfinished chunked body has produced none.
// The 400 reply's Content-Length of 16 is "400 Bad Request" plus the line feed.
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
        // Set before feeding, so the driver meets the end of input directly behind the bytes of
        // the case.
        session.transport.inputEnded = true;
        EXPECT_EQ(session.feed(c.input), c.sent);
        EXPECT_EQ(session.last.next, Next::close);
    }
}

TEST(Driver, PeerClosesWhileRepliesWaitForRoom) {
    Session session;
    // Ten bytes are less than one reply, so both replies are still partly or wholly waiting when
    // the end of input is seen. Closing at that moment would lose them.
    session.transport.sendRoom = 10;
    session.transport.inputEnded = true;
    session.feed(get() + get());
    EXPECT_EQ(session.last.next, Next::watch) << "the replies are still owed";
    EXPECT_TRUE(session.last.output);
    // With room for everything the backlog goes out in one run, and only then may the connection
    // close.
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
        // The end is included: at 0 the reset precedes every byte, and at input.size() it follows
        // the last one.
        for (std::size_t at = 0; at <= input.size(); ++at) {
            SCOPED_TRACE(std::string(onSend ? "send" : "receive") + " reset after " +
                         std::to_string(at));
            Session session;
            // The first part runs on a healthy transport, so its replies are out before the reset
            // is switched on.
            session.feed(input.substr(0, at));
            (onSend ? session.transport.resetOnSend : session.transport.resetOnReceive) = true;
            session.feed(input.substr(at));
            session.last =
                http::runLoopback(session.connection, session.ctx, session.transport, session.last);
            Session upTo;
            // A second session given only the first part shows which replies were due before the
            // reset.
            const std::string answered = upTo.feed(input.substr(0, at));
            // Any cut before the end leaves at least the last request to be completed, so a send
            // is tried and meets the reset. With everything already fed there is nothing left to
            // send, and a reset on sending goes unnoticed.
            if (onSend && at < input.size()) {
                EXPECT_EQ(session.last.next, Next::close);
            }
            if (!onSend) {
                EXPECT_EQ(session.last.next, Next::close);
            }
            // Equality, not just an upper limit: replies from before the reset are kept, and not a
            // byte follows them.
            EXPECT_EQ(session.transport.sent, answered);
        }
    }
}

TEST(Driver, LingeringCloseDrainsUntilThePeerCloses) {
    Session session;
    // A body the connection will not wait for: it answers, shuts down, and drops the rest.
    const std::string head = "POST /clock HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n\r\n";
    // The reply says "Connection: close" although the request did not ask for it, because 299000
    // of the declared 300000 body bytes are still to come.
    EXPECT_EQ(session.feed(head + std::string(1000, 'x')), closeReply);
    EXPECT_EQ(session.last.next, Next::linger);
    // Input stays watched after the shutdown, since lingering depends on reading what the peer
    // still sends.
    EXPECT_TRUE(session.last.input);
    EXPECT_TRUE(session.transport.shutDown);
    EXPECT_TRUE(session.connection.lingering());

    // These bytes still lie within the declared body, so the request at their end is body data as
    // well and must not be answered.
    EXPECT_EQ(session.feed(std::string(200000, 'y') + get()), "") << "nothing more is answered";
    EXPECT_EQ(session.transport.unread(), 0U) << "what arrives is read and dropped";
    // Next::linger came once, when lingering began; later passes report plain watching until the
    // peer closes.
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
    // The reply is sent before the shutdown is tried, so a failing shutdown costs only the
    // lingering and not the reply.
    failing.transport.failShutdown = true;
    EXPECT_EQ(failing.feed(input), closeReply);
    EXPECT_EQ(failing.last.next, Next::close) << "shutdown failed";

    Session reset;
    EXPECT_EQ(reset.feed(input), closeReply);
    // The second half is about a reset during lingering, so it makes sense only if lingering has
    // really begun.
    ASSERT_EQ(reset.last.next, Next::linger);
    reset.transport.resetOnReceive = true;
    EXPECT_EQ(reset.feed("more"), "");
    EXPECT_EQ(reset.last.next, Next::close) << "the peer reset while the close lingered";
}

// The request is incomplete, so no reply is due. All three flags are set together to show that the
// error decides even when the other two are set as well.
TEST(Driver, ErrorReadinessCloses) {
    Session session;
    session.feed("GET /clock HTTP/1.1\r\n");
    EXPECT_EQ(
        http::drive(session.connection, session.ctx, session.transport, {true, true, true}).next,
        Next::close);
    EXPECT_EQ(session.transport.sent, "");
}

// The completion entry, as the io_uring loop uses it: what each completion asks to submit.
namespace {

// The view borrows the string's memory, so the argument must outlive it; a temporary string would
// leave it dangling after the full expression.
std::string_view bytesOf(const std::string &s) {
    return s;
}

} // namespace

using Kind = http::Action::Kind;

TEST(Completions, OneSendCarriesEveryReplyAndNoReceiveWhileItIsInFlight) {
    Session s;
    const std::string two = get() + get();
    // The byte count in the result and the view describe the same data, here two whole requests
    // that arrive in a single receive.
    const http::Action first =
        http::received(s.connection, s.ctx, {http::IoStatus::done, two.size()}, two);
    EXPECT_EQ(first.kind, Kind::send) << "nothing is read while replies are owed";
    EXPECT_EQ(first.bytes, clockReply() + clockReply());
    // The replies have moved out of the shared output by now, and first.bytes must stay valid
    // without it for as long as the send is in flight.
    EXPECT_TRUE(s.ctx.out.empty()) << "the worker's output is free for the next connection";
    // The kernel took a part: the rest goes next, from the same place.
    const http::Action rest = http::sent(s.connection, s.ctx, {http::IoStatus::done, 10});
    EXPECT_EQ(rest.bytes, first.bytes.substr(10));
    // Equal text would not be enough, as the rest must lie in the same memory and not in a copy.
    // The casts make a failure print addresses; a char pointer would be printed as text up to a
    // zero byte that need not be there.
    EXPECT_EQ(static_cast<const void *>(rest.bytes.data()),
              static_cast<const void *>(first.bytes.data() + 10));
    const http::Action done =
        http::sent(s.connection, s.ctx, {http::IoStatus::done, rest.bytes.size()});
    EXPECT_EQ(done.kind, Kind::read);
    EXPECT_TRUE(done.bytes.empty());
    EXPECT_FALSE(s.connection.hasBacklog()) << "an idle connection holds no buffer";
}

// A plain close is enough when nothing unread may follow. After a malformed request, or with more
// data behind the last one, the connection has to linger instead.
TEST(Completions, WhatComesAfterTheLastReply) {
    struct Case {
        const char *name;
        std::string input;
        Kind afterReceive; // with the reply to send
        Kind afterSend;    // once it is sent
    };
    const Case cases[] = {
        // Sent and closed together: the FIN follows the reply at once.
        {"asked to close, no body", closeRequest, Kind::sendThenClose, Kind::close},
        {"malformed: the reply, then our FIN and lingering", "BAD\r\n\r\n", Kind::sendThenLinger,
         Kind::sendThenLinger},
        {"asked to close with more sent after it: lingering", closeRequest + get(),
         Kind::sendThenLinger, Kind::sendThenLinger},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        const http::Action reply = http::received(
            s.connection, s.ctx, {http::IoStatus::done, c.input.size()}, bytesOf(c.input));
        EXPECT_EQ(reply.kind, c.afterReceive);
        ASSERT_FALSE(reply.bytes.empty());
        if (reply.kind == Kind::sendThenClose) {
            continue; // the loop closes behind the send; no completion comes back to the driver
        }
        const http::Action after =
            http::sent(s.connection, s.ctx, {http::IoStatus::done, reply.bytes.size()});
        // sendThenLinger comes back a second time, now without bytes: the sending part is finished
        // and only the shutdown and the lingering remain.
        EXPECT_EQ(after.kind, c.afterSend);
        EXPECT_TRUE(after.bytes.empty()) << "nothing more is owed";
        EXPECT_FALSE(s.connection.lingering()) << "lingering starts once the loop has shut down";
        // The test plays the loop's part here, since the driver does not start lingering by itself
        // on this path.
        s.connection.startLingering(s.ctx);
        const std::string late = "more";
        const http::Action drained =
            http::received(s.connection, s.ctx, {http::IoStatus::done, 4}, late);
        EXPECT_EQ(drained.kind, Kind::read);
        EXPECT_TRUE(drained.bytes.empty()) << "dropped, never answered";
        // Only the end of the peer's input finishes the lingering; the data before it merely led
        // to another read.
        EXPECT_EQ(http::received(s.connection, s.ctx, {http::IoStatus::ended, 0}, {}).kind,
                  Kind::close);
    }
}

// The loop performs the shutdown before lingering; one that fails closes at once.
TEST(Completions, LingeringAfterTheShutdown) {
    for (const bool failShutdown : {false, true}) {
        SCOPED_TRACE(failShutdown ? "shutdown fails" : "shutdown works");
        Session s;
        s.transport.failShutdown = failShutdown;
        s.transport.arrive("BAD\r\n\r\n");
        const http::Action last = http::runCompletions(s.connection, s.ctx, s.transport);
        // The first 24 characters are exactly the status line. They must be there in both runs,
        // because the reply goes out before the shutdown is tried.
        EXPECT_EQ(s.transport.sent.substr(0, 24), "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(s.transport.shutDown, !failShutdown);
        // After a working shutdown the connection goes on reading in order to drain the peer's
        // data; after a failed one there is nothing to wait for.
        EXPECT_EQ(last.kind, failShutdown ? Kind::close : Kind::read);
        EXPECT_EQ(s.connection.lingering(), !failShutdown);
    }
}

TEST(Completions, FailuresAndEmptyReceives) {
    struct Case {
        const char *name;
        http::IoStatus receive;
        Kind next;
    };
    const Case cases[] = {
        {"no buffer was free: receive again", http::IoStatus::wouldBlock, Kind::read},
        {"the peer ended: closed", http::IoStatus::ended, Kind::close},
        {"a reset: closed", http::IoStatus::broken, Kind::close},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        // None of these statuses carries data, hence the zero count and the empty view. wouldBlock
        // is the only one that the connection survives.
        const http::Action d = http::received(s.connection, s.ctx, {c.receive, 0}, {});
        EXPECT_EQ(d.kind, c.next);
        EXPECT_TRUE(d.bytes.empty());
    }
    // A send has to be in flight before sent() can report on it, so this session first gets a
    // whole request.
    Session s;
    const std::string request = get();
    const http::Action reply =
        http::received(s.connection, s.ctx, {http::IoStatus::done, request.size()}, request);
    ASSERT_FALSE(reply.bytes.empty());
    EXPECT_EQ(http::sent(s.connection, s.ctx, {http::IoStatus::broken, 0}).kind, Kind::close)
        << "a failed send ends the connection";
}

// A client that pipelines without reading: the session stops answering at the high-water mark,
// so what one send holds, and what waits, stays bounded however much arrives.
TEST(Completions, BacklogStaysBoundedForAClientThatNeverReads) {
    Session s;
    // No room at all, so the first send never completes and the backlog can only grow by what is
    // still being answered.
    s.transport.sendRoom = 0;
    std::string many;
    // Adds whole requests until 256 KiB are reached, so the size is an exact multiple of one
    // request. The count at the end relies on that.
    while (many.size() < std::size_t{256} * 1024) {
        many += get();
    }
    s.transport.arrive(many);
    http::Action d = http::runCompletions(s.connection, s.ctx, s.transport);
    EXPECT_FALSE(d.bytes.empty()) << "the send stays in flight";
    EXPECT_EQ(d.kind, Kind::send);
    // The margin of 4096 is there because the mark can be passed by the reply that reaches it.
    EXPECT_LE(s.connection.output(s.ctx).size(), http::outputHighWater + 4096);
    EXPECT_GT(s.transport.unread(), many.size() / 2) << "reading stopped";
    // Once the client reads, everything is answered.
    s.transport.sendRoom = SIZE_MAX;
    // The unfinished action is handed back in, so the run resumes with the send that was in flight
    // and loses none of its bytes.
    d = http::runCompletions(s.connection, s.ctx, s.transport, d);
    EXPECT_EQ(s.transport.unread(), 0U);
    EXPECT_EQ(d.kind, Kind::read);
    std::size_t replies = 0;
    // Stepping one past each match keeps find from returning the same one again; npos ends the
    // loop.
    for (std::size_t at = 0; (at = s.transport.sent.find("200 OK", at)) != std::string::npos;
         ++at) {
        ++replies;
    }
    // Multiplying back avoids a division that could hide a remainder: the sizes agree only if
    // there is one reply for each request.
    EXPECT_EQ(replies * get().size(), many.size());
}
