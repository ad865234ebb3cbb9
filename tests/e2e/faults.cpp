/*
 * Makes the event-loop waits of a child process fail on demand with a chosen errno. The child
 * installs a seccomp filter that suspends its wait calls and sends the filter's notification
 * descriptor over a socket; the WaitFaults object at the other end receives it and answers each
 * suspended call from a thread of its own. A call either continues in the kernel or fails,
 * depending on the atomics that failNext() sets. Once the filter is in place, the child's waits
 * depend on that thread answering.
 */
#include "faults.hpp"

#include "../refuse_ring.hpp"

#include <linux/filter.h>
#include <linux/io_uring.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace e2e {

namespace {

// One byte with room for one descriptor beside it.
struct DescriptorMessage {
    // The header points into this same object, which is why copying is deleted: a copy would still
    // refer to the buffers of the original.
    DescriptorMessage() {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage &) = delete;
    DescriptorMessage &operator=(const DescriptorMessage &) = delete;

    // A stream socket carries a descriptor only along with at least one byte of ordinary data; its
    // value is not looked at.
    char byte = 0;
    iovec data{&byte, 1};
    // CMSG_SPACE counts the header and the padding, 24 bytes for one int on 64-bit Linux, whereas
    // cmsg_len takes CMSG_LEN, 20 there. The alignment lets the buffer be accessed as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
};

bool sendDescriptor(int channel, int fd) {
    DescriptorMessage m;
    msghdr &message = m.message;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return ::sendmsg(channel, &message, 0) == 1;
}

// Returns a descriptor the caller must close, or -1 when the receive fails, the peer has closed
// (recvmsg gives 0), or the byte came without a descriptor.
int receiveDescriptor(int channel) {
    DescriptorMessage m;
    msghdr &message = m.message;
    if (::recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != 1) {
        return -1;
    }
    const cmsghdr *header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

} // namespace

bool WaitFaults::installInChild(int channel) {
    constexpr unsigned arch = testing_support::seccompArch;
    constexpr unsigned notify = SECCOMP_RET_USER_NOTIF;
    constexpr unsigned allow = SECCOMP_RET_ALLOW;
    // Jump offsets count from the next instruction, so the four comparisons use 4, 3, 2 and 1 to
    // reach the same final notify; inserting a line means adjusting them. The architecture is
    // compared first because call numbers mean something only within one architecture.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, allow),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_epoll_wait
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_wait, 4, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_pwait, 4, 0),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_pwait, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_pwait2, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, allow),
        BPF_STMT(BPF_RET | BPF_K, notify),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // The kernel demands this of a process without CAP_SYS_ADMIN before it accepts a filter.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return false;
    }
    const long fd =
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    if (fd < 0) {
        return false;
    }
    // The message holds its own reference to the listener, so closing the local copy does not end
    // it.
    const bool sent = sendDescriptor(channel, static_cast<int>(fd));
    ::close(static_cast<int>(fd));
    return sent;
}

WaitFaults::WaitFaults(int channel)
    : notify_(receiveDescriptor(channel)), stop_(::eventfd(0, EFD_CLOEXEC)) {
    // Without a descriptor no thread runs, and failNext() then has no effect.
    if (notify_ >= 0) {
        thread_ = std::thread([this] { answer(); });
    }
}

WaitFaults::~WaitFaults() {
    const std::uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) != sizeof one) {
        // The thread then ends with the process it answers for.
    }
    // The thread polls both descriptors, so they are closed only after it has ended.
    if (thread_.joinable()) {
        thread_.join();
    }
    if (notify_ >= 0) {
        ::close(notify_);
    }
    ::close(stop_);
}

// The count is stored last: answer() acts only on a positive count, and by then the new error and
// the cleared target are visible to it.
void WaitFaults::failNext(int error, int count) {
    target_.store(0);
    error_.store(error);
    remaining_.store(count);
}

void WaitFaults::answer() {
    for (;;) {
        // Rebuilt on every pass with empty results, so an interrupted poll falls through to the
        // next round.
        pollfd ready[2] = {{notify_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if ((ready[1].revents & POLLIN) != 0 || (ready[0].revents & (POLLHUP | POLLERR)) != 0) {
            return; // asked to stop, or the process is gone
        }
        if ((ready[0].revents & POLLIN) == 0) {
            continue;
        }
        // Must be zeroed, as the kernel rejects a receive buffer with other contents.
        seccomp_notif request{};
        if (::ioctl(notify_, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
            continue; // the caller went away meanwhile
        }
        seccomp_notif_resp response{};
        response.id = request.id;
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        // io_uring_enter only when it waits for completions, not when it only submits.
        const bool waits =
            request.data.nr != __NR_io_uring_enter ||
            ((request.data.args[3] & IORING_ENTER_GETEVENTS) != 0 && request.data.args[2] > 0);
        pid_t target = target_.load();
        // The first thread to wait claims all the failures, since the pid here is a thread id.
        // After failNext(EBADF, 3), that thread's next three waits fail while other threads' waits
        // continue. The count is tested before the exchange, so nobody is claimed when nothing is
        // left to fail.
        if (waits && remaining_.load() > 0 &&
            (target == static_cast<pid_t>(request.pid) ||
             (target == 0 &&
              target_.compare_exchange_strong(target, static_cast<pid_t>(request.pid))))) {
            remaining_.fetch_sub(1);
            failed_.fetch_add(1);
            // Clearing the continue flag keeps the call from running; the negated errno makes it
            // return -1 in the child with errno set.
            response.flags = 0;
            response.error = -error_.load();
        }
        (void)::ioctl(notify_, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
}

} // namespace e2e
