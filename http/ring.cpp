#include "http/ring.hpp"

#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if defined(__SANITIZE_THREAD__)
#define BACKEND_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BACKEND_TSAN 1
#endif
#endif

#ifdef BACKEND_TSAN
extern "C" void __tsan_acquire(void *address);
extern "C" void __tsan_release(void *address);
#endif

namespace http {

namespace {

// liburing maps and unmaps a ring's memory with raw system calls, which ThreadSanitizer does not
// see: a ring that one worker makes anew can be mapped where another worker's closed ring was,
// and the two workers' writes to the same address then look like a race. Closing a ring
// releases, making one acquires, so that it sees the closing before the making.
[[maybe_unused]] char ringMemoryReused;

void ringMade() {
#ifdef BACKEND_TSAN
    __tsan_acquire(&ringMemoryReused);
#endif
}

void ringClosing() {
#ifdef BACKEND_TSAN
    __tsan_release(&ringMemoryReused);
#endif
}

} // namespace

int setUpRing(io_uring &ring, unsigned entries, unsigned completionEntries, unsigned &flags,
              RingInit init) {
    const unsigned choices[] = {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
                                IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN,
                                IORING_SETUP_COOP_TASKRUN, 0U};
    int result = -EINVAL;
    for (const unsigned choice : choices) {
        io_uring_params params{};
        params.flags = choice | IORING_SETUP_CQSIZE;
        params.cq_entries = completionEntries;
        result = init(entries, &ring, &params);
        if (result == 0) {
            ringMade();
            flags = choice;
            return 0;
        }
        // Anything but "unknown flag" (ENOSYS, EPERM from a seccomp filter or a sysctl, ENOMEM)
        // would fail the same way with fewer flags.
        if (result != -EINVAL) {
            return result;
        }
    }
    return result;
}

namespace {

// The loop's sockets are non-blocking, as the epoll loop needs them: a receive on one must wait
// for data (the kernel polls for it) rather than fail with EAGAIN, as some kernels have it. A
// datagram socket sending to itself on loopback shows which, with one descriptor and no
// connection (and only the address families the service is allowed anyway).
int receiveWaits(io_uring &ring) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -errno;
    }
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof self;
    int status = -EOPNOTSUPP;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&self), sizeof self) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&self), &length) == 0) {
        char byte = 0;
        io_uring_sqe *sqe = io_uring_get_sqe(&ring);
        io_uring_prep_recv(sqe, fd, &byte, 1, 0);
        io_uring_cqe *cqe = nullptr;
        __kernel_timespec wait{0, 1000000};
        // Returns what it submitted, or an error; no completion means the wait ran out.
        const int submitted = io_uring_submit_and_wait_timeout(&ring, &cqe, 1, &wait, nullptr);
        if (submitted >= 0 && cqe == nullptr &&
            ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr *>(&self), sizeof self) == 1) {
            wait = {1, 0};
            if (io_uring_wait_cqe_timeout(&ring, &cqe, &wait) == 0 && cqe->res == 1) {
                status = 0;
            }
        }
    }
    ::close(fd);
    return status;
}

} // namespace

int probeRing() {
    io_uring ring{};
    unsigned flags = 0;
    if (const int result = setUpRing(ring, 8, 16, flags); result != 0) {
        return result;
    }
    int status = 0;
    // Without fast polling a receive on an empty socket would block a kernel worker thread.
    if ((ring.features & IORING_FEAT_FAST_POLL) == 0 || (ring.features & IORING_FEAT_NODROP) == 0) {
        status = -EOPNOTSUPP;
    }
    io_uring_probe *ops = io_uring_get_probe_ring(&ring);
    const int needed[] = {IORING_OP_RECV,         IORING_OP_SEND,     IORING_OP_CLOSE,
                          IORING_OP_ASYNC_CANCEL, IORING_OP_POLL_ADD, IORING_OP_POLL_REMOVE,
                          IORING_OP_READ};
    for (const int op : needed) {
        if (ops == nullptr || io_uring_opcode_supported(ops, op) == 0) {
            status = -EOPNOTSUPP;
        }
    }
    io_uring_free_probe(ops);
    constexpr unsigned entries = 8;
    void *memory = ::mmap(nullptr, entries * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        status = -ENOMEM;
    } else {
        io_uring_buf_reg reg{};
        reg.ring_addr = reinterpret_cast<std::uintptr_t>(memory);
        reg.ring_entries = entries;
        reg.bgid = 0;
        if (const int result = io_uring_register_buf_ring(&ring, &reg, 0); result != 0) {
            status = result;
        } else {
            (void)io_uring_unregister_buf_ring(&ring, 0);
        }
        ::munmap(memory, entries * sizeof(io_uring_buf));
    }
    if (status == 0) {
        status = receiveWaits(ring);
    }
    closeRing(ring);
    return status;
}

void closeRing(io_uring &ring) {
    ringClosing();
    io_uring_queue_exit(&ring);
}

bool ringUsable() {
    static const bool usable = probeRing() == 0;
    return usable;
}

} // namespace http
