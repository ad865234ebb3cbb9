/*
 * Checks, byte for byte, the HTTP replies that ReplyWriter and appendErrorReply append to a
 * buffer, and the Header and reasonPhrase helpers they go with. A table of framing cases pairs a
 * handler with the exact output it must yield. runWriter takes a case through begin, the handler
 * and finish, in that order, because the handler's calls shape the reply that begin opened and
 * finish completes. The table runs once through a single writer and then in ordered pairs, to
 * catch state carried from one reply to the next. The date tests use clocks driven by file-level
 * counters, which a test sets before it begins a reply.
 */
#include "http/reply.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Options = http::ReplyWriter::Options;
using WriterHandler = void (*)(http::ReplyWriter &);

// The same second as 784111777 on the clocks further down, so a date given as text and one
// formatted from a reading can be expected in the same form.
constexpr std::string_view date = "Sun, 06 Nov 1994 08:49:37 GMT";
// Replies are appended to what the buffer already holds, as after a pipelined request.
constexpr std::string_view earlier = "earlier reply|";

// HTTP/1.1 connections stay open by default and HTTP/1.0 ones do not, so only the departures are
// announced: get11 and get10 replies carry no Connection field, get11Close adds "close" and
// get10KeepAlive adds "keep-alive".
constexpr Options get11{.isHead = false, .minorVersion = 1, .keepAlive = true};
constexpr Options get11Close{.isHead = false, .minorVersion = 1, .keepAlive = false};
constexpr Options get10{.isHead = false, .minorVersion = 0, .keepAlive = false};
constexpr Options get10KeepAlive{.isHead = false, .minorVersion = 0, .keepAlive = true};
constexpr Options head11{.isHead = true, .minorVersion = 1, .keepAlive = true};

// Holds the reply without the `earlier` prefix, so it compares directly with a case's `want`.
struct Reply {
    std::string bytes;
    bool closeAfter = false;
};

// Runs one whole reply on a writer that may have served others before. The buffer starts out
// non-empty, so a writer that overwrote or cleared it fails here in whichever test is running.
Reply runWriter(http::ReplyWriter &writer, Options options, WriterHandler handler) {
    http::Buffer out;
    out.append(earlier);
    writer.begin(out, date, options);
    handler(writer);
    writer.finish();
    const std::string_view all = out.view();
    EXPECT_EQ(all.substr(0, earlier.size()), earlier);
    // `all` only points into `out`, which is destroyed on return, so the bytes are copied.
    // closeAfter is asked after finish, when the handler's fields and the size of the body are
    // known.
    return {std::string(all.substr(earlier.size())), writer.closeAfter()};
}

// The two sides of the buffering limit: 2048 bytes still go out with a Content-Length, 2049 are
// the first size sent chunked. A change of the writer's buffer size must change both, and the
// sizes written out in the table.
const std::string a2048(2048, 'a');
const std::string a2049(2049, 'a');

const std::string dateLine = "Date: " + std::string(date) + "\r\n";
// The type the writer picks by itself for a body that looks like text. Replies without a body do
// not have this line.
const std::string textType = "Content-Type: text/plain; charset=utf-8\r\n";

// One reply to frame. The handler is a plain function pointer, so the lambdas in the table cannot
// capture; what they use, such as a2049, has to live at file level.
struct FrameCase {
    const char *name;
    Options options;
    WriterHandler handler;
    // Fields are expected in a fixed order: the handler's own, then Date, the sniffed
    // Content-Type, the length or transfer coding, and last Connection. Bodies with a zero byte
    // are built with an explicit length, as a bare literal would end at that byte.
    std::string want;
    // True when the options rule out keep-alive, when an HTTP/1.0 body outgrows the buffer, since
    // only the end of the connection can then mark its end, and when the handler's own Connection
    // field lists "close" in any letter case, as in "upgrade, Close".
    bool closeAfter;
};

// Chunk sizes are in hexadecimal. In the case with several writes, 2000 bytes fit the buffer, and
// 49 more make 2049 and pass the limit: the buffered bytes leave as chunk 7d0, the 49 as chunk 31,
// and the last 10 as chunk a. The empty write between them must produce nothing, because a chunk
// of size 0 would end the body early.
const std::vector<FrameCase> &frameCases() {
    // HEAD replies count the body without sending it, even past the buffer: 2048 + 6 gives
    // Content-Length 2054 where a GET would go chunked. A HEAD handler that writes nothing gets no
    // Content-Length at all, since the writer cannot tell what a GET would have sent, while a GET
    // gets 0.
    static const std::vector<FrameCase> all = {
        {"body without a status is 200", get11,
         [](http::ReplyWriter &w) { (void)w.write("hello"); },
         "HTTP/1.1 200 OK\r\n" + dateLine + textType + "Content-Length: 5\r\n\r\nhello", false},
        {"nothing written", get11, [](http::ReplyWriter &) {},
         "HTTP/1.1 200 OK\r\n" + dateLine + "Content-Length: 0\r\n\r\n", false},
        {"status without a body", get11, [](http::ReplyWriter &w) { w.setStatus(404); },
         "HTTP/1.1 404 Not Found\r\n" + dateLine + "Content-Length: 0\r\n\r\n", false},
        {"first status counts", get11,
         [](http::ReplyWriter &w) {
             // The first call settles the status, so 500 is ignored and 201 goes out.
             w.setStatus(201);
             w.setStatus(500);
             (void)w.write("x");
         },
         "HTTP/1.1 201 Created\r\n" + dateLine + textType + "Content-Length: 1\r\n\r\nx", false},
        {"status after the body counts not", get11,
         [](http::ReplyWriter &w) {
             (void)w.write("x");
             // The write before this has already settled the status at 200, though nothing has
             // been sent yet: the body is still in the buffer.
             w.setStatus(500);
         },
         "HTTP/1.1 200 OK\r\n" + dateLine + textType + "Content-Length: 1\r\n\r\nx", false},
        {"body of exactly the buffer", get11, [](http::ReplyWriter &w) { (void)w.write(a2048); },
         "HTTP/1.1 200 OK\r\n" + dateLine + textType + "Content-Length: 2048\r\n\r\n" + a2048,
         false},
        {"body one byte over the buffer", get11, [](http::ReplyWriter &w) { (void)w.write(a2049); },
         "HTTP/1.1 200 OK\r\n" + dateLine + textType + "Transfer-Encoding: chunked\r\n\r\n801\r\n" +
             a2049 + "\r\n0\r\n\r\n",
         false},
        {"body outgrowing the buffer over several writes", get11,
         [](http::ReplyWriter &w) {
             (void)w.write(std::string(2000, 'a'));
             (void)w.write(std::string(49, 'b'));
             (void)w.write("");
             (void)w.write(std::string(10, 'c'));
         },
         "HTTP/1.1 200 OK\r\n" + dateLine + textType + "Transfer-Encoding: chunked\r\n\r\n7d0\r\n" +
             std::string(2000, 'a') + "\r\n31\r\n" + std::string(49, 'b') + "\r\na\r\n" +
             std::string(10, 'c') + "\r\n0\r\n\r\n",
         false},
        {"http/1.0 body over the buffer ends with the connection", get10KeepAlive,
         [](http::ReplyWriter &w) { (void)w.write(a2049); },
         "HTTP/1.1 200 OK\r\n" + dateLine + textType + "\r\n" + a2049, true},
        {"http/1.0 keep-alive", get10KeepAlive,
         [](http::ReplyWriter &w) { (void)w.write("hello"); },
         "HTTP/1.1 200 OK\r\n" + dateLine + textType +
             "Content-Length: 5\r\nConnection: keep-alive\r\n\r\nhello",
         false},
        {"http/1.0 without keep-alive", get10, [](http::ReplyWriter &w) { (void)w.write("hello"); },
         "HTTP/1.1 200 OK\r\n" + dateLine + textType + "Content-Length: 5\r\n\r\nhello", true},
        {"http/1.1 without keep-alive", get11Close,
         [](http::ReplyWriter &w) { (void)w.write("hello"); },
         "HTTP/1.1 200 OK\r\n" + dateLine + textType +
             "Content-Length: 5\r\nConnection: close\r\n\r\nhello",
         true},
        {"head", head11, [](http::ReplyWriter &w) { (void)w.write("hello"); },
         "HTTP/1.1 200 OK\r\n" + dateLine + textType + "Content-Length: 5\r\n\r\n", false},
        {"head with a body over the buffer", head11,
         [](http::ReplyWriter &w) {
             (void)w.write(a2048);
             (void)w.write("<html>");
         },
         "HTTP/1.1 200 OK\r\n" + dateLine + textType + "Content-Length: 2054\r\n\r\n", false},
        {"head with a status", head11,
         [](http::ReplyWriter &w) {
             w.setStatus(404);
             (void)w.write("gone");
         },
         "HTTP/1.1 404 Not Found\r\n" + dateLine + textType + "Content-Length: 4\r\n\r\n", false},
        {"head without a body", head11, [](http::ReplyWriter &) {},
         "HTTP/1.1 200 OK\r\n" + dateLine + "\r\n", false},
        {"handler's content type", get11,
         [](http::ReplyWriter &w) {
             // A type set by the handler replaces the sniffed one and stands before Date, with the
             // handler's other fields.
             w.header().set("Content-Type", "application/json");
             (void)w.write("{}");
         },
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + dateLine +
             "Content-Length: 2\r\n\r\n{}",
         false},
        {"handler's nosniff", get11,
         [](http::ReplyWriter &w) {
             // The field speaks to the client. The writer still sniffs a type for its own reply,
             // so the text type is expected as well.
             w.header().set("X-Content-Type-Options", "nosniff");
             (void)w.write("hi");
         },
         "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\n" + dateLine + textType +
             "Content-Length: 2\r\n\r\nhi",
         false},
        {"content encoding stops sniffing", get11,
         [](http::ReplyWriter &w) {
             // The bytes of an encoded body say nothing about the type of its content, so no
             // Content-Type is added here.
             w.header().set("Content-Encoding", "gzip");
             (void)w.write("\x1f\x8b");
         },
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + dateLine +
             "Content-Length: 2\r\n\r\n\x1f\x8b",
         false},
        {"html sniffed", get11, [](http::ReplyWriter &w) { (void)w.write("<html><p>"); },
         "HTTP/1.1 200 OK\r\n" + dateLine +
             "Content-Type: text/html; charset=utf-8\r\nContent-Length: 9\r\n\r\n<html><p>",
         false},
        {"html sniffed across writes", get11,
         [](http::ReplyWriter &w) {
             (void)w.write("<ht");
             (void)w.write("ml>");
         },
         "HTTP/1.1 200 OK\r\n" + dateLine +
             "Content-Type: text/html; charset=utf-8\r\nContent-Length: 6\r\n\r\n<html>",
         false},
        {"png sniffed", get11, [](http::ReplyWriter &w) { (void)w.write("\x89PNG\r\n\x1a\n"); },
         "HTTP/1.1 200 OK\r\n" + dateLine +
             "Content-Type: image/png\r\nContent-Length: 8\r\n\r\n\x89PNG\r\n\x1a\n",
         false},
        {"binary sniffed", get11,
         [](http::ReplyWriter &w) { (void)w.write(std::string_view("\x01\x00\x02", 3)); },
         "HTTP/1.1 200 OK\r\n" + dateLine +
             "Content-Type: application/octet-stream\r\nContent-Length: 3\r\n\r\n" +
             std::string("\x01\x00\x02", 3),
         false},
        {"chunked body sniffed from its start", get11,
         [](http::ReplyWriter &w) {
             (void)w.write("<html>");
             (void)w.write(a2048);
         },
         "HTTP/1.1 200 OK\r\n" + dateLine +
             "Content-Type: text/html; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n"
             "<html>\r\n800\r\n" +
             a2048 + "\r\n0\r\n\r\n",
         false},
        {"204 carries no body", get11,
         [](http::ReplyWriter &w) {
             // Neither the body nor any field describing it may appear: no Content-Type, no
             // Content-Length, just the blank line that ends the head.
             w.setStatus(204);
             (void)w.write("x");
         },
         "HTTP/1.1 204 No Content\r\n" + dateLine + "\r\n", false},
        {"304 carries no body", get11,
         [](http::ReplyWriter &w) {
             // The body here is larger than the buffer, which must not start a chunked reply
             // either.
             w.setStatus(304);
             (void)w.write(a2049);
         },
         "HTTP/1.1 304 Not Modified\r\n" + dateLine + "\r\n", false},
        {"cr and lf in header values become spaces", get11,
         [](http::ReplyWriter &w) {
             // Each CR or LF becomes one space, so "\r\n" gives two and the rest stays part of the
             // X-A value instead of starting a field of its own. X-B shows two spaces: the one
             // after the colon and the replaced "\n".
             w.header().set("X-A", "a\r\nSet-Cookie: b");
             w.header().add("X-B", "\n");
         },
         "HTTP/1.1 200 OK\r\nX-A: a  Set-Cookie: b\r\nX-B:  \r\n" + dateLine +
             "Content-Length: 0\r\n\r\n",
         false},
        {"handler's framing fields dropped", get11,
         [](http::ReplyWriter &w) {
             // Framing belongs to the writer: 99 gives way to the real length 5, and the
             // lower-case name shows that the letter case of a dropped field does not matter.
             w.header().set("Content-Length", "99");
             w.header().set("transfer-encoding", "chunked");
             (void)w.write("hello");
         },
         "HTTP/1.1 200 OK\r\n" + dateLine + textType + "Content-Length: 5\r\n\r\nhello", false},
        {"handler's connection close", get11,
         [](http::ReplyWriter &w) { w.header().set("Connection", "upgrade, Close"); },
         "HTTP/1.1 200 OK\r\nConnection: upgrade, Close\r\n" + dateLine +
             "Content-Length: 0\r\n\r\n",
         true},
        {"handler's date", get11, [](http::ReplyWriter &w) { w.header().set("Date", "then"); },
         "HTTP/1.1 200 OK\r\nDate: then\r\nContent-Length: 0\r\n\r\n", false},
        {"repeated and replaced fields", get11,
         [](http::ReplyWriter &w) {
             // add keeps repeated fields in order. set matches "x-a" whatever its case, removes it
             // and puts the new field at the end with its own spelling, so X-A comes after the
             // second cookie rather than between the two.
             w.header().add("Set-Cookie", "a=1");
             w.header().add("x-a", "old");
             w.header().add("Set-Cookie", "b=2");
             w.header().set("X-A", "new");
         },
         "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-A: new\r\n" + dateLine +
             "Content-Length: 0\r\n\r\n",
         false},
    };
    // The table is static, so references to its cases stay valid after the call, which the nested
    // loops over it rely on.
    return all;
}

TEST(ReplyWriter, FramesEveryCase) {
    // One writer takes all cases in table order, so this run already covers reuse between
    // neighbours.
    auto writer = std::make_unique<http::ReplyWriter>();
    for (const FrameCase &c : frameCases()) {
        SCOPED_TRACE(c.name);
        const Reply got = runWriter(*writer, c.options, c.handler);
        EXPECT_EQ(got.bytes, c.want);
        EXPECT_EQ(got.closeAfter, c.closeAfter);
    }
}

// A writer reuses the head of its last reply when nothing it depends on changed: every case
// after every other, and after itself, must still come out exactly.
TEST(ReplyWriter, EveryCaseAfterEveryOther) {
    // With n cases this makes n × n ordered pairs, including each case paired with itself, where
    // reuse of the head is likeliest.
    const std::vector<FrameCase> &cases = frameCases();
    for (const FrameCase &first : cases) {
        for (const FrameCase &second : cases) {
            SCOPED_TRACE(testing::Message() << first.name << ", then " << second.name);
            // A fresh writer for each pair leaves exactly one earlier reply that could have
            // influenced the second, and the trace names it.
            auto writer = std::make_unique<http::ReplyWriter>();
            (void)runWriter(*writer, first.options, first.handler);
            const Reply got = runWriter(*writer, second.options, second.handler);
            // ASSERT ends the test at the first wrong pair; one fault in the reuse could otherwise
            // fail a large share of the pairs.
            ASSERT_EQ(got.bytes, second.want);
            ASSERT_EQ(got.closeAfter, second.closeAfter);
        }
    }
}

// One writer serves every reply of a worker: nothing of one reply may leak into the next.
TEST(ReplyWriter, ReuseStartsClean) {
    // The first reply differs from the second in each respect a writer might carry over: an extra
    // field, a status, chunked framing and a closing connection.
    auto writer = std::make_unique<http::ReplyWriter>();
    (void)runWriter(*writer, get11Close, [](http::ReplyWriter &w) {
        w.header().set("X-First", "1");
        w.setStatus(404);
        (void)w.write(a2049);
    });
    const Reply got =
        runWriter(*writer, get11, [](http::ReplyWriter &w) { (void)w.write("second"); });
    EXPECT_EQ(got.bytes,
              "HTTP/1.1 200 OK\r\n" + dateLine + textType + "Content-Length: 6\r\n\r\nsecond");
    EXPECT_FALSE(got.closeAfter);
}

// write returns how much of the body it accepted, not how much will be sent: HEAD takes all 5
// bytes though none go out, while 204 and 304, which can have no body, take 0.
TEST(ReplyWriter, WriteReportsTheBytesTaken) {
    struct Case {
        const char *name;
        Options options;
        int status; // 0: none set
        std::size_t want;
    };
    constexpr Case writeCases[] = {
        {"default status", get11, 0, 5}, {"head", head11, 0, 5}, {"204", get11, 204, 0},
        {"304", get11, 304, 0},          {"404", get11, 404, 5},
    };
    auto writer = std::make_unique<http::ReplyWriter>();
    for (const Case &c : writeCases) {
        SCOPED_TRACE(c.name);
        http::Buffer out;
        writer->begin(out, date, c.options);
        if (c.status != 0) {
            writer->setStatus(c.status);
        }
        EXPECT_EQ(writer->write("hello"), c.want);
        writer->finish();
        // The status can still be read after finish, and a handler that set none finds 200.
        EXPECT_EQ(writer->status(), c.status == 0 ? 200 : c.status);
    }
}

// The nanoseconds are not zero, so a writer that passed on whole seconds alone would be noticed.
timespec fixedTime() {
    return {784111777, 5};
}

TEST(ReplyWriter, NowReadsTheGivenClock) {
    const auto writer = std::make_unique<http::ReplyWriter>(fixedTime);
    EXPECT_EQ(writer->now().tv_sec, 784111777);
    EXPECT_EQ(writer->now().tv_nsec, 5);
}

// Both the offset of the next reading and a count of the readings made since a test last set it.
std::int64_t ticks = 0;

// A clock that moves on by a second at every reading.
timespec ticking() {
    // The increment comes after the value is used, so the first reading after `ticks = 0` is
    // 784111777 itself.
    return {static_cast<std::time_t>(784111777 + ticks++), 0};
}

// The clock moves at each reading, so the dates also show how often it was read. With ticks at 10,
// the handler reads :47 and leaves ticks at 11. Had finish read the clock again, the second reply
// would say :48, and the third, which starts from 11, would no longer match.
TEST(ReplyWriter, DateComesFromTheClockReading) {
    http::DateCache dates;
    const auto writer = std::make_unique<http::ReplyWriter>(ticking);
    http::Buffer out;

    // Without a reading by the handler, the writer reads the clock itself.
    ticks = 0;
    writer->begin(out, dates, get11);
    writer->finish();
    EXPECT_EQ(
        out.view(),
        "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n");

    // The handler's reading dates the reply, though the clock has moved on since.
    ticks = 10;
    // Replies are appended, so without this the view would still begin with the previous one.
    out.clear();
    writer->begin(out, dates, get11);
    EXPECT_EQ(writer->now().tv_sec, 784111787);
    (void)writer->write("x");
    writer->finish();
    EXPECT_EQ(out.view(), "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:47 GMT\r\n" + textType +
                              "Content-Length: 1\r\n\r\nx");

    // A new reply makes a new reading.
    out.clear();
    writer->begin(out, dates, get11);
    writer->finish();
    EXPECT_EQ(
        out.view(),
        "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:48 GMT\r\nContent-Length: 0\r\n\r\n");
}

// Unlike `ticks`, this moves only when a test sets it, so any number of readings during one reply
// agree.
std::int64_t heldSecond = 0;

timespec heldClock() {
    return {static_cast<std::time_t>(heldSecond), 0};
}

// Replies alike but for their Date reuse the last head: a new second, or a new fixed Date text
// at the same address, must still show in the next head.
TEST(ReplyWriter, RepeatedHeadFollowsTheDate) {
    http::DateCache dates;
    const auto writer = std::make_unique<http::ReplyWriter>(heldClock);
    // Uses the same writer and DateCache on each call, so whatever they kept from the previous
    // reply is in play; only the output buffer is new.
    const auto reply = [&](std::int64_t second) {
        heldSecond = second;
        http::Buffer out;
        writer->begin(out, dates, get11);
        (void)writer->write("x");
        writer->finish();
        return std::string(out.view());
    };
    const auto headAt = [](std::string_view dateText) {
        return "HTTP/1.1 200 OK\r\nDate: " + std::string(dateText) + "\r\n" + textType +
               "Content-Length: 1\r\n\r\nx";
    };
    // The same second twice allows reuse, the next second must break it, and going back to the
    // first shows that any change of the second counts, not just a later one.
    EXPECT_EQ(reply(784111777), headAt("Sun, 06 Nov 1994 08:49:37 GMT"));
    EXPECT_EQ(reply(784111777), headAt("Sun, 06 Nov 1994 08:49:37 GMT"));
    EXPECT_EQ(reply(784111778), headAt("Sun, 06 Nov 1994 08:49:38 GMT"));
    EXPECT_EQ(reply(784111777), headAt("Sun, 06 Nov 1994 08:49:37 GMT"));

    // Index 24 is the last digit of the seconds. Changing it in place keeps the string's address
    // and length, so a writer comparing only those would repeat :37 in the third round, where :38
    // is due.
    std::string fixed = "Mon, 07 Nov 1994 08:49:37 GMT";
    for (const char last : {'7', '7', '8'}) {
        fixed[24] = last;
        http::Buffer out;
        writer->begin(out, fixed, get11);
        (void)writer->write("x");
        writer->finish();
        EXPECT_EQ(out.view(), headAt(fixed));
    }
}

// A name may occur more than once: get gives the first value, "1" rather than "3". A missing name
// gives an empty value, so has is the way to tell it from a field that is present but empty.
TEST(Header, GetHasRemoveIgnoreCase) {
    http::Header header;
    header.add("X-A", "1");
    header.add("x-b", "2");
    header.add("x-a", "3");
    EXPECT_EQ(header.get("x-A"), "1");
    EXPECT_TRUE(header.has("X-B"));
    EXPECT_EQ(header.get("X-C"), "");
    EXPECT_FALSE(header.has("X-C"));
    // Removes both "X-A" and "x-a"; the field left over keeps the spelling it was added with.
    header.remove("X-a");
    // ASSERT, because the next lines index the first entry and must not run on an empty list.
    ASSERT_EQ(header.entries().size(), 1U);
    EXPECT_EQ(header.entries()[0].name, "x-b");
    EXPECT_EQ(header.entries()[0].value, "2");
    header.clear();
    EXPECT_TRUE(header.entries().empty());
    // With nothing to replace, set adds the field, also after clear.
    header.set("Y", "4");
    ASSERT_EQ(header.entries().size(), 1U);
    EXPECT_EQ(header.get("y"), "4");
}

// These replies are made without a ReplyWriter. The lengths are written by hand and include the
// final newline, as in "400 Bad Request" with 15 characters plus 1 making 16, so a wrong count
// cannot agree with itself.
TEST(AppendErrorReply, StatusLineDatePlainTextAndClose) {
    struct Case {
        int status;
        std::string_view statusLine, length, body;
    };
    constexpr Case errorCases[] = {
        {400, "HTTP/1.1 400 Bad Request", "16", "400 Bad Request\n"},
        {417, "HTTP/1.1 417 Expectation Failed", "23", "417 Expectation Failed\n"},
        {431, "HTTP/1.1 431 Request Header Fields Too Large", "36",
         "431 Request Header Fields Too Large\n"},
        {501, "HTTP/1.1 501 Not Implemented", "20", "501 Not Implemented\n"},
        {505, "HTTP/1.1 505 HTTP Version Not Supported", "31", "505 HTTP Version Not Supported\n"},
    };
    for (const Case &c : errorCases) {
        SCOPED_TRACE(c.status);
        http::Buffer out;
        out.append(earlier);
        http::appendErrorReply(out, c.status, date);
        // Starts from the bytes already in the buffer, as the error reply must follow replies
        // queued before it.
        std::string want(earlier);
        want.append(c.statusLine).append("\r\n").append(dateLine).append(textType);
        want.append("Content-Length: ").append(c.length).append("\r\nConnection: close\r\n\r\n");
        want.append(c.body);
        EXPECT_EQ(out.view(), want);
    }
}

// A number without a phrase gives an empty string, whether it lies outside the range of status
// codes, like 0 and 999, or is merely unassigned within it, like 299.
TEST(ReasonPhrase, StandardPhrases) {
    struct Case {
        int status;
        std::string_view want;
    };
    constexpr Case phraseCases[] = {
        {200, "OK"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {404, "Not Found"},
        {413, "Content Too Large"},
        {417, "Expectation Failed"},
        {431, "Request Header Fields Too Large"},
        {501, "Not Implemented"},
        {505, "HTTP Version Not Supported"},
        {0, ""},
        {299, ""},
        {999, ""},
    };
    for (const Case &c : phraseCases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(http::reasonPhrase(c.status), c.want);
    }
}

} // namespace
