// The driver over a transport that misbehaves at any point: short sends, would-block, resets,
// peer closes and a failing shutdown, with what each leaves sent and what comes next.

#include "tests/http/session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using http::Next;
using session::clockReply;
using session::get;
using session::Session;

namespace {

const std::string closeRequest = "GET /clock HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
// The argument is a complete header line with its line end, placed among the reply's own headers.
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
            session.last = loopback::runLoopback(session.connection, session.ctx, session.transport,
                                                 session.last);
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
    session.transport.sendRoom = 10;
    session.transport.inputEnded = true;
    session.feed(get() + get());
    EXPECT_EQ(session.last.next, Next::watch) << "the replies are still owed";
    EXPECT_TRUE(session.last.output);
    session.transport.sendRoom = SIZE_MAX;
    session.last =
        loopback::runLoopback(session.connection, session.ctx, session.transport, session.last);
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
            session.last = loopback::runLoopback(session.connection, session.ctx, session.transport,
                                                 session.last);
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
        loopback::runLoopback(session.connection, session.ctx, session.transport, session.last);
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

// The completion entries, as the io_uring loop uses them: what each completion submits next.
namespace {

using Event = loopback::CompletionLoop::Event;

// One connection on a completion-based loop in memory; each completion comes when a test says.
struct Ring {
    Session s;
    loopback::CompletionLoop loop{s.transport};

    bool complete(Event event) {
        return loop.complete(s.connection, s.ctx, event);
    }
    http::Next report(http::IoStatus status) {
        return http::received(s.connection, s.ctx, loop, {{status, 0}, {}, false});
    }
};

} // namespace

TEST(Completions, OneSendCarriesEveryReplyAndNoReceiveWhileItIsInFlight) {
    Ring r;
    r.s.transport.arrive(get() + get());
    r.s.transport.sendRoom = 10;
    ASSERT_TRUE(r.complete(Event::receive));
    ASSERT_TRUE(r.loop.sending) << "one send for both replies";
    const std::string_view first = r.loop.inFlight;
    EXPECT_EQ(first, clockReply() + clockReply());
    EXPECT_FALSE(r.loop.receiving) << "nothing is read while replies are owed";
    EXPECT_TRUE(r.s.ctx.out.empty()) << "the worker's output is free for the next connection";
    // The peer took a part: the rest goes next, from the same place.
    ASSERT_TRUE(r.complete(Event::send));
    ASSERT_TRUE(r.loop.sending);
    EXPECT_EQ(r.loop.inFlight, first.substr(10));
    EXPECT_EQ(static_cast<const void *>(r.loop.inFlight.data()),
              static_cast<const void *>(first.data() + 10));
    r.s.transport.sendRoom = SIZE_MAX;
    ASSERT_TRUE(r.complete(Event::send));
    EXPECT_FALSE(r.loop.sending);
    EXPECT_TRUE(r.loop.receiving) << "reading again";
    EXPECT_EQ(r.s.transport.sent, clockReply() + clockReply());
    EXPECT_FALSE(r.s.connection.hasBacklog()) << "an idle connection holds no buffer";
}

// The orders in which a loop may report what it was asked to do while a send is in flight.
TEST(Completions, EventOrders) {
    struct Step {
        enum class What : std::uint8_t { arrive, end, complete } what;
        std::string bytes;
        Event event = Event::receive;
    };
    const auto arrive = [](const std::string &bytes) { return Step{Step::What::arrive, bytes}; };
    const auto end = Step{Step::What::end, {}};
    const auto at = [](Event event) { return Step{Step::What::complete, {}, event}; };
    const Step receive = at(Event::receive);
    const Step send = at(Event::send);
    const Step stop = at(Event::stop);
    const std::string headStart = "GET /clock HTTP/1.1\r\n";
    const std::string headEnd = "Host: t\r\n\r\n";
    // Every case begins so: a request answered, and the multishot receive armed after it; then
    // a second request whose reply is in flight while the receive stays armed.
    const std::vector<Step> busy = {arrive(get()), receive, send, arrive(get()), receive};
    struct Case {
        const char *name;
        std::vector<Step> steps; // after `busy`
        std::string sent;
        bool closed = false;
        bool lingering = false;
    };
    const std::string two = clockReply() + clockReply();
    const Case cases[] = {
        {"input during a send: answered once it is done, in order",
         {arrive(get()), receive, send, stop, send},
         two + clockReply()},
        // A receive stopped during a send whose completion comes first: the receive still
        // counts as armed then, so it is armed again when the stop's completion comes.
        {"a stop racing the send's completion, the send first",
         {arrive(headStart), receive, send, stop, arrive(headEnd), receive, send},
         two + clockReply()},
        {"a stop racing the send's completion, the stop first",
         {arrive(headStart), receive, stop, send, arrive(headEnd), receive, send},
         two + clockReply()},
        {"the end of the stream during a send: closed once it is done",
         {end, receive, send},
         two,
         true},
        {"a close during a send: nothing after it is read",
         {send, arrive(closeRequest), receive, arrive(get()), receive, send},
         two + closeReply,
         true},
        {"lingering after the last send, input held during it dropped",
         {send, arrive("BAD\r\n\r\n"), receive, arrive(get()), receive, send, stop},
         two + "HTTP/1.1 400 Bad Request\r\nDate: " + std::string(session::date) +
             "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
             "Connection: close\r\n\r\n400 Bad Request\n",
         false,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ring r;
        std::vector<Step> steps = busy;
        steps.insert(steps.end(), c.steps.begin(), c.steps.end());
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step &step = steps[i];
            switch (step.what) {
            case Step::What::arrive:
                r.s.transport.arrive(step.bytes);
                break;
            case Step::What::end:
                r.s.transport.inputEnded = true;
                break;
            case Step::What::complete:
                ASSERT_TRUE(r.complete(step.event)) << "step " << i << " was not due";
                break;
            }
            ASSERT_FALSE(r.loop.doubleSend) << "step " << i;
        }
        EXPECT_EQ(r.s.transport.sent, c.sent);
        EXPECT_EQ(r.loop.closed, c.closed);
        EXPECT_FALSE(r.loop.sending);
        EXPECT_EQ(r.s.connection.lingering(), c.lingering);
        EXPECT_EQ(r.s.transport.shutDown, c.lingering);
        if (!c.closed) {
            EXPECT_TRUE(r.loop.receiving) << "it reads on: a receive is armed";
            EXPECT_FALSE(r.loop.stopping);
        }
        EXPECT_TRUE(r.s.ctx.held.empty() || c.closed) << "nothing held once the send is done";
    }
}

TEST(Completions, WhatComesAfterTheLastReply) {
    struct Case {
        const char *name;
        std::string input;
        bool closedWithTheSend; // else it lingers once the reply is sent
    };
    const Case cases[] = {
        // Sent and closed together: the FIN follows the reply at once.
        {"asked to close, no body", closeRequest, true},
        {"malformed: the reply, then our FIN and lingering", "BAD\r\n\r\n", false},
        {"asked to close with more sent after it: lingering", closeRequest + get(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ring r;
        r.s.transport.arrive(c.input);
        ASSERT_TRUE(r.complete(Event::receive));
        ASSERT_TRUE(r.loop.sending);
        EXPECT_EQ(r.loop.closed, c.closedWithTheSend);
        ASSERT_TRUE(r.complete(Event::send));
        if (c.closedWithTheSend) {
            EXPECT_EQ(r.loop.last, Next::close) << "no completion comes back to the driver";
            continue;
        }
        EXPECT_EQ(r.loop.last, Next::linger);
        EXPECT_TRUE(r.s.transport.shutDown) << "our FIN after the reply";
        EXPECT_TRUE(r.s.connection.lingering());
        ASSERT_TRUE(r.loop.receiving) << "draining";
        const std::size_t sent = r.s.transport.sent.size();
        r.s.transport.arrive("more");
        ASSERT_TRUE(r.complete(Event::receive));
        EXPECT_EQ(r.s.transport.sent.size(), sent) << "dropped, never answered";
        EXPECT_FALSE(r.loop.closed);
        r.s.transport.inputEnded = true;
        ASSERT_TRUE(r.complete(Event::receive));
        EXPECT_TRUE(r.loop.closed);
    }
}

// The shutdown comes before lingering; one that fails closes at once.
TEST(Completions, LingeringAfterTheShutdown) {
    for (const bool failShutdown : {false, true}) {
        SCOPED_TRACE(failShutdown ? "shutdown fails" : "shutdown works");
        Ring r;
        r.s.transport.failShutdown = failShutdown;
        r.s.transport.arrive("BAD\r\n\r\n");
        r.loop.run(r.s.connection, r.s.ctx);
        EXPECT_EQ(r.s.transport.sent.substr(0, 24), "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(r.s.transport.shutDown, !failShutdown);
        EXPECT_EQ(r.loop.closed, failShutdown);
        EXPECT_EQ(r.s.connection.lingering(), !failShutdown);
    }
}

TEST(Completions, FailuresAndEmptyReceives) {
    struct Case {
        const char *name;
        http::IoStatus receive;
        bool closed; // else a receive is armed again
    };
    const Case cases[] = {
        {"stopped, or it found nothing: receive again", http::IoStatus::wouldBlock, false},
        {"the peer ended: closed", http::IoStatus::ended, true},
        {"a reset: closed", http::IoStatus::broken, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ring r;
        r.loop.receiving = false;
        r.report(c.receive);
        EXPECT_EQ(r.loop.closed, c.closed);
        EXPECT_EQ(r.loop.receiving, !c.closed);
        EXPECT_FALSE(r.loop.sending);
    }
    Ring r;
    r.s.transport.arrive(get());
    ASSERT_TRUE(r.complete(Event::receive));
    ASSERT_TRUE(r.loop.sending);
    r.s.transport.resetOnSend = true;
    ASSERT_TRUE(r.complete(Event::send));
    EXPECT_TRUE(r.loop.closed) << "a failed send ends the connection";
}

// A client that pipelines without reading: the session stops answering at the high-water mark,
// so what one send holds, and what waits, stays bounded however much arrives.
TEST(Completions, BacklogStaysBoundedForAClientThatNeverReads) {
    Ring r;
    r.s.transport.sendRoom = 0;
    std::string many;
    while (many.size() < std::size_t{256} * 1024) {
        many += get();
    }
    r.s.transport.arrive(many);
    r.loop.run(r.s.connection, r.s.ctx);
    EXPECT_TRUE(r.loop.sending) << "the send stays in flight";
    EXPECT_LE(r.s.connection.output(r.s.ctx).size(), http::outputHighWater + 4096);
    EXPECT_GT(r.s.transport.unread(), many.size() / 2) << "reading stopped";
    // Once the client reads, everything is answered.
    r.s.transport.sendRoom = SIZE_MAX;
    r.loop.run(r.s.connection, r.s.ctx);
    EXPECT_EQ(r.s.transport.unread(), 0U);
    EXPECT_FALSE(r.loop.sending);
    EXPECT_TRUE(r.loop.receiving);
    EXPECT_EQ(session::count(r.s.transport.sent, "200 OK") * get().size(), many.size());
}
