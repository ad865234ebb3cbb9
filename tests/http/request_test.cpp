// Building what a handler sees from a parsed head: each target form split into path, query and
// host. Which targets have a form at all is the parser's to judge, and its tests'.

#include "http/request.hpp"

#include <gtest/gtest.h>

#include <string>

// The target is split at its first "?" before anything is decoded, and only the path is decoded:
// "/%63lock%2Fx?%63" gives the path "/clock/x" and the query "%63". A host in the target, port
// included, wins over the Host field; otherwise the field's "t" is taken. An absent path stays
// empty and does not become "/", and CONNECT treats its target as an authority unless it starts
// with a slash.
TEST(Request, BuildsFromEachTargetForm) {
    struct Case {
        const char *name;
        std::string_view method, target, hostField;
        std::string_view path, query, host;
    };
    constexpr Case cases[] = {
        {"origin-form", "GET", "/clock", "t", "/clock", "", "t"},
        {"origin-form with a query", "GET", "/clock?x=1&y", "t", "/clock", "x=1&y", "t"},
        {"an empty query", "GET", "/clock?", "t", "/clock", "", "t"},
        {"only the first ? starts the query", "GET", "/a?b?c", "t", "/a", "b?c", "t"},
        {"escapes decoded in the path", "GET", "/%63lock%2Fx?%63", "t", "/clock/x", "%63", "t"},
        {"asterisk", "OPTIONS", "*", "t", "", "", "t"},
        {"absolute-form: the host from the target", "GET", "http://example.com:81/clock?q", "t",
         "/clock", "q", "example.com:81"},
        {"absolute-form without a path", "GET", "http://example.com", "t", "", "", "example.com"},
        {"absolute-form with only a query", "GET", "http://example.com?q", "t", "", "q",
         "example.com"},
        {"another scheme", "GET", "ftp+x.1://h/clock", "t", "/clock", "", "h"},
        {"authority-form for CONNECT", "CONNECT", "example.com:443", "t", "", "",
         "example.com:443"},
        {"CONNECT with a path is looked up as a path", "CONNECT", "/clock", "t", "/clock", "", "t"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        http::RequestHead head;
        head.method = c.method;
        head.target = c.target;
        head.protocol = "HTTP/1.1";
        head.host = c.hostField;
        http::Request request;
        // Storage for the decoded path, owned by the caller. It is kept until the last check of
        // the round because the request may refer to it.
        std::string decoded;
        http::buildRequest(head, request, decoded);
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(request.protocol, "HTTP/1.1");
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.query, c.query);
        EXPECT_EQ(request.host, c.host);
    }
}

// With several fields of one name the first in order counts, whatever the case of either spelling.
// A missing field reads as "", the same as an empty one.
TEST(Request, FieldsAreFoundIgnoringCase) {
    const http::Field fields[] = {{"Host", "a"}, {"X-Thing", "1"}, {"x-thing", "2"}};
    http::Request request;
    request.fields = fields;
    EXPECT_EQ(request.field("x-THING"), "1") << "the first of several";
    EXPECT_EQ(request.field("host"), "a");
    EXPECT_EQ(request.field("missing"), "");
}
