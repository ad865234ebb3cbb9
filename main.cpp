#include "http/server.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

// Answers with the Unix time in whole microseconds divided by ten million: units of ten seconds
// since the epoch, six decimals.
void clock(http::ReplyWriter &w, const http::Request & /*r*/) {
    const timespec now = w.now();
    // tv_nsec is never negative, so this floors toward the past before 1970 as well.
    const std::int64_t micros = std::int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1'000;
    const double currentTime = static_cast<double>(micros) / 10'000'000.0;
    // "%07f": the shortest text, "0.000000", has eight characters, so the width never pads.
    std::array<char, http::maxFixed6Length> text;
    (void)w.write(http::formatFixed6(currentTime, text));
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
