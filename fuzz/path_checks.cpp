/*
 * Takes the payload as a request target and checks how its path is decoded, cleaned, escaped and
 * served. checkPath cuts off the query, decodes the path and derives the canonical form;
 * checkCanonical and checkEscaping test these strings on their own. checkServe then sends the
 * request through a table with one route and compares the reply with a status worked out here,
 * leaving redirects to checkRedirect. A fixed clock and a constant table make the same input give
 * the same result. Each check returns a description of the first problem, or an empty string.
 */
#include "fuzz/checks.hpp"
#include "fuzz/replies.hpp"

#include "http/date.hpp"
#include "http/path.hpp"
#include "http/router.hpp"

#include <algorithm>
#include <array>

namespace fuzz {

namespace {

// Feeds both the writer's clock and the date text that readReply is given, so the two cannot drift
// apart during a run.
constexpr std::int64_t fixedSeconds = 1700000000;

timespec fixedClock() {
    return {fixedSeconds, 0};
}

void tick(http::ReplyWriter &writer, const http::Request & /*request*/) {
    (void)writer.write("tick");
}

const http::RouteTable &routes() {
    // Built on the first call and shared by later ones. It is const, so one input cannot change
    // the routes that the next one sees.
    static const http::RouteTable table = [] {
        http::RouteTable t;
        t.handle("/clock", tick);
        return t;
    }();
    return table;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
        // Setting bit 0x20 turns an upper-case ASCII letter into its lower-case form: 'F' (0x46)
        // becomes 'f' (0x66), and 5 + 10 gives 15.
        return (c | 0x20) - 'a' + 10;
    }
    return -1;
}

// Whether every '%' of `text` starts a two-digit hex escape.
bool escapesWellFormed(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Fewer than three bytes left means the escape is cut short, as in "a%4". The size
            // test comes first so that the two index reads stay inside the text.
            if (text.size() - i < 3 || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
                return false;
            }
            // Together with the loop's own step this passes the whole escape, so "%2541" is one
            // escape followed by the plain characters "41".
            i += 2;
        }
    }
    return true;
}

// RFC 3986 pchar without its escapes, plus "/".
bool isPathByte(char c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return alnum || std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

bool isTargetByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f && c != '#';
}

// `path` is the text before cleaning and `clean` the result. Beyond the shape of the result, this
// checks that cleaning is stable and that isCleanPath gives the same verdict as comparing the two
// strings.
std::string checkCanonical(std::string_view path, const std::string &clean) {
    if (!clean.starts_with('/')) {
        return "canonical path does not start with /";
    }
    if (clean.find("//") != std::string::npos) {
        return "canonical path holds //";
    }
    // Every segment between slashes is a real name; only the last may be empty.
    std::size_t start = 1;
    // Equality is allowed so that the empty segment after a final slash is visited: for "/a/"
    // start is 1, then 3, which is the size, then 4, which ends the loop.
    while (start <= clean.size()) {
        std::size_t end = clean.find('/', start);
        end = end == std::string::npos ? clean.size() : end;
        const std::string_view segment = std::string_view(clean).substr(start, end - start);
        if (segment == "." || segment == "..") {
            return "canonical path keeps a dot segment";
        }
        start = end + 1;
    }
    std::string again;
    http::cleanPath(clean, again);
    if (again != clean) {
        return "cleaning twice changes the path to " + escapeBytes(again);
    }
    if (!http::isCleanPath(clean)) {
        return "isCleanPath rejects the canonical path";
    }
    if (http::isCleanPath(path) != (clean == path)) {
        return http::isCleanPath(path) ? "isCleanPath accepts a path cleaning changes"
                                       : "isCleanPath rejects a path cleaning keeps";
    }
    // The root is left out because it is itself a slash: an empty path becomes "/" and could not
    // keep its missing trailing slash.
    if (clean.size() > 1 && clean.ends_with('/') != path.ends_with('/')) {
        return "the trailing slash was not kept as it was";
    }
    // The leading slash is the one byte that cleaning may add, as when "a" becomes "/a".
    if (clean.size() > path.size() + 1) {
        return "cleaning made the path longer than a leading slash can";
    }
    std::string rooted;
    // A missing leading slash must make no difference: "a/b" and "/a/b" have to share one
    // canonical path.
    http::cleanPath("/" + std::string(path), rooted);
    if (rooted != clean) {
        return "a leading slash changes the canonical path to " + escapeBytes(rooted);
    }
    return {};
}

std::string checkEscaping(std::string_view path) {
    // Text already in the string shows whether the function really appends. The substr(6) below
    // skips exactly these six characters.
    std::string escaped = "prefix";
    http::appendEscapedPath(path, escaped);
    if (!escaped.starts_with("prefix")) {
        return "appendEscapedPath replaced what was there";
    }
    const std::string_view added = std::string_view(escaped).substr(6);
    for (std::size_t i = 0; i < added.size(); ++i) {
        if (added[i] == '%') {
            if (added.size() - i < 3 || hexValue(added[i + 1]) < 0 || hexValue(added[i + 2]) < 0) {
                return "escaped path holds a broken escape";
            }
            i += 2;
        } else if (!isPathByte(added[i])) {
            return "escaped path keeps a byte that needs escaping";
        }
    }
    std::string back;
    // The round trip must give back the path byte for byte, including bytes outside ASCII and a
    // literal '%'.
    if (!http::percentDecode(added, back) || back != path) {
        return "decoding the escaped path does not give it back";
    }
    return {};
}

// Undoes appendEscapedHtml's five references; false on any other '&' or a raw special byte.
bool unescapeHtml(std::string_view text, std::string &out) {
    static constexpr std::array<std::pair<std::string_view, char>, 5> references = {{
        {"&amp;", '&'},
        {"&lt;", '<'},
        {"&gt;", '>'},
        {"&#34;", '"'},
        {"&#39;", '\''},
    }};
    out.clear();
    // The loop has no step of its own: a plain byte moves i by one and a reference by its full
    // length. "&amp;lt;" therefore gives "&lt;", since the '&' that was just produced is not read
    // again.
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '<' || c == '>' || c == '"' || c == '\'') {
            return false;
        }
        if (c != '&') {
            out += c;
            ++i;
            continue;
        }
        const auto match = std::find_if(references.begin(), references.end(), [&](const auto &r) {
            return text.substr(i).starts_with(r.first);
        });
        if (match == references.end()) {
            return false;
        }
        out += match->second;
        i += match->first.size();
    }
    return true;
}

std::string checkRedirect(const Reply &reply, std::string_view method, std::string_view query,
                          const std::string &clean) {
    const std::string_view location = reply.field("Location");
    // The first '?' is taken as the start of the query. A '?' that belongs to the path must arrive
    // escaped, or the cut would shorten the path and the comparison with `clean` would fail.
    const std::size_t question = location.find('?');
    const std::string_view locationPath = location.substr(0, question);
    std::string decoded;
    if (!http::percentDecode(locationPath, decoded)) {
        return "Location path does not decode: " + escapeBytes(location);
    }
    std::string cleaned;
    http::cleanPath(decoded, cleaned);
    // A Location that still needed cleaning would send a client that follows it into another
    // redirect.
    if (cleaned != decoded) {
        return "Location does not clean to itself: " + escapeBytes(location);
    }
    if (decoded != clean) {
        return "Location names another path than the canonical one: " + escapeBytes(location);
    }
    const std::string_view locationQuery =
        question == std::string_view::npos ? std::string_view{} : location.substr(question + 1);
    // The second half refuses a bare '?' at the end when there is no query to carry, which
    // comparing two empty strings would miss.
    if (locationQuery != query || (question != std::string_view::npos && query.empty())) {
        return "Location does not keep the query: " + escapeBytes(location);
    }
    if (method == "GET") {
        constexpr std::string_view open = "<a href=\"";
        constexpr std::string_view close = "\">Moved Permanently</a>.\n\n";
        std::string href;
        // The link text is HTML-escaped, so a query with '&' shows up as "&amp;" and has to be
        // undone before it can equal the Location.
        if (!reply.body.starts_with(open) || !reply.body.ends_with(close) ||
            !unescapeHtml(std::string_view(reply.body)
                              .substr(open.size(), reply.body.size() - open.size() - close.size()),
                          href) ||
            href != location) {
            return "redirect body does not link the Location: " + escapeBytes(reply.body);
        }
    } else if (!reply.body.empty()) {
        return "a redirect to " + std::string(method) + " carries a body";
    }
    return {};
}

std::string checkServe(std::string_view target, std::string_view method, std::string_view path,
                       std::string_view query, const std::string &clean) {
    http::Request request;
    request.method = method;
    request.target = target;
    request.path = path;
    request.query = query;
    request.protocol = "HTTP/1.1";
    const bool isHead = request.isHead();

    http::ReplyWriter writer(fixedClock);
    http::Buffer out;
    const auto date = http::formatHttpDate(fixedSeconds);
    const std::string_view dateText(date.data(), date.size());
    // The reply is built in a fixed order: begin, then the handler through serve, then finish.
    // `out` is read only after that.
    writer.begin(out, dateText, {isHead, 1, true});
    routes().serve(writer, request);
    writer.finish();

    Reply reply;
    if (std::string problem = readReply(out.view(), {isHead, 1}, dateText, reply);
        !problem.empty()) {
        return "reply: " + problem;
    }
    // The output must hold exactly one reply, with nothing behind the bytes that readReply
    // accounted for.
    if (reply.size != out.size()) {
        return "bytes after the reply";
    }
    // The order of these tests matters. "*" has no leading slash, so its canonical form differs
    // and it would look like a redirect if it were not tested first. CONNECT is not redirected, so
    // its path is matched as given: "/a/../clock" is 301 for GET but 404 for CONNECT.
    int want = 404;
    if (target == "*") {
        want = 400;
    } else if (method != "CONNECT" && clean != path) {
        want = 301;
    } else if (path == "/clock") {
        want = 200;
    }
    if (reply.status != want) {
        return "status " + std::to_string(reply.status) + " where " + std::to_string(want) +
               " is due";
    }
    // HEAD gets no body whatever the status, so it is tested first. The last case covers 400,
    // whose body is empty, and 301, which is not compared here.
    const std::string_view body = isHead        ? ""
                                  : want == 200 ? "tick"
                                  : want == 404 ? "404 page not found\n"
                                                : "";
    if (want != 301 && reply.body != body) {
        return "unexpected body: " + escapeBytes(reply.body);
    }
    if (want == 301) {
        return checkRedirect(reply, method, query, clean);
    }
    if (reply.count("Location") != 0) {
        return "a Location on a reply that is no redirect";
    }
    return {};
}

} // namespace

std::string checkPath(std::span<const std::uint8_t> input) {
    const FuzzInput in = splitInput(input);
    constexpr std::string_view methods[] = {"GET", "HEAD", "POST", "CONNECT"};
    // The first control byte picks the method, so 6 gives 6 % 4 = 2, which is POST. Without
    // control bytes it is GET.
    const std::string_view method = methods[in.control.empty() ? 0 : in.control[0] % 4];

    const std::string_view target = in.payload;
    const std::size_t question = target.find('?');
    const std::string_view rawPath = target.substr(0, question);
    std::string_view query;
    if (question != std::string_view::npos) {
        query = target.substr(question + 1);
        // A real query comes from a request target, so it holds only what a target may.
        if (!std::all_of(query.begin(), query.end(), isTargetByte)) {
            // Dropping just the query keeps the input useful for the path checks.
            query = {};
        }
    }

    std::string decoded;
    const bool decodes = http::percentDecode(rawPath, decoded);
    if (decodes != escapesWellFormed(rawPath)) {
        return decodes ? "percentDecode accepts a broken escape"
                       : "percentDecode rejects a good escape";
    }
    // An escape shrinks from three bytes to one, so two bytes are added back for each '%': "%2Fa"
    // has four bytes and decodes to two, and 2 + 2 * 1 = 4.
    if (decodes && decoded.size() + 2 * static_cast<std::size_t>(
                                            std::count(rawPath.begin(), rawPath.end(), '%')) !=
                       rawPath.size()) {
        return "percentDecode output has the wrong length";
    }
    // A decoded path can hold any byte, so an undecodable payload serves as a path as it is.
    const std::string_view path = decodes ? std::string_view(decoded) : rawPath;

    std::string clean;
    http::cleanPath(path, clean);
    if (std::string problem = checkCanonical(path, clean); !problem.empty()) {
        return problem;
    }
    if (std::string problem = checkEscaping(path); !problem.empty()) {
        return problem;
    }
    std::string escapedClean;
    http::appendEscapedPath(clean, escapedClean);
    // Location carries the path in escaped form, so that text has to count as canonical without
    // being decoded first.
    if (!http::isCleanPath(escapedClean)) {
        return "escaping made the canonical path unclean";
    }
    return checkServe(target, method, path, query, clean);
}

} // namespace fuzz
