#pragma once

// A moment a wait ends by, and the timeout each kind of wait takes for it: milliseconds for poll
// and epoll_wait, a kernel timespec for io_uring.

#include <linux/time_types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace http {

// Wait until this moment at the latest; none: no limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// What is left of `deadline` from now, zero once it has passed. Rounded up to whole `Unit`s: a
// wait that ended before its deadline would only find nothing due and wait again.
template <class Unit> Unit timeLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<Unit>(deadline - std::chrono::steady_clock::now());
    return std::max(left, Unit::zero());
}

// The timeout of poll and epoll_wait: the milliseconds left, or -1 for no deadline.
inline int timeoutMilliseconds(Deadline deadline) {
    if (!deadline) {
        return -1;
    }
    const std::int64_t left = timeLeft<std::chrono::milliseconds>(*deadline).count();
    return static_cast<int>(std::min<std::int64_t>(left, std::numeric_limits<int>::max()));
}

// The timeout of an io_uring wait: the time left until `deadline`.
inline __kernel_timespec kernelTimeout(std::chrono::steady_clock::time_point deadline) {
    const std::int64_t ns = timeLeft<std::chrono::nanoseconds>(deadline).count();
    return {ns / 1000000000, ns % 1000000000};
}

} // namespace http
