// Building what a handler sees from a parsed head: the target forms, the path and query, the
// host, and the targets that fit no form.

#include "http/request.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(Request, BuildsFromEachTargetForm) {
    struct Case {
        const char *name;
        std::string_view method, target, hostField;
        bool ok;
        std::string_view path, query, host;
    };
    constexpr Case cases[] = {
        {"origin-form", "GET", "/clock", "t", true, "/clock", "", "t"},
        {"origin-form with a query", "GET", "/clock?x=1&y", "t", true, "/clock", "x=1&y", "t"},
        {"an empty query", "GET", "/clock?", "t", true, "/clock", "", "t"},
        {"only the first ? starts the query", "GET", "/a?b?c", "t", true, "/a", "b?c", "t"},
        {"escapes decoded in the path", "GET", "/%63lock%2Fx?%63", "t", true, "/clock/x", "%63",
         "t"},
        {"a broken escape", "GET", "/cl%zzock", "t", false, "", "", ""},
        {"a truncated escape", "GET", "/clock%6", "t", false, "", "", ""},
        {"asterisk", "OPTIONS", "*", "t", true, "", "", "t"},
        {"absolute-form: the host from the target", "GET", "http://example.com:81/clock?q", "t",
         true, "/clock", "q", "example.com:81"},
        {"absolute-form without a path", "GET", "http://example.com", "t", true, "", "",
         "example.com"},
        {"absolute-form with only a query", "GET", "http://example.com?q", "t", true, "", "q",
         "example.com"},
        {"another scheme", "GET", "ftp+x.1://h/clock", "t", true, "/clock", "", "h"},
        {"authority-form for CONNECT", "CONNECT", "example.com:443", "t", true, "", "",
         "example.com:443"},
        {"CONNECT with a path is looked up as a path", "CONNECT", "/clock", "t", true, "/clock", "",
         "t"},
        {"no form: a bare word", "GET", "clock", "t", false, "", "", ""},
        {"no form: an empty scheme", "GET", "://example.com/clock", "t", false, "", "", ""},
        {"no form: a scheme starting with a digit", "GET", "1http://h/clock", "t", false, "", "",
         ""},
        {"no form: a byte outside the scheme's", "GET", "ht_tp://h/clock", "t", false, "", "", ""},
        {"authority-form is CONNECT's alone", "GET", "example.com:443", "t", false, "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        http::RequestHead head;
        head.method = c.method;
        head.target = c.target;
        head.protocol = "HTTP/1.1";
        head.host = c.hostField;
        http::Request request;
        std::string decoded;
        ASSERT_EQ(http::buildRequest(head, request, decoded), c.ok);
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(request.protocol, "HTTP/1.1");
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.query, c.query);
        EXPECT_EQ(request.host, c.host);
    }
}

TEST(Request, FieldsAreFoundIgnoringCase) {
    const http::Field fields[] = {{"Host", "a"}, {"X-Thing", "1"}, {"x-thing", "2"}};
    http::Request request;
    request.fields = fields;
    EXPECT_EQ(request.field("x-THING"), "1") << "the first of several";
    EXPECT_EQ(request.field("host"), "a");
    EXPECT_EQ(request.field("missing"), "");
}
