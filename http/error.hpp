#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace http {

// A failure as a value: the message text, printed unchanged by whoever ends up reporting it, and
// the OS error number behind it (0 when there is none). An empty message means success.
struct Error {
    std::string message;
    int code = 0;
    // Trying again cannot mend it, whatever `code` says: whoever would retry by the number gives
    // up instead.
    bool isFinal = false;

    explicit operator bool() const {
        return !message.empty();
    }
};

// The system's reason for an error number, with its first letter in lower case so that it reads
// as the tail of a longer message ("address already in use").
inline std::string osReason(int code) {
    char buffer[128];
    std::string reason = ::strerror_r(code, buffer, sizeof buffer);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
        !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    }
    return reason;
}

// "context: reason" for a failed system call.
inline Error osError(std::string_view context, int code) {
    std::string message(context);
    message += ": ";
    message += osReason(code);
    return Error{std::move(message), code};
}

// The same failure, marked as one that must not be retried.
inline Error finalError(Error error) {
    error.isFinal = true;
    return error;
}

} // namespace http
