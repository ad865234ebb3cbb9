/*
 * Splits an accepted request head into the views a handler reads, such as host, path and query.
 * They are slices of the text the head refers to, except that a path with escapes is decoded into
 * the caller's string.
 */
#include "http/request.hpp"

#include "http/ascii.hpp"
#include "http/path.hpp"

#include <cassert>

namespace http {

std::string_view Request::field(std::string_view name) const {
    for (const Field &f : fields) {
        if (equalsIgnoringCase(f.name, name)) {
            return f.value;
        }
    }
    return {};
}

void buildRequest(const RequestHead &head, Request &request, std::string &decodedPath) {
    request.method = head.method;
    request.target = head.target;
    request.protocol = head.protocol;
    request.minorVersion = head.minorVersion;
    request.fields = head.fields;
    request.host = head.host;
    std::string_view target = head.target;
    if (target == "*") {
        return;
    }
    if (target.front() != '/') {
        if (head.method == "CONNECT") {
            request.host = target;
            return;
        }
        // scheme "://" authority, then the path and query (RFC 3986, section 3).
        target.remove_prefix(target.find("://") + 3);
        request.host = target.substr(0, target.find_first_of("/?"));
        target.remove_prefix(request.host.size());
    }
    // Splitting before decoding keeps an escaped "%3F" inside the path instead of letting it start
    // a query.
    const std::size_t question = target.find('?');
    const std::string_view rawPath = target.substr(0, question);
    if (question != std::string_view::npos) {
        request.query = target.substr(question + 1);
    }
    if (rawPath.find('%') == std::string_view::npos) {
        request.path = rawPath;
        return;
    }
    [[maybe_unused]] const bool decoded = percentDecode(rawPath, decodedPath);
    assert(decoded && "the parser lets only whole escapes through");
    request.path = decodedPath;
}

} // namespace http
