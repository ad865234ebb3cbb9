#include "http/request.hpp"

#include "http/ascii.hpp"
#include "http/path.hpp"

#include <algorithm>

namespace http {

namespace {

bool isSchemeByte(char c, bool first) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

} // namespace

std::string_view Request::field(std::string_view name) const {
    for (const Field &f : fields) {
        if (equalsIgnoringCase(f.name, name)) {
            return f.value;
        }
    }
    return {};
}

bool buildRequest(const RequestHead &head, Request &request, std::string &decodedPath) {
    request.method = head.method;
    request.target = head.target;
    request.protocol = head.protocol;
    request.minorVersion = head.minorVersion;
    request.fields = head.fields;
    request.host = head.host;
    std::string_view target = head.target;
    if (target == "*") {
        return true;
    }
    if (target.front() != '/') {
        if (head.method == "CONNECT") {
            request.host = target;
            return true;
        }
        // scheme "://" authority, then the path and query (RFC 3986, section 3).
        const std::size_t schemeEnd = target.find("://");
        if (schemeEnd == 0 || schemeEnd == std::string_view::npos) {
            return false;
        }
        for (std::size_t i = 0; i < schemeEnd; ++i) {
            if (!isSchemeByte(target[i], i == 0)) {
                return false;
            }
        }
        target.remove_prefix(schemeEnd + 3);
        const std::size_t authorityEnd = std::min(target.find('/'), target.find('?'));
        request.host = target.substr(0, std::min(authorityEnd, target.size()));
        target.remove_prefix(request.host.size());
    }
    const std::size_t question = target.find('?');
    const std::string_view rawPath = target.substr(0, question);
    if (question != std::string_view::npos) {
        request.query = target.substr(question + 1);
    }
    if (rawPath.find('%') == std::string_view::npos) {
        request.path = rawPath;
        return true;
    }
    if (!percentDecode(rawPath, decodedPath)) {
        return false;
    }
    request.path = decodedPath;
    return true;
}

} // namespace http
