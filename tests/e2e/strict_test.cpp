// Strictness clients see at once: heads that can never be valid are answered as soon as their
// fault arrives, diagnostics keep local time when descriptors run out, and a malformed listen
// address says so.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

using namespace e2e;

namespace {

std::string maskDate(const std::string &raw) {
    static const std::regex date("Date: [^\r]*\r\n");
    return std::regex_replace(raw, date, "Date: D\r\n");
}

std::string errorReply(std::string_view statusText, bool isHead = false) {
    std::string reply =
        "HTTP/1.1 " + std::string(statusText) +
        "\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
        std::to_string(statusText.size() + 1) + "\r\nConnection: close\r\n\r\n";
    return isHead ? reply : reply + std::string(statusText) + "\n";
}

// Sets an environment variable for the servers a test starts, and restores it after.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value, 1);
        ::tzset();
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
        ::tzset();
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    const char *name_;
    std::optional<std::string> old_;
};

std::string localPrefix(std::time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    char text[32];
    return {text, std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local)};
}

std::string utcPrefix(std::time_t when) {
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    char text[32];
    return {text, std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &utc)};
}

} // namespace

// The client sends what it has and waits: the reply must come without another byte sent, and
// the connection must close after it.
TEST(Strict, HopelessHeadsAreAnsweredAtOnce) {
    ServerProcess server({"0", 0});
    const int port = server.listeningPort();
    ASSERT_GT(port, 0);
    const std::string badRequest = errorReply("400 Bad Request");
    struct Case {
        std::string name, bytes, reply;
        bool isHead = false;
    };
    const Case cases[] = {
        {"TLS ClientHello",
         std::string("\x16\x03\x01\x00\xf1\x01\x00\x00\xed\x03\x03\x5e\x1a\x7c\x02\x9b\x44\x10",
                     18),
         badRequest},
        {"HTTP/0.9-style request line", "GET /clock\r\n", badRequest},
        {"control byte in the method", "G\x01T /clock HTTP/1.1\r\n", badRequest},
        {"binary garbage", std::string("\x00\xff\x13\x37\x80\x01\x02", 7), badRequest},
        {"malformed version", "GET /clock HTTP/1,1", badRequest},
        {"unsupported version, line ended", "GET /clock HTTP/2.0\r\n",
         errorReply("505 HTTP Version Not Supported")},
        {"control byte in a field value", "GET /clock HTTP/1.1\r\nHost: t\r\nX: a\x01", badRequest},
        {"folded field line after HEAD", "HEAD /clock HTTP/1.1\r\nHost: t\r\n b",
         errorReply("400 Bad Request", true), true},
        {"duplicate Host, line ended", "GET /clock HTTP/1.1\r\nHost: t\r\nHost: t\r\n", badRequest},
        {"Host port not digits", "GET /clock HTTP/1.1\r\nHost: t:8o\r\n", badRequest},
        {"userinfo in an http target", "GET http://u@t/clock HTTP/1.1\r\n", badRequest},
        {"target of no form", "GET clock HTTP/1.1\r\n", badRequest},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.bytes));
        const auto reply = client.readReply(c.isHead);
        ASSERT_TRUE(reply) << "no reply to the bytes sent so far";
        EXPECT_EQ(maskDate(reply->raw), c.reply);
        EXPECT_TRUE(client.closedByPeer());
    }
    // A valid head in the same pieces is still waited for, then served.
    Client client(port);
    ASSERT_TRUE(client.send("GET /clock HTTP/1.1\r\nHost: t\r\n"));
    ASSERT_TRUE(client.send("\r\n"));
    const auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// With TZ naming a zone file, the accept-error prefix shows that zone's local time also when
// descriptors have run out by the first failure, when the zone file could not be opened any more.
TEST(Strict, DiagnosticsKeepLocalTimeWhenDescriptorsRunOut) {
    const ScopedEnv zone("TZ", "Europe/Berlin");
    std::tm probe{};
    const std::time_t now = std::time(nullptr);
    ::localtime_r(&now, &probe);
    ASSERT_NE(probe.tm_gmtoff, 0) << "the zone Europe/Berlin is not installed (tzdata)";

    ServerProcess server({"0", 0});
    const int port = server.listeningPort();
    ASSERT_GT(port, 0);
    // Once a request is answered the workers hold all they need; this connection stays open.
    Client first(port);
    ASSERT_TRUE(first.send("GET /clock HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(first.readReply());
    ASSERT_TRUE(server.setOpenFileLimit(server.lowestFreeDescriptor()));

    const std::time_t before = std::time(nullptr);
    Client waiting(port);
    ASSERT_TRUE(waiting.connected());
    const std::string diagnostics = server.waitForStderr(1);
    const std::time_t after = std::time(nullptr);
    ASSERT_FALSE(diagnostics.empty()) << "no accept error";
    const std::regex line(R"(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) http: Accept error: accept )"
                          R"(tcp \S+: accept4: too many open files; retrying in 5ms$)");
    std::smatch match;
    const std::string firstLine = diagnostics.substr(0, diagnostics.find('\n'));
    ASSERT_TRUE(std::regex_match(firstLine, match, line)) << firstLine;
    bool local = false;
    for (std::time_t t = before; t <= after; ++t) {
        local = local || match[1] == localPrefix(t);
        EXPECT_NE(match[1], utcPrefix(t)) << "the prefix is in UTC";
    }
    EXPECT_TRUE(local) << match[1] << " is not the local time between " << localPrefix(before)
                       << " and " << localPrefix(after);
}

TEST(Strict, PortTextWithAColonIsAMalformedAddress) {
    ServerProcess server({":18089", 0});
    EXPECT_EQ(server.waitForExit(), 0);
    EXPECT_EQ(server.stdoutText(), "Starting backend server in port :18089\n"
                                   "Failed to start server: listen tcp: address ::18089: too many "
                                   "colons in address\n");
}
