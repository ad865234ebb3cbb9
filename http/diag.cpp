/*
 * Builds each message completely in memory, then hands it to one shared write loop on the raw
 * descriptor, bypassing stdio's buffers. Plain messages go to standard output, diagnostics to
 * standard error behind a local timestamp. No function here returns a status, so a failed write
 * goes unreported.
 */
#include "http/diag.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

namespace http {

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Any other error drops the rest, EAGAIN on a full non-blocking descriptor included.
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void print(const char *format, ...) {
    char small[256];
    std::va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) {
        return;
    }
    // The length leaves out the terminator, so 255 characters still fit here and 256 do not.
    if (static_cast<std::size_t>(length) < sizeof small) {
        writeAll(STDOUT_FILENO, {small, static_cast<std::size_t>(length)});
        return;
    }
    // A long port text: format again into a buffer of the right size, still one write.
    std::string large(static_cast<std::size_t>(length) + 1, '\0');
    // The first pass used up the argument list, so it has to be started anew.
    va_start(args, format);
    std::vsnprintf(large.data(), large.size(), format, args);
    va_end(args);
    large.pop_back();
    writeAll(STDOUT_FILENO, large);
}

void loadLocalTime() {
    ::tzset();
}

void logDiagnostic(std::string_view text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char prefix[32];
    const std::size_t length = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(prefix, length);
    line += text;
    line += '\n';
    writeAll(STDERR_FILENO, line);
}

} // namespace http
