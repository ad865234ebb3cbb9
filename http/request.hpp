#pragma once

#include "http/parser.hpp"

#include <span>
#include <string>
#include <string_view>

namespace http {

// Whether a request's method is HEAD, whose reply has no body (RFC 9110, section 9.3.2).
inline bool isHeadMethod(std::string_view method) {
    return method == "HEAD";
}

// What a handler sees of a request. Every view points into the connection's input or the
// worker's scratch space and is valid only while the handler runs.
struct Request {
    std::string_view method;
    std::string_view target;   // as sent
    std::string_view path;     // percent-decoded path of the target; its query plays no part
    std::string_view query;    // raw, without the "?"
    std::string_view protocol; // "HTTP/1.1"
    std::string_view host;     // from an absolute-form target, else the Host field
    int minorVersion = 1;
    std::span<const Field> fields;

    // The value of the first field called `name` (compared ignoring case), or empty.
    std::string_view field(std::string_view name) const;
    bool isHead() const {
        return isHeadMethod(method);
    }
};

// Fills `request` from a head that parseHead accepted, splitting its target by its form (RFC
// 9112, section 3.2), which the parser has checked: origin-form, absolute-form (the host then
// comes from the target), authority-form for CONNECT, or "*". A path with percent-escapes is
// decoded into `decodedPath`, which the request then points into.
void buildRequest(const RequestHead &head, Request &request, std::string &decodedPath);

} // namespace http
