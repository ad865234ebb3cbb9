#include "http/request.hpp"

#include "http/ascii.hpp"

namespace http {

std::string_view Request::field(std::string_view name) const {
    for (const Field &f : fields) {
        if (equalsIgnoringCase(f.name, name)) {
            return f.value;
        }
    }
    return {};
}

} // namespace http
