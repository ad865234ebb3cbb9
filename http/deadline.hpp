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

using TimePoint = std::chrono::steady_clock::time_point;

// What is left of `deadline` at `now`, zero once it has passed. Rounded up to whole `Unit`s: a
// wait that ended before its deadline would only find nothing due and wait again.
template <class Unit> Unit timeLeft(TimePoint deadline, TimePoint now) {
    const auto left = std::chrono::ceil<Unit>(deadline - now);
    return std::max(left, Unit::zero());
}

// The timeout of poll and epoll_wait at `now`: the milliseconds left, or -1 for no deadline.
inline int timeoutMilliseconds(Deadline deadline, TimePoint now) {
    if (!deadline) {
        return -1;
    }
    const std::int64_t left = timeLeft<std::chrono::milliseconds>(*deadline, now).count();
    return static_cast<int>(std::min<std::int64_t>(left, std::numeric_limits<int>::max()));
}
// The same from the clock read now.
inline int timeoutMilliseconds(Deadline deadline) {
    return deadline ? timeoutMilliseconds(deadline, std::chrono::steady_clock::now()) : -1;
}

// The timeout of an io_uring wait at `now`: the time left until `deadline`.
inline __kernel_timespec kernelTimeout(TimePoint deadline, TimePoint now) {
    const std::int64_t ns = timeLeft<std::chrono::nanoseconds>(deadline, now).count();
    return {ns / 1000000000, ns % 1000000000};
}
inline __kernel_timespec kernelTimeout(TimePoint deadline) {
    return kernelTimeout(deadline, std::chrono::steady_clock::now());
}

} // namespace http
