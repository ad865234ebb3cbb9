#include "http/server.hpp"

#include "http/accept.hpp"
#include "http/cpus.hpp"
#include "http/diag.hpp"
#include "http/listener.hpp"
#include "http/signals.hpp"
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
    } else if (Acceptor *acceptor = acceptor_.load()) {
        acceptor->stop();
    }
}

Error Server::serve() {
    endOnTerminationAsPid1();
    loadLocalTime();
    // Before any thread starts: this takes the protocol's variables out of the environment.
    std::optional<ListenResult> inherited = inheritedListener();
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
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        if (Error error = workers[i]->start(cpus[i])) {
            // Before the acceptor goes: a started worker may still report to it.
            stopWorkers(workers);
            return error;
        }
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
    Error error = acceptor.run();
    listenFd_.store(-1);
    acceptor_.store(nullptr);
    stopWorkers(workers);
    if (!error) {
        error.message = "accept tcp " + listened.listener.name + ": server closed";
    }
    return error;
}

} // namespace http
