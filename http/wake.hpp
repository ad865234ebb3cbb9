#pragma once

// Waking a thread that waits on an eventfd.

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace http {

// Adds one to the eventfd `fd`, so that whoever waits on it wakes: 0, or the error number of the
// write. Fails only when the descriptor is unusable; the counter cannot overflow before 2^64 - 2
// pokes between two reads.
inline int poke(int fd) {
    const std::uint64_t one = 1;
    return ::write(fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one) ? 0 : errno;
}

} // namespace http
