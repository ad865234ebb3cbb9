#include "http/retry.hpp"

#include <cerrno>

namespace http {

Failure classifyAcceptError(int error) {
    switch (error) {
    // A connection that failed before it was accepted, or a signal: nothing is wrong with the
    // listener (accept(2) asks for these to be treated like EAGAIN).
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM: // a firewall rule refused the connection
        return Failure::retry;
    // Out of descriptors or memory: closing connections will free them.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return Failure::backoff;
    default:
        return Failure::fatal;
    }
}

Failure classifyWaitError(int error) {
    switch (error) {
    case EINTR: // a signal: nothing is wrong
        return Failure::retry;
    // Short of memory for the wait's own bookkeeping (epoll_wait and io_uring_enter), or the
    // ring's completion queue full of entries the kernel still has to hand over (EBUSY) or no
    // room for a request now (EAGAIN): the same wait later can succeed. At once, it would only
    // spin.
    case ENOMEM:
    case EAGAIN:
    case EBUSY:
        return Failure::backoff;
    // Anything else (a descriptor that went bad, a fault, EBADR: completions the kernel dropped,
    // so the loop no longer knows what is in flight) does not pass; a worker that went on would
    // leave its connections hanging.
    default:
        return Failure::fatal;
    }
}

std::chrono::milliseconds nextRetryDelay(std::chrono::milliseconds previous) {
    using std::chrono::milliseconds;
    if (previous.count() == 0) {
        return milliseconds(5);
    }
    return std::min(previous * 2, milliseconds(1000));
}

std::string formatDelay(std::chrono::milliseconds delay) {
    if (delay.count() % 1000 == 0) {
        return std::to_string(delay.count() / 1000) + "s";
    }
    return std::to_string(delay.count()) + "ms";
}

} // namespace http
