// The connection state machine fed byte strings, with a fixed clock: exact replies, the same
// output however the bytes are split, body rules, limits and backpressure.

#include "tests/http/session.hpp"

#include <gtest/gtest.h>

using session::clockReply;
using session::count;
using session::date;
using session::get;
using session::Session;

TEST(Connection, ExactReplies) {
    using http::Next;
    using State = http::Connection::State;
    // Each input is fed whole to its own connection. The output must match in full, so a missing,
    // extra or reordered byte fails the case.
    struct Case {
        const char *name;
        std::string input, output;
        Next next;   // what the driver leaves the connection waiting for
        State state; // lingering: shut down after the reply, dropping what the client still sends
    };
    // The length 16 is the 15 characters of "400 Bad Request" plus the newline. The HEAD case cuts
    // exactly these last 16 bytes off, so its reply still announces the length but carries no
    // body.
    const std::string errorTail =
        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
        "Connection: close\r\n\r\n400 Bad Request\n";
    // The two "close asked" cases differ only in the request that follows: with nothing after it
    // the connection closes, with unanswered bytes behind it the connection lingers. Error replies
    // and the close-delimited body linger even when nothing follows. The bodies contain text such
    // as "GET /" so that a body byte taken for the start of a request would change the output.
    const Case cases[] = {
        {"one GET", get(), clockReply(), Next::watch, State::readingHead},
        {"two pipelined", get() + get(), clockReply() + clockReply(), Next::watch,
         State::readingHead},
        {"empty lines before a request", "\r\n\r\n\n" + get(), clockReply(), Next::watch,
         State::readingHead},
        {"close asked, nothing more sent",
         "GET /clock HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         clockReply("Connection: close\r\n"), Next::close, State::closing},
        {"close asked", "GET /clock HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n" + get(),
         clockReply("Connection: close\r\n"), Next::linger, State::lingering},
        {"1.0 keep-alive", "GET /clock HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         clockReply("Connection: keep-alive\r\n"), Next::watch, State::readingHead},
        {"1.0 closes", "GET /clock HTTP/1.0\r\n\r\n" + get(), clockReply(), Next::linger,
         State::lingering},
        {"bad request stops everything", "BAD\r\n\r\n" + get(),
         "HTTP/1.1 400 Bad Request\r\nDate: " + std::string(date) + errorTail, Next::linger,
         State::lingering},
        {"an error reply to HEAD has no body", "HEAD /cl%zzock HTTP/1.1\r\nHost: t\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nDate: " + std::string(date) +
             errorTail.substr(0, errorTail.size() - 16),
         Next::linger, State::lingering},
        {"body is skipped",
         "POST /clock HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nGET /" + get(),
         clockReply() + clockReply(), Next::watch, State::readingHead},
        {"chunked body is skipped",
         "POST /clock HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3;x=y\r\nGET\r\n0\r\nTrailer: 1\r\n\r\n" +
             get(),
         clockReply() + clockReply(), Next::watch, State::readingHead},
        {"1.0 big body is close-delimited", "GET /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: " + std::string(date) +
             "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(3000, 'x'),
         Next::linger, State::lingering},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session for each case, because several cases leave the connection closing or
        // lingering, where it answers no further request.
        Session session;
        EXPECT_EQ(session.feed(c.input), c.output);
        EXPECT_EQ(session.last.next, c.next);
        EXPECT_EQ(session.connection.state(), c.state);
    }
}

TEST(Connection, SameOutputHoweverTheBytesAreSplit) {
    // Between them the inputs put split points inside request lines, skipped bodies, chunk sizes
    // in both letter cases (a is 10, 1F is 31), empty lines and bare line feeds. Two inputs go
    // wrong midway: an X where the line end after five chunk bytes belongs, and a second Host.
    // Their output must not depend on the split either.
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
        Session whole;
        // The unsplit run is the reference, so this test shows only that the outputs agree;
        // whether the replies are right is checked by the other tests.
        const std::string expected = whole.feed(input);
        // Without this, two empty outputs would compare equal and the input would prove nothing.
        ASSERT_FALSE(expected.empty());
        // Pieces of 1 put a boundary between every two bytes, including the middle of each CRLF;
        // the larger sizes shift the boundaries to other places.
        for (const std::size_t piece : {1, 2, 3, 7, 64}) {
            Session split;
            EXPECT_EQ(split.feed(input, piece), expected) << "pieces of " << piece;
        }
    }
}

TEST(Connection, HeadLimitOnBothSides) {
    constexpr std::size_t limit = http::maxHeadBytes;
    const std::string start = "GET /clock HTTP/1.1\r\nHost: t\r\nX: ";
    // Builds a head of exactly the given size: the 4 subtracted bytes are the final CRLF CRLF. The
    // start is 33 bytes long, so the filler is size - 37; a size below 37 would wrap around.
    const auto head = [&](std::size_t size) {
        return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
    };
    // SIZE_MAX delivers the head in one piece, 4096 over several, so the limit has to hold for the
    // head as a whole and not for a single piece.
    for (const std::size_t piece : {std::size_t{4096}, SIZE_MAX}) {
        SCOPED_TRACE(piece);
        Session fits;
        EXPECT_EQ(fits.feed(head(limit), piece), clockReply());
        Session tooBig;
        const std::string reply = tooBig.feed(head(limit + 1), piece);
        // Only the status line is compared here.
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")),
                  "HTTP/1.1 431 Request Header Fields Too Large");
        EXPECT_TRUE(tooBig.closes());
    }
}

TEST(Connection, BodyDiscardLimit) {
    struct Case {
        const char *name;
        std::string head;
        std::string body;
        // True when the body is dropped and the connection goes on to the next request, false when
        // the first reply announces the close.
        bool kept;
    };
    const std::string post = "POST /clock HTTP/1.1\r\nHost: t\r\n";
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    // The limit is 262144 bytes, 0x40000 in hex. In the case with data and framing together past
    // it, 0x3fff3 is 262131 data bytes and the framing adds 7 + 2 + 5 = 14, which makes 262145; it
    // is kept because each count alone stays below the limit. The length with leading zeros is
    // judged by its value, 5, not by its 19 digits.
    const Case cases[] = {
        {"length at limit", post + "Content-Length: 262144\r\n\r\n", std::string(262144, 'x'),
         true},
        {"length above", post + "Content-Length: 262145\r\n\r\n", std::string(262145, 'x'), false},
        {"length of leading zeros", post + "Content-Length: 0000000000000000005\r\n\r\n", "12345",
         true},
        {"length of 10^18", post + "Content-Length: 1000000000000000000\r\n\r\n", "", false},
        // Chunked: the data counts, up to the limit, and so, apart, does the framing.
        {"chunked data at limit", chunked,
         "40000\r\n" + std::string(0x40000, 'c') + "\r\n0\r\n\r\n", true},
        {"chunked data above", chunked, "40001\r\n" + std::string(0x40001, 'c') + "\r\n0\r\n\r\n",
         false},
        {"chunked data within, data and framing together past", chunked,
         "3fff3\r\n" + std::string(0x3fff3, 'c') + "\r\n0\r\n\r\n", true},
        // "1;" + extension + CRLF, one data byte, CRLF, "0" CRLF CRLF: 11 framing bytes besides
        // the extension.
        {"chunked framing at limit", chunked,
         "1;" + std::string(262144 - 11, 'e') + "\r\nx\r\n0\r\n\r\n", true},
        {"chunked framing above", chunked,
         "1;" + std::string(262144 - 10, 'e') + "\r\nx\r\n0\r\n\r\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::size_t piece : {std::size_t{1000}, SIZE_MAX}) {
            Session session;
            // The request after the body shows whether the end of the body was found exactly: one
            // byte too many or too few skipped would spoil the second reply.
            const std::string sent = session.feed(c.head + c.body + get(), piece);
            if (c.kept) {
                EXPECT_EQ(sent, clockReply() + clockReply());
            } else {
                // Going over the limit is not an error for the request itself: it gets its normal
                // reply, with the close added, and the request behind it goes unanswered.
                EXPECT_EQ(sent, clockReply("Connection: close\r\n"));
                EXPECT_TRUE(session.closes());
            }
        }
    }
}

// The reply cannot go out early, since a chunked body that passes the discard limit changes its
// header to Connection: close.
TEST(Connection, ChunkedBodyHoldsTheReplyUntilItEnds) {
    Session session;
    EXPECT_EQ(session.feed("POST /clock HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "4\r\nab"),
              "");
    // All four announced data bytes are in, but only the zero-size chunk ends the body, so the
    // reply is still held.
    EXPECT_EQ(session.feed("cd\r\n"), "");
    EXPECT_EQ(session.feed("0\r\n\r\n" + get()), clockReply() + clockReply());
}

// The exact match also rules out an interim 100 Continue: the final reply comes without waiting
// for the four body bytes. A client may then send the body or leave it out, so what follows could
// not be told apart from a new request.
TEST(Connection, ExpectContinueRepliesAtOnceAndCloses) {
    Session session;
    EXPECT_EQ(session.feed("POST /clock HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n"
                           "Expect: 100-continue\r\n\r\n"),
              clockReply("Connection: close\r\n"));
    EXPECT_TRUE(session.closes());
    Session withBody;
    EXPECT_EQ(withBody.feed("POST /clock HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n"
                            "Expect: 100-continue\r\n\r\nabcd" +
                            get()),
              clockReply("Connection: close\r\n"))
        << "the same when body bytes came with the head, however the bytes are split";
}

TEST(Connection, ClientThatDoesNotReadCostsBoundedMemory) {
    Session session;
    std::string batch;
    constexpr int requests = 3000;
    for (int i = 0; i < requests; ++i) {
        batch += get();
    }
    const http::Connection &c = session.connection;
    // This has to be set before the feed, or replies would leave as they are made and nothing
    // would back up.
    session.transport.sendRoom = 0; // the client reads nothing: everything stays here
    EXPECT_EQ(session.feed(batch), "");
    EXPECT_FALSE(c.wantsInput()) << "reading stops while replies are backed up";
    EXPECT_TRUE(c.paused());
    // Replies stop being added once the backlog reaches the high-water mark, so it can overshoot
    // by less than one reply.
    EXPECT_LT(session.connection.output(session.ctx).size(),
              http::outputHighWater + clockReply().size());
    // The difference is what the connection has taken from the transport in total; the rest of the
    // batch stays there unread.
    EXPECT_LE(batch.size() - session.transport.unread(), http::readSize)
        << "at most one read is held back";

    // The client starts reading: every request is answered, in order, none twice.
    session.transport.sendRoom = SIZE_MAX;
    // No new bytes are fed: the run resumes from the last result, and must both flush the backlog
    // and take up reading again by itself.
    session.last =
        loopback::runLoopback(session.connection, session.ctx, session.transport, session.last);
    EXPECT_EQ(count(session.transport.sent, "HTTP/1.1 200 OK"), static_cast<std::size_t>(requests));
    // With a fixed date all replies have the same length, so the total size catches stray or
    // cut-off bytes that the count of status lines would miss.
    EXPECT_EQ(session.transport.sent.size(), requests * clockReply().size());
    EXPECT_EQ(session.last.next, http::Next::watch);
}
