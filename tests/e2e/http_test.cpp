// What clients see of the serving layer over real connections: routing replies, limits, body
// discard, malformed requests, persistence, and accept retries when descriptors run out.

#include "harness.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

using namespace e2e;

namespace {

// Drives a live server with hand-built HTTP/1.x bytes and checks the replies together with what
// happens to the connection afterwards. Each test starts its own server, so no state passes
// between tests, and the tables inside a test share that one server. Several tests put a second
// request directly behind the first: whether it is answered shows where the server thinks the
// first one ended and whether it kept the connection. Limits are probed with requests built to an
// exact byte count, at the limit and one byte above it. The last test runs the server through
// ServerProcess, since it lowers that process's descriptor limit and reads its output.
std::string maskDate(const std::string &raw) {
    // The value stops at the first CR, so the match covers one header line and the rest of the
    // reply stays as received. Being static, the expression is compiled once and reused for each
    // case.
    static const std::regex date("Date: [^\r]*\r\n");
    return std::regex_replace(raw, date, "Date: D\r\n");
}

// The final CRLF is the blank line that ends the head, so `extra` must be whole header lines, each
// with its own CRLF.
std::string get(std::string_view target, std::string_view extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// A GET /clock whose head is exactly `size` bytes long.
std::string headOfSize(std::size_t size) {
    const std::string start = "GET /clock HTTP/1.1\r\nHost: t\r\nX-Fill: ";
    const std::string end = "\r\n\r\n";
    // The fixed parts take 38 and 4 bytes, so a head of 1052672 gets 1052630 fill bytes. A `size`
    // below 42 would wrap the unsigned subtraction around and ask for an enormous string.
    return start + std::string(size - start.size() - end.size(), 'a') + end;
}

// Splits the data into chunks of at most 4000 bytes. For 262144 that is 65 full chunks ("fa0") and
// one of 2144 ("860"), whose framing with the last chunk comes to only 467 bytes, so the data
// reaches the limit long before the framing does. With no data, just the terminating chunk
// remains.
std::string chunkedBody(std::size_t dataBytes) {
    std::string body;
    while (dataBytes > 0) {
        const std::size_t n = std::min<std::size_t>(dataBytes, 4000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        body += size;
        body += std::string(n, 'b');
        body += "\r\n";
        dataBytes -= n;
    }
    return body + "0\r\n\r\n";
}

} // namespace

// Compares whole replies byte for byte, so header order, spelling and the absence of a header all
// count; only the date is masked. A handler or router change that merely reorders headers fails
// here.
TEST(Http, ExactReplies) {
    RunningServer server;
    const std::string notFound =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: 19\r\n\r\n"
        "404 page not found\n";
    // The length counts the two newlines that end the body: 41 bytes for "/clock", and 45 in the
    // case whose link also carries "?x=1".
    const std::string redirectToClock =
        "HTTP/1.1 301 Moved Permanently\r\nLocation: /clock\r\nContent-Type: text/html; "
        "charset=utf-8\r\nDate: D\r\nContent-Length: 41\r\n\r\n<a href=\"/clock\">Moved "
        "Permanently</a>.\n\n";
    struct Case {
        std::string name, request, reply;
        // Passed on to the exchange, because a reply to HEAD ends at its blank line whatever its
        // headers say.
        bool isHead = false;
    };
    const Case cases[] = {
        {"double slash", get("//clock"), redirectToClock},
        {"dot-dot keeps the query", get("/a/../clock?x=1"),
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /clock?x=1\r\nContent-Type: text/html; "
         "charset=utf-8\r\nDate: D\r\nContent-Length: 45\r\n\r\n<a href=\"/clock?x=1\">Moved "
         "Permanently</a>.\n\n"},
        {"final dot", get("/clock/."), redirectToClock},
        {"POST redirect has no body",
         "POST //clock HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /clock\r\nDate: D\r\nContent-Length: "
         "0\r\n\r\n"},
        {"HEAD redirect", "HEAD //clock HTTP/1.1\r\nHost: t\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /clock\r\nContent-Type: text/html; "
         "charset=utf-8\r\nDate: D\r\n\r\n",
         true},
        {"root is not found", get("/"), notFound},
        {"trailing slash stays", get("/clock/"), notFound},
        {"case matters", get("/Clock"), notFound},
        {"CONNECT authority is looked up unchanged",
         "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", notFound},
        {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: D\r\nContent-Length: "
         "0\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = exchange(server.port, c.request, c.isHead);
        // A missing reply ends the whole test, since the next line dereferences it; a wrong one is
        // recorded and the remaining cases still run.
        ASSERT_TRUE(reply);
        EXPECT_EQ(maskDate(reply->raw), c.reply);
    }
}

// The target names another host and port than the Host header, and the path alone must decide the
// route. The bare "?q" must not disturb the lookup either.
TEST(Http, AbsoluteFormTargetIgnoresHost) {
    RunningServer server;
    const auto reply = exchange(
        server.port, "GET http://elsewhere.example:81/clock?q HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body.size(), 16u);
}

TEST(Http, HeadBlockLimit) {
    RunningServer server;
    constexpr std::size_t limit = 1052672;
    {
        Client client(server.port);
        // Both requests go out in one send, so bytes of the second may reach the server along with
        // the end of the large head. They must be kept for the next request rather than dropped or
        // counted against the first.
        ASSERT_TRUE(client.send(headOfSize(limit) + get("/clock")));
        const auto first = client.readReply();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->status, 200) << "a head of exactly the limit is served";
        const auto second = client.readReply();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->status, 200) << "and the connection stays usable";
    }
    {
        Client client(server.port);
        ASSERT_TRUE(client.send(headOfSize(limit + 1)));
        const auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
        EXPECT_EQ(reply->header("Connection"), "close");
        EXPECT_TRUE(client.closedByPeer());
    }
    {
        // No end of head in sight: the reply comes once the limit is passed.
        Client client(server.port);
        // The header line is never finished, so a server that looked at the size only after
        // finding the blank line would wait here for ever.
        ASSERT_TRUE(client.send("GET /clock HTTP/1.1\r\nX: " + std::string(limit + 10, 'z')));
        const auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 431);
        EXPECT_TRUE(client.closedByPeer());
    }
}

// The requests are answered with 200 whether or not the body fits; the limit decides only whether
// the connection survives. To reuse it the server must consume the body exactly, or leftover body
// bytes would be parsed as the next request.
TEST(Http, UnreadBodyIsDiscardedUpToTheLimit) {
    RunningServer server;
    struct Case {
        std::string name, request;
        bool kept;
    };
    const std::string post = "POST /clock HTTP/1.1\r\nHost: t\r\n";
    const std::string chunkedHead = post + "Transfer-Encoding: chunked\r\n\r\n";
    // A chunked body's data counts against the limit, and its framing, apart, does too: one
    // chunk of a byte whose extension brings the framing ("1;", the extension, CRLF, CRLF after
    // the data, "0" CRLF CRLF) to the size asked for.
    const auto framedBy = [](std::size_t framing) {
        // The pieces besides the extension are 2, 2, 2 and 5 bytes, hence the 11. For 262144 the
        // extension is 262133 bytes long while the data is a single byte, so the framing alone
        // reaches the limit. `framing` must be at least 11.
        return "1;" + std::string(framing - 11, 'e') + "\r\nx\r\n0\r\n\r\n";
    };
    const Case cases[] = {
        {"length at the limit", post + "Content-Length: 262144\r\n\r\n" + std::string(262144, 'x'),
         true},
        {"length above the limit",
         post + "Content-Length: 262145\r\n\r\n" + std::string(262145, 'x'), false},
        {"chunked data at the limit", chunkedHead + chunkedBody(262144), true},
        {"chunked data above the limit", chunkedHead + chunkedBody(262145), false},
        {"chunked framing at the limit", chunkedHead + framedBy(262144), true},
        {"chunked framing above the limit", chunkedHead + framedBy(262145), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.port);
        ASSERT_TRUE(client.send(c.request + get("/clock")));
        const auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        if (c.kept) {
            // HTTP/1.1 connections persist by default, so a kept one needs no Connection header.
            EXPECT_FALSE(reply->header("Connection"));
            const auto next = client.readReply();
            ASSERT_TRUE(next) << "the request after the body is answered";
            EXPECT_EQ(next->status, 200);
        } else {
            // A chunked request does not announce its total size, so the server can only know to
            // send this header after reading past the limit: the discarding comes before the
            // reply's head.
            EXPECT_EQ(reply->header("Connection"), "close");
            EXPECT_TRUE(client.closedByPeer());
            // Looked at after the close, when no more bytes can arrive, so a late second reply
            // would not be missed.
            EXPECT_EQ(client.pending(), "") << "nothing after the body is answered";
        }
    }
}

TEST(Http, MalformedRequestsGetAnErrorAndTheConnectionCloses) {
    RunningServer server;
    struct Case {
        std::string name, request;
        int status;
    };
    // Each case is meant to break one rule. The HTTP/0.9 case also lacks a Host yet expects 505,
    // so the version has to be judged first. The HTTP/1.0 case may omit Host, so its 400 comes
    // from the chunked coding. The chunk cases have a valid head, so their errors must be found in
    // the body before the reply is sent.
    const Case cases[] = {
        {"garbage request line", "HELLO\r\n\r\n", 400},
        {"two spaces", "GET  /clock HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"space in target", "GET /a b HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"lower-case protocol", "GET /clock http/1.1\r\nHost: t\r\n\r\n", 400},
        {"HTTP/2.0", "GET /clock HTTP/2.0\r\nHost: t\r\n\r\n", 505},
        {"HTTP/0.9 style", "GET /clock HTTP/0.9\r\n\r\n", 505},
        {"whitespace before colon", "GET /clock HTTP/1.1\r\nHost : t\r\n\r\n", 400},
        {"obs-fold", "GET /clock HTTP/1.1\r\nHost: t\r\nX: a\r\n b\r\n\r\n", 400},
        {"bare CR", "GET /clock HTTP/1.1\r\nHost: t\r\nX: a\rb\r\n\r\n", 400},
        {"control byte in value", std::string("GET /clock HTTP/1.1\r\nHost: t\r\nX: a\x01\r\n\r\n"),
         400},
        {"no Host on 1.1", "GET /clock HTTP/1.1\r\n\r\n", 400},
        {"two Hosts", "GET /clock HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"bad Content-Length", "POST /clock HTTP/1.1\r\nHost: t\r\nContent-Length: 1x\r\n\r\n",
         400},
        {"conflicting Content-Length",
         "POST /clock HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         400},
        {"length and chunked",
         "POST /clock HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: "
         "chunked\r\n\r\n0\r\n\r\n",
         400},
        {"chunked on HTTP/1.0",
         "POST /clock HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"bad chunk size",
         "POST /clock HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"chunk without CRLF",
         "POST /clock HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX", 400},
        {"unknown coding", "POST /clock HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
         501},
        {"unknown expectation", "GET /clock HTTP/1.1\r\nHost: t\r\nExpect: tea\r\n\r\n", 417},
        {"bad percent escape", "GET /cl%zzock HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"relative target", "GET clock HTTP/1.1\r\nHost: t\r\n\r\n", 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.port);
        // A valid request right behind the bad one must never be answered.
        ASSERT_TRUE(client.send(c.request + get("/clock")));
        const auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->header("Connection"), "close");
        EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
        // The body's text is left open; what is fixed is that the declared length matches the
        // bytes received.
        EXPECT_EQ(reply->header("Content-Length"), std::to_string(reply->body.size()));
        EXPECT_TRUE(reply->header("Date"));
        EXPECT_TRUE(client.closedByPeer());
        EXPECT_EQ(client.pending(), "");
    }
}

TEST(Http, ExpectContinueWithoutBodyIsAnsweredAtOnce) {
    RunningServer server;
    Client client(server.port);
    ASSERT_TRUE(client.send(
        "POST /clock HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"));
    // The client holds its body back until it has this reply, so a server that waited for the body
    // would run into the two-second limit.
    const auto reply = client.readReply(false, 2s);
    ASSERT_TRUE(reply) << "the reply must not wait for the body";
    EXPECT_EQ(reply->status, 200) << "no 100 (Continue) first";
    EXPECT_EQ(reply->header("Connection"), "close");
    // These are the ten bytes announced by Content-Length. Arriving after the reply, they must not
    // be taken for a new request.
    ASSERT_TRUE(client.send("0123456789"));
    EXPECT_TRUE(client.closedByPeer());
}

TEST(Http, Persistence) {
    RunningServer server;
    struct Case {
        std::string name, request, connection;
        bool kept;
    };
    const Case cases[] = {
        {"1.1 default", "GET /clock HTTP/1.1\r\nHost: t\r\n\r\n", "", true},
        {"1.1 close", "GET /clock HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "close",
         false},
        {"1.0 default", "GET /clock HTTP/1.0\r\n\r\n", "", false},
        {"1.0 keep-alive", "GET /clock HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.port);
        ASSERT_TRUE(client.send(c.request));
        const auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        // An absent header compares equal to the empty string, which is what both defaults expect:
        // 1.1 stays open and 1.0 closes, neither saying so.
        EXPECT_EQ(reply->header("Connection").value_or(""), c.connection);
        if (c.kept) {
            // Only a second answer on the same connection proves that it was kept.
            ASSERT_TRUE(client.send(c.request));
            EXPECT_TRUE(client.readReply());
        } else {
            EXPECT_TRUE(client.closedByPeer());
        }
    }
}

TEST(Http, AcceptRetriesWhenDescriptorsRunOut) {
    ServerProcess server({"0", 0});
    const int port = server.listeningPort();
    ASSERT_GT(port, 0);
    {
        // One reply shows every worker set up; the server has closed this connection by the
        // time its end arrives, so only the listener and the workers' own descriptors are left.
        Client probe(port);
        ASSERT_TRUE(probe.send("GET /clock HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
        ASSERT_TRUE(probe.readReply());
        ASSERT_TRUE(probe.closedByPeer());
    }
    // Room for a few connections more than that.
    constexpr int room = 4;
    // With 10 descriptors open, for example, the limit becomes 14 and the four held connections
    // use up the rest. The count has to be taken after the probe is closed, or its descriptor
    // would be included and leave room for a fifth.
    ASSERT_TRUE(server.setOpenFileLimit(server.openDescriptors() + room));

    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < room; ++i) {
        held.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(held.back()->send(get("/clock")));
        // Waiting for the reply proves that the server accepted this connection and so spent a
        // descriptor on it; a completed connect alone would not.
        ASSERT_TRUE(held.back()->readReply()) << "connection " << i;
    }
    // The kernel completes this handshake, but the server cannot accept it yet.
    Client waiting(port);
    ASSERT_TRUE(waiting.connected());
    ASSERT_TRUE(waiting.send(get("/clock")));

    // The fourth line is due after waits of 5, 10 and 20 ms, about 35 ms in all, so five seconds
    // leaves ample slack for a busy machine.
    const std::string diagnostics = server.waitForStderr(4, 5s);
    const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: accept tcp )"
                          R"(\S+: accept4: too many open files; retrying in (\d+m?s)$)");
    std::vector<std::string> waits;
    std::size_t start = 0;
    while (start < diagnostics.size()) {
        const std::size_t end = diagnostics.find('\n', start);
        const std::string text = diagnostics.substr(start, end - start);
        std::smatch match;
        // The whole line must match, so any other output on stderr fails the test and is shown.
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        waits.push_back(match[1]);
        start = end + 1;
    }
    ASSERT_GE(waits.size(), 4u);
    // Retries go on while the output is collected, so there may be more than four; the first four
    // show the wait starting at 5 ms and doubling.
    EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + 4),
              (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms"}));

    // Meanwhile the connections it has are served.
    ASSERT_TRUE(held[0]->send(get("/clock")));
    const auto meanwhile = held[0]->readReply();
    ASSERT_TRUE(meanwhile);
    EXPECT_EQ(meanwhile->status, 200);

    // Freeing descriptors lets the waiting connection in.
    held.pop_back();
    held.pop_back();
    const auto late = waiting.readReply(false, 5s);
    ASSERT_TRUE(late) << "the waiting connection is accepted once descriptors are free";
    EXPECT_EQ(late->status, 200);
    // The accept errors belong on stderr alone. The line shows the port as it was given, "0", not
    // the one the system picked.
    EXPECT_EQ(server.stdoutText(), "Starting backend server in port 0\n");
}
