// The clock route over real connections: methods, keep-alive, pipelining, slow delivery.

#include "harness.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cmath>
#include <ctime>
#include <regex>
#include <thread>

using namespace e2e;

namespace {

// An optional minus sign, at least one digit and exactly six decimals, so "167762880.012346"
// matches while "1e8" or a value with a trailing newline does not.
const std::regex timeBody(R"(^-?[0-9]+\.[0-9]{6}$)");
// Checks the shape of an HTTP date, not the calendar: a day number such as 99 would still match.
const std::regex imfDate(
    R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT$)");

// The wall clock in the unit the route answers in: 1677628800 s gives 167762880.0. It has to be
// CLOCK_REALTIME, since a monotonic clock does not count from the epoch.
double nowInTens() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9) / 10.0;
}

// Checks a /clock reply; `body` is the text the reply carried (for HEAD, none).
void expectClockReply(const Reply &reply, bool isHead) {
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    const auto date = reply.header("Date");
    // The assertion guards the dereference below. It leaves only this helper on failure, so the
    // calling test carries on with its next reply.
    ASSERT_TRUE(date);
    EXPECT_TRUE(std::regex_match(*date, imfDate)) << *date;
    EXPECT_EQ(reply.count("Date"), 1u);
    EXPECT_EQ(reply.count("Content-Length"), 1u);
    EXPECT_FALSE(reply.header("Transfer-Encoding"));
    if (isHead) {
        // HEAD announces the length GET would have sent: nine digits, a point and six decimals
        // make 16. That holds for clocks from 1000000000 to 9999999999 seconds; outside that range
        // the text has another length.
        EXPECT_EQ(reply.header("Content-Length"), "16");
        EXPECT_EQ(reply.body, "");
        return;
    }
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
    // Has to come before std::stod, which throws on text that is not a number.
    ASSERT_TRUE(std::regex_match(reply.body, timeBody)) << reply.body;
    // Units of ten seconds: within a second of our own clock is within 0.1 units.
    EXPECT_NEAR(std::stod(reply.body), nowInTens(), 0.1);
}

} // namespace

TEST(Clock, EveryMethodGetsTheTime) {
    RunningServer server;
    struct Case {
        std::string name, request;
        bool isHead;
    };
    // Two cases depend on details of the request: the POST body is exactly the 11 bytes announced,
    // so a server that left it unread would take "hello world" for the start of the second
    // request, and %63 decodes to "c", which makes the path /clock.
    const Case cases[] = {
        {"GET", "GET /clock HTTP/1.1\r\nHost: t\r\n\r\n", false},
        {"HEAD", "HEAD /clock HTTP/1.1\r\nHost: t\r\n\r\n", true},
        {"POST with a body",
         "POST /clock HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world", false},
        {"PUT", "PUT /clock HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", false},
        {"DELETE", "DELETE /clock HTTP/1.1\r\nHost: t\r\n\r\n", false},
        {"query ignored", "GET /clock?x=1&y HTTP/1.1\r\nHost: t\r\n\r\n", false},
        {"percent-encoded path", "GET /%63lock HTTP/1.1\r\nHost: t\r\n\r\n", false},
        {"HTTP/1.0", "GET /clock HTTP/1.0\r\n\r\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.port);
        // The same request twice: the second reply proves the first carried no stray bytes
        // (HEAD sends no body) and that the connection stayed open.
        const bool again = c.request.find("HTTP/1.0") == std::string::npos;
        // HTTP/1.0 closes after a reply unless asked otherwise, so that case sends one request and
        // expects one reply.
        ASSERT_TRUE(client.send(again ? c.request + c.request : c.request));
        for (int i = 0; i < (again ? 2 : 1); ++i) {
            const auto reply = client.readReply(c.isHead);
            ASSERT_TRUE(reply);
            expectClockReply(*reply, c.isHead);
        }
        EXPECT_EQ(client.pending(), "");
    }
}

TEST(Clock, HundredRequestsOnOneConnection) {
    RunningServer server;
    Client client(server.port);
    // Lower than any time the server can report, so the first comparison passes.
    double previous = -1e18;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(client.send("GET /clock HTTP/1.1\r\nHost: t\r\n\r\n"));
        const auto reply = client.readReply();
        ASSERT_TRUE(reply) << "request " << i;
        expectClockReply(*reply, false);
        const double value = std::stod(reply->body);
        // Equal values are allowed: the sixth decimal is worth 10 microseconds, and two replies
        // inside one such step print the same text.
        EXPECT_GE(value, previous);
        previous = value;
    }
}

TEST(Clock, SixteenPipelinedInOneWriteAnsweredInOrder) {
    RunningServer server;
    Client client(server.port);
    std::string batch;
    for (int i = 0; i < 16; ++i) {
        // Alternating methods show the order: every HEAD reply must sit where its request was.
        batch += (i % 2 == 0 ? "GET" : "HEAD");
        batch += " /clock HTTP/1.1\r\nHost: t\r\n\r\n";
    }
    ASSERT_TRUE(client.send(batch));
    double previous = -1e18;
    for (int i = 0; i < 16; ++i) {
        const bool isHead = i % 2 == 1;
        // The reader has to be told about HEAD, because that reply announces 16 bytes that never
        // follow. The parity must match the loop that built the batch.
        const auto reply = client.readReply(isHead);
        ASSERT_TRUE(reply) << "reply " << i;
        expectClockReply(*reply, isHead);
        // A HEAD reply has no number to parse, so each GET is compared with the GET two replies
        // earlier.
        if (!isHead) {
            EXPECT_GE(std::stod(reply->body), previous);
            previous = std::stod(reply->body);
        }
    }
    EXPECT_EQ(client.pending(), "");
}

TEST(Clock, RequestDeliveredOneByteAtATime) {
    RunningServer server;
    Client client(server.port);
    // Without TCP_NODELAY the kernel could hold back small writes and join several bytes into one
    // segment.
    int one = 1;
    ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string request = "GET /clock HTTP/1.1\r\nHost: t\r\nUser-Agent: slow\r\n\r\n";
    // The 50 bytes take at least 100 ms with these pauses, which gives the server the chance to
    // see the request line and headers cut at many places.
    for (const char c : request) {
        ASSERT_TRUE(client.send(std::string_view(&c, 1)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto reply = client.readReply();
    ASSERT_TRUE(reply);
    expectClockReply(*reply, false);
}
