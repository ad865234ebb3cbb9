#include "http/router.hpp"

#include "http/path.hpp"

#include <cstdint>
#include <cstring>

namespace http {

namespace {

void notFound(ReplyWriter &writer) {
    writer.header().set("Content-Type", "text/plain; charset=utf-8");
    writer.header().set("X-Content-Type-Options", "nosniff");
    writer.setStatus(404);
    (void)writer.write("404 page not found\n");
}

void redirect(ReplyWriter &writer, const Request &request, std::string_view canonical) {
    std::string location;
    appendEscapedPath(canonical, location);
    if (!request.query.empty()) {
        location += '?';
        location += request.query;
    }
    writer.header().set("Location", location);
    const bool isGet = request.method == "GET";
    if (isGet || request.isHead()) {
        writer.header().set("Content-Type", "text/html; charset=utf-8");
    }
    writer.setStatus(301);
    if (isGet) {
        std::string body = "<a href=\"";
        appendEscapedHtml(location, body);
        body += "\">Moved Permanently</a>.\n\n";
        (void)writer.write(body);
    }
}

// Out of line, so that the common request's path through serve needs no frame for the
// canonical path's string (callgrind per pipelined request, bench/run --instructions). True
// when it answered.
[[gnu::noinline]] bool redirectToCanonical(ReplyWriter &writer, const Request &request) {
    std::string canonical;
    cleanPath(request.path, canonical);
    if (canonical == request.path) {
        return false;
    }
    redirect(writer, request, canonical);
    return true;
}

// Equal bytes of two strings of `size` bytes each. Routes are short: up to sixteen bytes are
// compared as two overlapping loads from each end, with no call (callgrind per pipelined
// request, bench/run --instructions).
bool sameBytes(const char *a, const char *b, std::size_t size) {
    const auto load8 = [](const char *at) {
        std::uint64_t word = 0;
        std::memcpy(&word, at, 8);
        return word;
    };
    const auto load4 = [](const char *at) {
        std::uint32_t word = 0;
        std::memcpy(&word, at, 4);
        return word;
    };
    if (size >= 8 && size <= 16) {
        return ((load8(a) ^ load8(b)) | (load8(a + size - 8) ^ load8(b + size - 8))) == 0;
    }
    if (size >= 4 && size < 8) {
        return ((load4(a) ^ load4(b)) | (load4(a + size - 4) ^ load4(b + size - 4))) == 0;
    }
    return std::memcmp(a, b, size) == 0;
}

} // namespace

void RouteTable::handle(std::string_view path, Handler handler) {
    for (auto &route : routes_) {
        if (route.first == path) {
            // Replacing in place keeps one entry per path, so find() can stop at its first match.
            route.second = handler;
            return;
        }
    }
    routes_.emplace_back(std::string(path), handler);
}

// Inline in serve: a call of its own costs about as much as comparing one route (callgrind per
// pipelined request, bench/run --instructions).
inline Handler RouteTable::find(std::string_view path) const {
    for (const auto &route : routes_) {
        if (route.first.size() == path.size() &&
            sameBytes(route.first.data(), path.data(), path.size())) {
            return route.second;
        }
    }
    return nullptr;
}

void RouteTable::serve(ReplyWriter &writer, const Request &request) const {
    if (request.target == "*") {
        if (request.minorVersion >= 1) {
            writer.header().set("Connection", "close");
        }
        writer.setStatus(400);
        return;
    }
    const std::string_view path = request.path;
    if (request.method != "CONNECT" && !isCleanPath(path) && redirectToCanonical(writer, request)) {
        return;
    }
    if (const Handler handler = find(path)) {
        handler(writer, request);
    } else {
        notFound(writer);
    }
}

} // namespace http
