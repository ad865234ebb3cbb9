#pragma once

// Steady load from clients that do not retry, for servers restarted under it: what each
// request met, counted. For the restart tests and bench/restarts alike.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// What the requests of one kind of client met. A request is answered (a whole reply), lost (the
// connection ended or failed before any byte of a reply), cut (part of a reply, then the end),
// or refused (its connect was). Waits are from the request's start (its connect, for a new
// connection) to the end of its reply.
struct LoadCounts {
    std::uint64_t answered = 0;
    std::uint64_t refused = 0;
    std::uint64_t lost = 0;
    std::uint64_t cut = 0;
    std::chrono::microseconds longestWait{0};

    void add(const LoadCounts &other);
    std::string text() const; // "answered 1200, refused 0, lost 0, cut 0, longest wait 3.2 ms"
};

// Load on 127.0.0.1:port from the moment it is made until stop(): `fresh` clients each make
// a new connection per request, `kept` clients each keep one connection for all their requests
// and make a new one only when the server closes it (after a reply that says so, or after a
// request it lost). Each client sends a request every `interval` at most, one at a time.
class RestartLoad {
  public:
    struct Options {
        int port = 0;
        int fresh = 4;
        int kept = 4;
        std::chrono::microseconds interval{1000};
        // A request without its whole reply by then is lost or cut: the load stays bounded.
        std::chrono::milliseconds replyLimit{15000};
    };
    explicit RestartLoad(Options options);
    ~RestartLoad();
    RestartLoad(const RestartLoad &) = delete;
    RestartLoad &operator=(const RestartLoad &) = delete;

    // Requests answered so far, of both kinds.
    std::uint64_t answered() const {
        return answered_.load();
    }
    // Waits until `more` requests beyond those answered now have been answered, or `limit`.
    bool awaitAnswers(std::uint64_t more, std::chrono::milliseconds limit) const;
    // Ends the clients once their requests in flight are done; what they met, by kind.
    void stop();
    const LoadCounts &freshCounts() const {
        return freshCounts_;
    }
    const LoadCounts &keptCounts() const {
        return keptCounts_;
    }

  private:
    void run(bool keepAlive);
    void record(LoadCounts &into, const LoadCounts &from);

    Options options_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> answered_{0};
    std::mutex mutex_;
    LoadCounts freshCounts_;
    LoadCounts keptCounts_;
    std::vector<std::thread> threads_;
};

} // namespace e2e
