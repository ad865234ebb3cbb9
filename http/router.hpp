#pragma once

#include "http/reply.hpp"
#include "http/request.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// A handler answers one request through the writer; it must not block.
using Handler = void (*)(ReplyWriter &writer, const Request &request);

// The route table: exact, case-sensitive paths bound to handlers. Built before serving starts
// and only read afterwards, so workers share it without locks.
class RouteTable {
  public:
    // Binds `path` to `handler` for every method. A later binding of the same path wins.
    void handle(std::string_view path, Handler handler);

    // Answers `request`: the target "*" gets 400; a path not in canonical form gets a 301 to the
    // canonical one (CONNECT is looked up as it is); a path without a handler gets 404.
    void serve(ReplyWriter &writer, const Request &request) const;

  private:
    Handler find(std::string_view path) const;

    std::vector<std::pair<std::string, Handler>> routes_;
};

} // namespace http
