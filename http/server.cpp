#include "http/server.hpp"

#include "http/accept.hpp"
#include "http/cpus.hpp"
#include "http/diag.hpp"
#include "http/listener.hpp"
#include "http/signals.hpp"
#include "http/worker.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

namespace http {

namespace {

// A graceful stop ends by then, whatever is still open: nothing else bounds a client that
// trickles a request. Below the stop timeouts of the usual supervisors.
constexpr auto drainDeadline = std::chrono::seconds(10);

// SIGQUIT's: the acceptor of the serve() that runs, and whether the signal came.
std::atomic<Acceptor *> quitTarget{nullptr};
std::atomic<bool> quitting{false};
static_assert(std::atomic<Acceptor *>::is_always_lock_free);

void quit(int /*signal*/) {
    quitting.store(true);
    if (Acceptor *acceptor = quitTarget.load()) {
        acceptor->stop();
    }
}

} // namespace

Server::Server(std::string address, const RouteTable &routes, ClockFunction clock)
    : address_(std::move(address)), routes_(routes), clock_(clock) {
}

void Server::close() {
    closed_.store(true);
    const int fd = listenFd_.load();
    if (fd >= 0) {
        // Wakes the blocked accept, which then fails for good.
        (void)::shutdown(fd, SHUT_RDWR);
    } else if (Acceptor *acceptor = acceptor_.load()) {
        acceptor->stop();
    }
}

Error Server::serve() {
    endOnTerminationAsPid1();
    onQuit(quit);
    loadLocalTime();
    // Before any thread starts: this takes the protocol's variables out of the environment.
    std::optional<ListenResult> inherited = inheritedListener(address_);
    ListenResult listened = inherited ? std::move(*inherited) : listenTcp(address_);
    if (listened.error) {
        return listened.error;
    }
    // One CPU each, or -1 for a worker left to the scheduler.
    const std::vector<int> cpus = workerCpus();
    std::vector<std::unique_ptr<Worker>> workers;
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        workers.push_back(std::make_unique<Worker>(routes_, clock_));
    }
    Acceptor acceptor(listened.listener, workers);
    Error started;
    {
        // The workers' threads never take SIGQUIT: the serving thread does, whose waits are
        // ordinary system calls that the signal interrupts (a worker's may be io_uring_enter,
        // under which a sanitizer's runtime would hold the signal back for good).
        const QuitBlocked blocked;
        for (std::size_t i = 0; i < cpus.size() && !started; ++i) {
            started = workers[i]->start(cpus[i]);
        }
    }
    if (started) {
        // Before the acceptor goes: a started worker may still report to it.
        stopWorkers(workers);
        return started;
    }
    const int fd = listened.listener.fd.get();
    // A supervisor's socket is never shut down, which would end it for the supervisor too:
    // close() stops the acceptor instead.
    if (listened.listener.inherited) {
        acceptor_.store(&acceptor);
    } else {
        listenFd_.store(fd);
    }
    port_.store(listened.listener.port);
    if (closed_.load()) {
        close();
    }
    quitTarget.store(&acceptor);
    if (quitting.load()) {
        acceptor.stop(); // the signal came before there was an acceptor to stop
    }
    Error error = acceptor.run();
    listenFd_.store(-1);
    acceptor_.store(nullptr);
    if (!error && quitting.load()) {
        // The graceful stop: nothing accepted any more, this process's copy of the listener
        // closed (a supervisor's stays open, with its queue), every connection answered and
        // closed, and the process ends with status 0, a clean stop for a supervisor.
        const auto deadline = std::chrono::steady_clock::now() + drainDeadline;
        acceptor.stopAccepting(deadline);
        listened.listener.fd.reset();
        acceptor.awaitDrained(deadline);
        stopWorkers(workers);
        ::_exit(0);
    }
    quitTarget.store(nullptr);
    stopWorkers(workers);
    if (!error) {
        error.message = "accept tcp " + listened.listener.name + ": server closed";
    }
    return error;
}

} // namespace http
