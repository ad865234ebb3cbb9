#include "http/router.hpp"

#include "http/path.hpp"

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

} // namespace

void RouteTable::handle(std::string_view path, Handler handler) {
    for (auto &route : routes_) {
        if (route.first == path) {
            route.second = handler;
            return;
        }
    }
    routes_.emplace_back(std::string(path), handler);
}

Handler RouteTable::find(std::string_view path) const {
    for (const auto &route : routes_) {
        if (route.first == path) {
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
    std::string_view path = request.path;
    if (request.method != "CONNECT" && !isCleanPath(path)) {
        std::string canonical;
        cleanPath(path, canonical);
        if (canonical != path) {
            redirect(writer, request, canonical);
            return;
        }
    }
    if (const Handler handler = find(path)) {
        handler(writer, request);
    } else {
        notFound(writer);
    }
}

} // namespace http
