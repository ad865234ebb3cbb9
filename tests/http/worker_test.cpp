// The worker core over a loop in memory: the order of its mailbox, when a closed slot is taken
// back, lingering entries that outlive their connection, and what a failing wait does.

#include "http/deadline.hpp"
#include "http/driver.hpp"
#include "http/error.hpp"
#include "http/loop.hpp"
#include "http/retry.hpp"
#include "http/worker.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Operations that are all done at once, for a step that drives a connection through the core.
struct Immediate final : http::Submissions {
    std::size_t sent = 0;
    std::string lastSend;
    int receives = 0;
    bool closed = false;
    void receive() override {
        ++receives;
    }
    void stopReceiving() override {
    }
    void send(std::string_view bytes) override {
        sent = bytes.size();
        lastSend = bytes;
    }
    bool shutdownSend() override {
        return true;
    }
    void close() override {
        closed = true;
    }
};

// A loop that serves nothing itself: it records what the core asks of it, runs the steps a
// test queues on the worker's thread as one batch of events, and fails its waits as told.
class FakeLoop final : public http::Loop {
  public:
    using Step = std::function<void(http::LoopOwner &, FakeLoop &)>;

    FakeLoop(http::LoopOwner &owner, int wakeFd) : owner_(owner), wakeFd_(wakeFd) {
    }

    // What the core asked, shared with the test thread.
    struct Record {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> calls; // "attach 7", "listen on", "close 7", "wait"
        std::vector<http::Endpoint *> attached;
        std::deque<http::Error> failures; // what the next waits return, one each
        std::deque<Step> steps;
        int waitsWithoutDeadline = 0;
        int waits = 0;        // begun
        int lastStepWait = 0; // the wait in which the last steps ran
    };

    void attach(http::Endpoint &slot) override {
        note("attach " + std::to_string(slot.fd), &slot);
    }
    void close(http::Endpoint &slot) override {
        note("close " + std::to_string(slot.fd));
        (void)::close(slot.fd);
        owner_.closed(slot);
        owner_.release(slot);
    }
    bool listen(bool on) override {
        note(on ? "listen on" : "listen off");
        return true;
    }
    http::Error wait(http::Deadline deadline, http::TimePoint now) override {
        {
            const std::lock_guard lock(record->mutex);
            ++record->waits;
            record->changed.notify_all();
            if (!record->failures.empty()) {
                http::Error error = std::move(record->failures.front());
                record->failures.pop_front();
                record->calls.emplace_back("failed wait");
                record->changed.notify_all();
                return error;
            }
            if (!deadline) {
                ++record->waitsWithoutDeadline;
                record->changed.notify_all();
            }
        }
        pollfd ready{wakeFd_, POLLIN, 0};
        if (::poll(&ready, 1, http::timeoutMilliseconds(deadline, now)) == 1) {
            std::uint64_t count = 0;
            if (::read(wakeFd_, &count, sizeof count) < 0 && errno != EAGAIN) {
                return http::osError("read", errno);
            }
        }
        std::deque<Step> steps;
        {
            const std::lock_guard lock(record->mutex);
            steps.swap(record->steps);
            if (!steps.empty()) {
                record->lastStepWait = record->waits;
            }
        }
        for (const Step &step : steps) {
            step(owner_, *this);
        }
        return {};
    }

    std::shared_ptr<Record> record = std::make_shared<Record>();

  private:
    void note(std::string call, http::Endpoint *slot = nullptr) {
        const std::lock_guard lock(record->mutex);
        record->calls.push_back(std::move(call));
        if (slot != nullptr) {
            record->attached.push_back(slot);
        }
        record->changed.notify_all();
    }

    http::LoopOwner &owner_;
    int wakeFd_;
};

// The accept side of a worker: what a listener event does, and the failure that ends serving.
class FakeOwner final : public http::WorkerOwner {
  public:
    std::function<void()> onAcceptReady;

    void acceptReady(std::size_t /*worker*/) override {
        if (onAcceptReady) {
            onAcceptReady();
        }
    }
    void cannotListen(std::size_t /*worker*/) override {
    }
    void drainReport(std::size_t /*worker*/) override {
        const std::lock_guard lock(mutex);
        ++drainReports;
        changed.notify_all();
    }
    void fail(http::Error error) override {
        const std::lock_guard lock(mutex);
        failures.push_back(error.message);
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> failures;
    int drainReports = 0;
};

// One end of a connected socket pair for the worker, the other kept by the test.
struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        worker = fds[0];
        peer = http::Fd(fds[1]);
    }
    // Whether the worker's end is closed: the peer reads the end of the stream.
    bool closedByWorker() const {
        pollfd ready{peer.get(), POLLIN, 0};
        char byte = 0;
        return ::poll(&ready, 1, 5000) == 1 && ::recv(peer.get(), &byte, 1, 0) == 0;
    }
    int worker = -1;
    http::Fd peer;
};

struct Fixture {
    Fixture() {
        routes.handle("/clock",
                      [](http::ReplyWriter &w, const http::Request &) { (void)w.write("tick"); });
        worker.serveFor(owner, 0, -1);
        const http::Error error =
            worker.start(-1,
                         [this](http::LoopOwner &loopOwner, int wakeFd, int /*listenFd*/,
                                http::Error & /*error*/) -> std::unique_ptr<http::Loop> {
                             auto made = std::make_unique<FakeLoop>(loopOwner, wakeFd);
                             record = made->record;
                             return made;
                         });
        EXPECT_FALSE(error) << error.message;
    }

    // Runs `step` on the worker's thread as one batch of events, and waits until the core has
    // finished that batch (it waits again).
    void inBatch(FakeLoop::Step step) {
        {
            const std::lock_guard lock(record->mutex);
            record->steps.push_back(std::move(step));
        }
        // A message wakes the worker like any other: the step rides on the wake-up.
        worker.listen(false);
        EXPECT_TRUE(await([](FakeLoop::Record &r) {
            return r.steps.empty() && r.lastStepWait > 0 && r.waits > r.lastStepWait;
        }));
    }

    // Waits until `done` holds of the record (at most 5 s); whether it did.
    bool await(const std::function<bool(FakeLoop::Record &)> &done) {
        std::unique_lock lock(record->mutex);
        return record->changed.wait_for(lock, 5s, [&] { return done(*record); });
    }
    bool awaitCall(const std::string &call) {
        return await([&](FakeLoop::Record &r) {
            return std::find(r.calls.begin(), r.calls.end(), call) != r.calls.end();
        });
    }

    http::RouteTable routes;
    FakeOwner owner;
    std::shared_ptr<FakeLoop::Record> record;
    http::Worker worker{routes};
};

std::string fd(int n) {
    return std::to_string(n);
}

TEST(WorkerCore, MailboxIsDrainedInOrderAndSocketsAfterAStopAreClosed) {
    Fixture f;
    Pair a;
    Pair b;
    Pair late;
    f.worker.post(a.worker);
    f.worker.listen(true);
    f.worker.post(b.worker);
    f.worker.listen(false);
    f.worker.requestStop();
    f.worker.post(late.worker);
    f.worker.join();
    f.worker.closeAll();
    const std::vector<std::string> want = {"attach " + fd(a.worker), "listen on",
                                           "attach " + fd(b.worker), "listen off"};
    std::vector<std::string> calls = f.record->calls;
    std::erase(calls, "wait");
    EXPECT_EQ(calls, want);
    EXPECT_TRUE(late.closedByWorker()) << "a socket posted after the stop is closed, not served";
    EXPECT_TRUE(a.closedByWorker()) << "closeAll closes what the worker held";
}

// A slot closed in a batch is not taken again in that batch: a later event of it may name it.
TEST(WorkerCore, ClosedSlotIsTakenBackOnlyAfterTheBatch) {
    Fixture f;
    Pair a;
    Pair b;
    Pair c;
    f.worker.post(a.worker);
    ASSERT_TRUE(f.awaitCall("attach " + fd(a.worker)));
    http::Endpoint *first = f.record->attached.back();
    f.owner.onAcceptReady = [&] { f.worker.adopt(b.worker); };
    f.inBatch([&](http::LoopOwner &owner, FakeLoop &loop) {
        loop.close(*first);
        owner.listenerReady(); // accepts b in the same batch
    });
    ASSERT_TRUE(f.awaitCall("attach " + fd(b.worker)));
    EXPECT_NE(f.record->attached.back(), first);
    f.owner.onAcceptReady = [&] { f.worker.adopt(c.worker); };
    f.inBatch([](http::LoopOwner &owner, FakeLoop &) { owner.listenerReady(); });
    ASSERT_TRUE(f.awaitCall("attach " + fd(c.worker)));
    EXPECT_EQ(f.record->attached.back(), first) << "taken back once the batch was done";
    EXPECT_TRUE(a.closedByWorker());
    f.worker.stop();
}

// A connection that lingers and then closes early leaves its entry in the queue; when the entry
// runs out, the slot holds a new connection, which it must not close.
TEST(WorkerCore, StaleLingeringEntryLeavesTheSlotsNextConnectionAlone) {
    Fixture f;
    Pair a;
    Pair b;
    f.worker.post(a.worker);
    ASSERT_TRUE(f.awaitCall("attach " + fd(a.worker)));
    http::Endpoint *slot = f.record->attached.back();
    f.inBatch([slot](http::LoopOwner &owner, FakeLoop &loop) {
        // A malformed request: its reply sent, the connection lingers.
        Immediate io;
        const std::string_view bad = "BAD\r\n\r\n";
        owner.received(*slot, io, {{http::IoStatus::done, bad.size()}, bad, false});
        owner.sent(*slot, io, {http::IoStatus::done, io.sent});
        loop.close(*slot); // the client closed first
    });
    ASSERT_TRUE(a.closedByWorker());
    f.worker.post(b.worker);
    ASSERT_TRUE(f.awaitCall("attach " + fd(b.worker)));
    ASSERT_EQ(f.record->attached.back(), slot) << "the slot is reused";
    const int before = f.record->waitsWithoutDeadline;
    // The entry runs out a second later; then the core waits without a deadline again.
    ASSERT_TRUE(f.await([&](FakeLoop::Record &r) { return r.waitsWithoutDeadline > before; }));
    const auto &calls = f.record->calls;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "close " + fd(b.worker)), 0);
    EXPECT_EQ(f.worker.load(), 1);
    f.worker.stop();
}

// A graceful stop: the listener is let go at once and never watched again, a request that
// comes is answered with a reply that closes, a connection between requests is closed once the
// grace is over while one in the middle of a request stays, and the owner hears when accepting
// has stopped and when the last connection has gone.
TEST(WorkerCore, DrainLetsTheListenerGoAndClosesIdleConnectionsAfterAGrace) {
    Fixture f;
    Pair idle;
    Pair busy;
    f.worker.listen(true);
    f.worker.post(idle.worker);
    f.worker.post(busy.worker);
    ASSERT_TRUE(f.awaitCall("attach " + fd(busy.worker)));
    http::Endpoint *busySlot = f.record->attached.back();
    Immediate io; // the connection's operations, as the loop would perform them
    const auto feed = [busySlot, &io](std::string_view bytes) {
        return [busySlot, bytes, &io](http::LoopOwner &owner, FakeLoop &) {
            owner.received(*busySlot, io, {{http::IoStatus::done, bytes.size()}, bytes, false});
        };
    };
    f.inBatch(feed("GET /clock HTTP/1.1\r\nHo")); // half a head: not idle
    EXPECT_EQ(io.sent, 0U);
    EXPECT_GT(io.receives, 0) << "it reads on";

    f.worker.drain();
    const auto reports = [&f](int atLeast) {
        std::unique_lock lock(f.owner.mutex);
        return f.owner.changed.wait_for(lock, 5s, [&] { return f.owner.drainReports >= atLeast; });
    };
    ASSERT_TRUE(reports(1)) << "accepting stopped, unheard of";
    const std::size_t drainedAt = f.record->calls.size();
    f.worker.listen(true); // accepting may still say so: the listener stays unwatched
    f.inBatch(feed("st: t\r\n\r\n"));
    EXPECT_NE(io.lastSend.find("\r\nConnection: close\r\n"), std::string::npos) << io.lastSend;
    EXPECT_FALSE(io.closed) << "it lingers once the reply is sent";

    ASSERT_TRUE(f.awaitCall("close " + fd(idle.worker)))
        << "the idle connection outlived the grace";
    f.inBatch([](http::LoopOwner &, FakeLoop &) {}); // the batch that closed it is done
    const std::vector<std::string> calls = f.record->calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(), "listen off"), calls.end());
    EXPECT_EQ(
        std::find(calls.begin() + static_cast<std::ptrdiff_t>(drainedAt), calls.end(), "listen on"),
        calls.end());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "close " + fd(busy.worker)), 0)
        << "a connection with a reply owed is not idle";
    EXPECT_EQ(f.worker.load(), 1);
    f.inBatch([busySlot](http::LoopOwner &, FakeLoop &loop) { loop.close(*busySlot); });
    EXPECT_TRUE(reports(2)) << "the last connection went, unheard of";
    f.worker.stop();
}

// Interrupted and short-of-memory waits are tried again (the latter after the accept loop's
// growing wait), and the worker goes on serving; any other failure ends serving with its text,
// as does one marked final whatever its error number.
TEST(WorkerCore, FailedWaits) {
    const auto failed = [](int error) { return http::osError("fake_wait", error); };
    struct Case {
        const char *name;
        std::vector<http::Error> errors;
        std::string failure; // "" when serving goes on
    };
    const Case cases[] = {
        {"interrupted", {failed(EINTR), failed(EINTR)}, ""},
        {"short of memory, busy", {failed(ENOMEM), failed(EAGAIN), failed(EBUSY)}, ""},
        {"a descriptor gone bad", {failed(EBADF)}, "fake_wait: bad file descriptor"},
        {"completions dropped",
         {failed(ENOMEM), failed(EBADR)},
         "fake_wait: invalid request descriptor"},
        {"a fault", {failed(EFAULT)}, "fake_wait: bad address"},
        {"the wake-up unreadable, by a passing number",
         {http::wakeFailure(EAGAIN)},
         "eventfd read: resource temporarily unavailable"},
        {"marked final, though interrupted",
         {http::finalError(failed(EINTR))},
         "fake_wait: interrupted system call"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        Pair a;
        {
            const std::lock_guard lock(f.record->mutex);
            f.record->failures.assign(c.errors.begin(), c.errors.end());
        }
        f.worker.post(a.worker);
        if (c.failure.empty()) {
            ASSERT_TRUE(f.await([](FakeLoop::Record &r) { return r.failures.empty(); }));
            Pair b;
            f.worker.post(b.worker);
            EXPECT_TRUE(f.awaitCall("attach " + fd(b.worker))) << "still serving";
            EXPECT_TRUE(f.awaitCall("attach " + fd(a.worker)));
            f.worker.stop();
            EXPECT_TRUE(f.owner.failures.empty());
            EXPECT_FALSE(f.worker.failure());
            continue;
        }
        std::unique_lock lock(f.owner.mutex);
        ASSERT_TRUE(f.owner.changed.wait_for(lock, 5s, [&] { return !f.owner.failures.empty(); }));
        EXPECT_EQ(f.owner.failures, std::vector<std::string>{c.failure});
        lock.unlock();
        f.worker.stop();
        EXPECT_EQ(f.worker.failure().message, c.failure);
        EXPECT_TRUE(a.closedByWorker()) << "stopping closes what was handed to it";
    }
}

TEST(WorkerCore, WaitFailureKinds) {
    struct Case {
        int error;
        http::Failure kind;
    };
    const Case cases[] = {
        {EINTR, http::Failure::retry},    {ENOMEM, http::Failure::backoff},
        {EAGAIN, http::Failure::backoff}, {EBUSY, http::Failure::backoff},
        {EBADF, http::Failure::fatal},    {EBADR, http::Failure::fatal},
        {EFAULT, http::Failure::fatal},   {EOWNERDEAD, http::Failure::fatal},
        {EINVAL, http::Failure::fatal},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(http::classifyWaitError(c.error), c.kind) << c.error;
    }
}

} // namespace
