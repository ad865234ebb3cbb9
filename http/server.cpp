#include "http/server.hpp"

#include "http/cpus.hpp"
#include "http/listener.hpp"
#include "http/worker.hpp"

#include <sys/socket.h>

#include <memory>
#include <vector>

namespace http {

Server::Server(std::string address, const RouteTable &routes, ClockFunction clock)
    : address_(std::move(address)), routes_(routes), clock_(clock) {
}

void Server::close() {
    closed_.store(true);
    const int fd = listenFd_.load();
    if (fd >= 0) {
        // Wakes the blocked accept, which then fails for good.
        (void)::shutdown(fd, SHUT_RDWR);
    }
}

Error Server::serve() {
    ListenResult listened = listenTcp(address_);
    if (listened.error) {
        return listened.error;
    }
    std::vector<std::unique_ptr<Worker>> workers;
    for (const int cpu : workerCpus()) {
        workers.push_back(std::make_unique<Worker>(routes_, clock_));
        if (Error error = workers.back()->start(cpu)) {
            return error; // the workers started so far stop as they go out of scope
        }
    }
    const int fd = listened.listener.fd.get();
    Dispatcher dispatcher(workers, fd);
    if (Error error = dispatcher.start()) {
        return error;
    }
    listenFd_.store(fd);
    if (closed_.load()) {
        (void)::shutdown(fd, SHUT_RDWR);
    }
    // The workers accept for themselves, each in its own event loop: a connection costs no
    // wake-up of a thread that does nothing else (measured: about a fifth more connections per
    // second when each carries one request). When one meets a failure it does not handle, the
    // accept loop here takes over by its rules (waits, diagnostics, the end of serving) until
    // a connection is accepted again.
    const auto dispatch = [&](int accepted) { dispatcher.dispatch(accepted); };
    Error error;
    bool workersAccept = dispatcher.resumeAll();
    for (;;) {
        if (!workersAccept) {
            // No worker can watch the listener: this thread accepts for them all.
            error = acceptLoop(listened.listener, dispatch);
            break;
        }
        dispatcher.waitForReport();
        error = acceptLoop(listened.listener, dispatch, AcceptMode::untilAccepted);
        if (error) {
            break;
        }
        workersAccept = dispatcher.resumeAll();
    }
    listenFd_.store(-1);
    for (auto &worker : workers) {
        worker->requestStop();
    }
    for (auto &worker : workers) {
        worker->join();
    }
    for (auto &worker : workers) {
        worker->closeAll();
    }
    return error;
}

} // namespace http
