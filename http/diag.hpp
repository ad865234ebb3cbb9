#pragma once

#include <string_view>

namespace http {

// Formats like printf and writes the result to standard output in one piece, unbuffered, so a
// line shows at once also through a pipe. Write failures are ignored: there is no one to tell.
void print(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Loads the local time zone (TZ, or else /etc/localtime) while descriptors are still free: the C
// library reads the zone file once, at its first use, and keeps UTC for good when that read
// fails, as it would when accepting fails because descriptors ran out. Call once before serving.
void loadLocalTime();

// The diagnostic line on standard error: the local date and time as "2006/01/02 15:04:05 ",
// then `text`, then a newline, in one write.
void logDiagnostic(std::string_view text);

// Writes all of `bytes` to `fd`, retrying short writes and interruptions.
void writeAll(int fd, std::string_view bytes);

} // namespace http
