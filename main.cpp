#include "http/server.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Answers with the Unix time in whole microseconds divided by ten million: units of ten seconds
// since the epoch, six decimals.
void clock(http::ResponseWriter &w, const http::Request & /*r*/) {
    const timespec now = w.now();
    // tv_nsec is never negative, so this floors toward the past before 1970 as well.
    const std::int64_t micros = std::int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1'000;
    const double currentTime = static_cast<double>(micros) / 10'000'000.0;
    // The text of "%07f": fixed notation, six decimals rounded from the exact binary value with
    // halfway cases to even, "." as the point, at least seven characters with zeros after the
    // sign. to_chars gives exactly printf's digits, at a fraction of printf's cost.
    char text[512];
    char *end =
        std::to_chars(text, text + sizeof text, currentTime, std::chars_format::fixed, 6).ptr;
    const std::size_t sign = text[0] == '-' ? 1 : 0;
    if (const auto length = static_cast<std::size_t>(end - text); length < 7) {
        std::memmove(text + sign + (7 - length), text + sign, length - sign);
        std::memset(text + sign, '0', 7 - length);
        end = text + 7;
    }
    (void)w.write(std::string_view(text, static_cast<std::size_t>(end - text)));
}

int main() {
    const char *value = std::getenv("BACKEND_PORT");
    const bool ok = value != nullptr;

    http::RouteTable mux;
    mux.handle("/clock", clock);

    const std::string port = ok ? value : "5050";
    http::print("Starting backend server in port %s\n", port.c_str());

    http::Server server(":" + port, mux);
    const http::Error err = server.serve();
    http::print("Failed to start server: %s\n", err.message.c_str());
    return 0;
}
