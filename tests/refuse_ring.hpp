#pragma once

// Makes io_uring_setup fail with EPERM for this process and everything it executes, as the
// default seccomp profiles of container runtimes do: the way the tests run the server on its
// epoll loop. The filter outlives exec(), and the process keeps its PID.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

namespace testing_support {

// The architecture a seccomp filter checks first, so that no other one's numbers slip through.
#if defined(__x86_64__)
inline constexpr unsigned seccompArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr unsigned seccompArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

inline bool refuseRing() {
    constexpr unsigned arch = seccompArch;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The test harness's own switch, never the server's: BACKEND_TEST_LOOP=epoll runs the servers
// the tests start with io_uring refused.
inline bool epollForced() {
    const char *loop = std::getenv("BACKEND_TEST_LOOP");
    return loop != nullptr && std::string_view(loop) == "epoll";
}

// Runs `body` in a child process, so that a seccomp filter it installs stays there, and returns
// what it reported: "" when the child said nothing and exited with status 0.
template <typename Body> std::string problemInChild(const Body &body) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return "pipe failed";
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return "fork failed";
    }
    if (child == 0) {
        ::close(pipeFds[0]);
        const std::string problem = body();
        (void)!::write(pipeFds[1], problem.data(), problem.size());
        ::_exit(problem.empty() ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string problem;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        problem.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) {
        return "waitpid failed";
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return problem.empty() ? "the child failed" : problem;
    }
    return problem;
}

} // namespace testing_support
