// The timeouts of the waits: never ending a wait before its deadline, never negative once it has
// passed, none without a deadline.

#include "http/deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Deadline, MillisecondTimeouts) {
    EXPECT_EQ(http::timeoutMilliseconds(std::nullopt), -1) << "no deadline: wait for ever";
    EXPECT_EQ(http::timeoutMilliseconds(Clock::now() - 1s), 0) << "passed: do not block";
    EXPECT_EQ(http::timeoutMilliseconds(Clock::now() + std::chrono::hours(24 * 365 * 100)),
              std::numeric_limits<int>::max())
        << "beyond what an int holds: the longest wait, not a wrapped one";
    // A fraction of a millisecond left is a whole one: a wait that ended early would only wake
    // to find nothing due.
    for (const std::chrono::nanoseconds left : {1000ns, 400000ns, 1500000ns, 20000001ns}) {
        const Clock::time_point deadline = Clock::now() + left;
        const int timeout = http::timeoutMilliseconds(deadline);
        EXPECT_GE(Clock::now() + std::chrono::milliseconds(timeout), deadline) << left.count();
        EXPECT_LE(std::chrono::milliseconds(timeout),
                  std::chrono::ceil<std::chrono::milliseconds>(left))
            << left.count();
    }
}

TEST(Deadline, KernelTimeouts) {
    const __kernel_timespec passed = http::kernelTimeout(Clock::now() - 1s);
    EXPECT_EQ(passed.tv_sec, 0);
    EXPECT_EQ(passed.tv_nsec, 0);
    for (const std::chrono::nanoseconds left : {1ns, 999999999ns, 1000000000ns, 2500000000ns}) {
        const Clock::time_point deadline = Clock::now() + left;
        const __kernel_timespec wait = http::kernelTimeout(deadline);
        ASSERT_GE(wait.tv_nsec, 0);
        ASSERT_LT(wait.tv_nsec, 1000000000) << "a valid timespec";
        const auto total =
            std::chrono::seconds(wait.tv_sec) + std::chrono::nanoseconds(wait.tv_nsec);
        EXPECT_GE(Clock::now() + total, deadline) << left.count();
        EXPECT_LE(total, left) << left.count();
    }
}

} // namespace
