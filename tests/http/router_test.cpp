/*
 * Checks how RouteTable answers a request, by comparing whole replies as bytes. Requests are built
 * directly by request(), with the path already decoded, and go through serve(), which wraps the
 * table's answer in a writer's begin and finish. The expected bytes come from echoReply, notFound
 * and redirectReply, one for each kind of answer. Together the tests fix the order of decisions:
 * the "*" target first, then a redirect for an unclean path unless the method is CONNECT, and only
 * then the exact lookup.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view date = "Sun, 06 Nov 1994 08:49:37 GMT";
const std::string dateLine = "Date: " + std::string(date) + "\r\n";

// Answers with the path and query it was given, so a reply shows which request reached it.
void echo(http::ReplyWriter &w, const http::Request &r) {
    (void)w.write("echo " + std::string(r.path) + " ?" + std::string(r.query));
}

// Bound first to "/clock" and then replaced, so its text in a reply would mean that the older
// binding had survived.
void other(http::ReplyWriter &w, const http::Request & /*r*/) {
    (void)w.write("other");
}

// "/a/b/" is bound only with its slash and "/c d" only in decoded form, which lets the lookup
// cases try the other spellings and expect a 404.
http::RouteTable routes() {
    http::RouteTable table;
    table.handle("/clock", other);
    table.handle("/clock", echo); // a later binding wins
    table.handle("/a/b/", echo);
    table.handle("/c d", echo);
    return table;
}

struct Served {
    std::string bytes;
    bool closeAfter = false;
};

// The table is built on the first call and shared by later ones, while each request gets a new
// writer, so no reply depends on an earlier one. keepAlive is passed separately because it is an
// option of the writer, not something this helper reads from the request.
Served serve(const http::Request &request, bool keepAlive = true) {
    static const http::RouteTable table = routes();
    const auto writer = std::make_unique<http::ReplyWriter>();
    http::Buffer out;
    writer->begin(
        out, date,
        {.isHead = request.isHead(), .minorVersion = request.minorVersion, .keepAlive = keepAlive});
    table.serve(*writer, request);
    writer->finish();
    return {std::string(out.view()), writer->closeAfter()};
}

// Sets the fields as given, with no parsing, so a test can use paths such as "" or "clock". A test
// in which the target matters overwrites it afterwards.
http::Request request(std::string_view method, std::string_view path, std::string_view query = "",
                      int minorVersion = 1) {
    http::Request r;
    r.method = method;
    r.target = path; // only "*" is told apart by its target
    r.path = path;
    r.query = query;
    r.minorVersion = minorVersion;
    r.protocol = minorVersion == 0 ? "HTTP/1.0" : "HTTP/1.1";
    r.host = "a";
    return r;
}

// Here Content-Type follows Date because the writer sniffed it; in notFound it comes before Date,
// as a field set on the reply.
std::string echoReply(std::string_view body) {
    return "HTTP/1.1 200 OK\r\n" + dateLine +
           "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The length 19 is the 18 characters of the text plus its newline.
const std::string notFound = "HTTP/1.1 404 Not Found\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\n"
                             "X-Content-Type-Options: nosniff\r\n" +
                             dateLine + "Content-Length: 19\r\n\r\n404 page not found\n";

// The path is empty here, which for a GET leads to a redirect to "/"; the 400 shows that "*" is
// recognised before the path is looked at. Only the HTTP/1.1 reply closes the connection; the
// HTTP/1.0 one still honours keep-alive.
TEST(RouteTable, AsteriskIsABadRequest) {
    http::Request r = request("OPTIONS", "");
    r.target = "*";
    Served got = serve(r);
    EXPECT_EQ(got.bytes, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n" + dateLine +
                             "Content-Length: 0\r\n\r\n");
    EXPECT_TRUE(got.closeAfter);

    r.minorVersion = 0;
    r.protocol = "HTTP/1.0";
    got = serve(r, true);
    EXPECT_EQ(got.bytes, "HTTP/1.1 400 Bad Request\r\n" + dateLine +
                             "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_FALSE(got.closeAfter);
}

// All these paths are already clean, so a miss is a 404 and not a redirect. In particular,
// "/clock/" and "/a/b" are not redirected to the bound path that differs from them by a slash.
TEST(RouteTable, LookupIsExactOnThePathAlone) {
    struct Case {
        const char *name;
        std::string_view method, path, query;
        std::string want;
    };
    const Case cases[] = {
        {"bound path", "GET", "/clock", "", echoReply("echo /clock ?")},
        {"any method", "DELETE", "/clock", "", echoReply("echo /clock ?")},
        {"query plays no part", "GET", "/clock", "x=1", echoReply("echo /clock ?x=1")},
        {"query looking like a path", "GET", "/clock", "/../x", echoReply("echo /clock ?/../x")},
        {"path bound with a trailing slash", "GET", "/a/b/", "", echoReply("echo /a/b/ ?")},
        {"decoded path with a space", "GET", "/c d", "", echoReply("echo /c d ?")},
        {"trailing slash stays", "GET", "/clock/", "", notFound},
        {"case matters", "GET", "/Clock", "", notFound},
        {"prefix is not a match", "GET", "/cloc", "", notFound},
        {"longer is not a match", "GET", "/clockx", "", notFound},
        {"root", "GET", "/", "", notFound},
        {"query naming a route", "GET", "/x", "/clock", notFound},
        {"path bound with a trailing slash, without it", "GET", "/a/b", "", notFound},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Served got = serve(request(c.method, c.path, c.query));
        EXPECT_EQ(got.bytes, c.want);
        EXPECT_FALSE(got.closeAfter);
    }
}

// Routes are compared in words from both ends: a path of every length up to past two words
// finds its own route, and a path that differs from it in any one byte finds none.
TEST(RouteTable, LookupComparesEveryByte) {
    std::vector<std::string> paths;
    for (std::size_t size = 1; size <= 24; ++size) {
        std::string path = "/";
        for (std::size_t i = 1; i < size; ++i) {
            // The letters depend on the length as well as the position: size 3 gives "/ef" and
            // size 4 gives "/fgh". No path except "/" is therefore a prefix of another, and a
            // match on the wrong length shows in the echoed path.
            path += static_cast<char>('a' + (size + i) % 26);
        }
        paths.push_back(path);
    }
    http::RouteTable table;
    for (const std::string &path : paths) {
        table.handle(path, echo);
    }
    const auto answer = [&](std::string_view path) {
        const auto writer = std::make_unique<http::ReplyWriter>();
        http::Buffer out;
        // The default options have to frame like a kept-alive HTTP/1.1 GET, since echoReply and
        // notFound expect that form.
        writer->begin(out, date, {});
        table.serve(*writer, request("GET", path));
        writer->finish();
        return std::string(out.view());
    };
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(answer(path), echoReply("echo " + path + " ?"));
        // Starts after the slash: without a leading slash the path would be unclean and get a
        // redirect instead of the 404.
        for (std::size_t i = 1; i < path.size(); ++i) {
            std::string changed = path;
            // The paths contain only lower-case letters after the slash, so 'Z' is a real change
            // at any position and never yields another bound path.
            changed[i] = 'Z';
            EXPECT_EQ(answer(changed), notFound) << changed;
        }
    }
}

// The lengths are those a GET would report: 13 is the size of "echo /clock ?", which is counted
// but not sent.
TEST(RouteTable, HeadGetsHeadersWithoutBody) {
    Served got = serve(request("HEAD", "/nope"));
    EXPECT_EQ(got.bytes, "HTTP/1.1 404 Not Found\r\n"
                         "Content-Type: text/plain; charset=utf-8\r\n"
                         "X-Content-Type-Options: nosniff\r\n" +
                             dateLine + "Content-Length: 19\r\n\r\n");
    got = serve(request("HEAD", "/clock"));
    EXPECT_EQ(got.bytes,
              "HTTP/1.1 200 OK\r\n" + dateLine +
                  "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 13\r\n\r\n");
}

// CONNECT names an authority, not a path: its path is looked up as it is, never cleaned.
TEST(RouteTable, ConnectLooksUpThePathUnchanged) {
    // With GET, both "" and "//clock" are redirected; here the same paths go straight to the
    // lookup and miss.
    struct Case {
        const char *name;
        std::string_view path;
        std::string want;
    };
    const Case cases[] = {
        {"authority-form target has an empty path", "", notFound},
        {"unclean path is not redirected", "//clock", notFound},
        {"bound path", "/clock", echoReply("echo /clock ?")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        http::Request r = request("CONNECT", c.path);
        r.target = "a:443";
        EXPECT_EQ(serve(r).bytes, c.want);
    }
}

// The location appears twice in different escapings: as it is in the header, and HTML-escaped
// inside the link. For "/clock" the body is 41 bytes long, including the two newlines at its end.
std::string redirectReply(std::string_view location, std::string_view htmlLocation) {
    const std::string body =
        "<a href=\"" + std::string(htmlLocation) + "\">Moved Permanently</a>.\n\n";
    return "HTTP/1.1 301 Moved Permanently\r\nLocation: " + std::string(location) +
           "\r\nContent-Type: text/html; charset=utf-8\r\n" + dateLine +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The path is cleaned first and then percent-escaped: "/a b/../c d" becomes "/c d" and then
// "/c%20d". A decoded "?" must turn into "%3F", or the client would take the rest for a query,
// while the query itself is passed on unchanged. The redirect does not depend on a route: "/a&b'"
// is bound to nothing and is redirected to all the same.
TEST(RouteTable, UncleanPathsRedirectToTheCanonicalOne) {
    struct Case {
        const char *name;
        std::string_view path, query; // the path as decoded
        std::string_view location, htmlLocation;
    };
    constexpr Case cases[] = {
        {"double slash", "//clock", "", "/clock", "/clock"},
        {"dot dot with a query", "/a/../clock", "x=1", "/clock?x=1", "/clock?x=1"},
        {"final dot", "/clock/.", "", "/clock", "/clock"},
        {"trailing slash kept", "//clock/", "", "/clock/", "/clock/"},
        {"no leading slash", "clock", "", "/clock", "/clock"},
        {"empty path", "", "", "/", "/"},
        {"dot dot at the root", "/..", "", "/", "/"},
        {"empty query dropped", "//clock", "", "/clock", "/clock"},
        {"query kept raw", "//clock", "a=%20&b", "/clock?a=%20&b", "/clock?a=%20&amp;b"},
        {"canonical path escaped", "/a b/../c d", "", "/c%20d", "/c%20d"},
        {"percent and question mark escaped", "//100%?", "q", "/100%25%3F?q", "/100%25%3F?q"},
        {"non-ascii escaped", "//\xc3\xa9", "", "/%C3%A9", "/%C3%A9"},
        {"markup escaped in the body", "//a&b'", "x=\"<y>\"", "/a&b'?x=\"<y>\"",
         "/a&amp;b&#39;?x=&#34;&lt;y&gt;&#34;"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Served got = serve(request("GET", c.path, c.query));
        EXPECT_EQ(got.bytes, redirectReply(c.location, c.htmlLocation));
        EXPECT_FALSE(got.closeAfter);
    }
}

// A HEAD reply keeps the type a GET would get but has no Content-Length, as nothing was written to
// count. For other methods the empty body is stated with a length of 0.
TEST(RouteTable, RedirectBodyOnlyForGet) {
    struct Case {
        const char *name;
        std::string_view method;
        std::string want;
    };
    const Case cases[] = {
        {"head: type but no body", "HEAD",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /clock\r\n"
         "Content-Type: text/html; charset=utf-8\r\n" +
             dateLine + "\r\n"},
        {"post: neither type nor body", "POST",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /clock\r\n" + dateLine +
             "Content-Length: 0\r\n\r\n"},
        {"put: neither type nor body", "PUT",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /clock\r\n" + dateLine +
             "Content-Length: 0\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serve(request(c.method, "//clock")).bytes, c.want);
    }
}

} // namespace
