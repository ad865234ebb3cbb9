#pragma once

// Failures injected into a server process's waits for events: a seccomp filter, installed in
// the child before it executes the server, hands every epoll_wait, epoll_pwait, epoll_pwait2 and
// waiting io_uring_enter to the test, which lets it run or answers it with an error of its
// choice. The server is the one that ships; nothing in it knows of the test.

#include <atomic>
#include <sys/types.h>
#include <thread>

namespace e2e {

class WaitFaults {
  public:
    // In the child, before exec: installs the filter and sends its descriptor over `channel`.
    // False when either fails.
    static bool installInChild(int channel);
    // In the parent: receives the descriptor from `channel` and starts answering.
    explicit WaitFaults(int channel);
    ~WaitFaults();
    WaitFaults(const WaitFaults &) = delete;
    WaitFaults &operator=(const WaitFaults &) = delete;

    bool ready() const {
        return notify_ >= 0;
    }
    // The next `count` waits of one thread (the first that waits after this call) fail with
    // `error`; the other threads' waits run.
    void failNext(int error, int count);
    // How many waits have been failed so far.
    int failed() const {
        return failed_.load();
    }

  private:
    void answer();

    int notify_ = -1;
    int stop_ = -1;
    std::atomic<int> error_{0};
    std::atomic<int> remaining_{0};
    std::atomic<pid_t> target_{0};
    std::atomic<int> failed_{0};
    std::thread thread_;
};

} // namespace e2e
