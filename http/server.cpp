#include "http/server.hpp"

#include "http/accept.hpp"
#include "http/diag.hpp"
#include "http/listener.hpp"
#include "http/worker.hpp"

#include <sched.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

namespace http {

namespace {

// The CPUs this process may run on, so that a taskset or cgroup limit is honoured: one worker
// each.
std::vector<int> allowedCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(cpu);
            }
        }
    }
    if (cpus.empty()) {
        cpus.push_back(-1); // unknown: one worker, not pinned
    }
    return cpus;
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
    }
}

Error Server::serve() {
    loadLocalTime();
    ListenResult listened = listenTcp(address_);
    if (listened.error) {
        return listened.error;
    }
    const std::vector<int> cpus = allowedCpus();
    std::vector<std::unique_ptr<Worker>> workers;
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        workers.push_back(std::make_unique<Worker>(routes_, clock_));
    }
    Acceptor acceptor(listened.listener, workers);
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        if (Error error = workers[i]->start(cpus[i])) {
            return error; // the workers started so far stop as they go out of scope
        }
    }
    const int fd = listened.listener.fd.get();
    listenFd_.store(fd);
    if (closed_.load()) {
        (void)::shutdown(fd, SHUT_RDWR);
    }
    Error error = acceptor.run();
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
