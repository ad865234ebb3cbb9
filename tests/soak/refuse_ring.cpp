// Runs a command with io_uring_setup refused, as a container's seccomp profile would, keeping
// the PID: scripts/soak --loop epoll runs the server so.
//
// Usage: refuse-ring PROGRAM [ARG...]

#include "../refuse_ring.hpp"

#include <unistd.h>

#include <cstdio>

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fputs("usage: refuse-ring PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    if (!testing_support::refuseRing()) {
        std::perror("refuse-ring: seccomp");
        return 125;
    }
    ::execv(argv[1], argv + 1);
    std::perror("refuse-ring: exec");
    return 127;
}
