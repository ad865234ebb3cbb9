/*
 * Runs the server binary as a child process and talks to it over loopback TCP, checking it from
 * outside through its replies, its output and /proc. A ServerProcess shapes the child's
 * environment, limits and descriptors between fork and exec; afterwards the child's output moves
 * into strings only when a method calls pump(), so methods that wait for it pump meanwhile. A
 * Client gathers received bytes in one buffer, and readReply() cuts one reply at a time off its
 * front, which lets pipelined replies be read in turn. The probe functions derive a request and
 * its expected reply from the same sequence number, so both switches have to agree.
 */
#include "harness.hpp"

#include "faults.hpp"

#include "../refuse_ring.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifndef BACKEND_BINARY
#error "BACKEND_BINARY must name the server binary"
#endif

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal takes b's length for granted. tolower() is
    // undefined for negative values, hence the casts.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Clamped at zero because poll() takes a negative timeout as "wait forever": a deadline 5 ms in
// the past gives 0, not -5.
int msLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

// Returns a bound socket that does not listen yet, owned by the caller, or -1. With IPV6_V6ONLY
// off it covers the port for IPv4 as well; port 0 lets the kernel choose.
int bindDualStack(int port, bool reuseAddress) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (reuseAddress) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool portIsFree(int port) {
    // With SO_REUSEADDR, connections left in TIME_WAIT do not make the port count as taken, while
    // a listening socket still does.
    const int fd = bindDualStack(port, true);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// The socket is closed before the number is returned, so the port was free at that moment but is
// not reserved for the caller.
int freePort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = bindDualStack(0);
        if (fd < 0) {
            continue;
        }
        const int port = boundPort(fd);
        ::close(fd);
        return port;
    }
    throw std::runtime_error("no free port");
}

ServerProcess::ServerProcess(Options options) {
    // The pipes are close-on-exec, but the copies dup2() puts on descriptors 1 and 2 are not, so
    // the server keeps its output and none of the original ends.
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    int channel[2] = {-1, -1};
    if (options.waitFaults && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        throw std::runtime_error("socketpair");
    }
    pid_ = ::fork();
    // The child leaves through _exit(), which skips the exit handlers and stdio buffers copied
    // from the test. The status tells which checked step failed: 123 the CPU affinity, 124 the
    // wait filter, 125 refuseRing(), 127 exec itself.
    if (pid_ == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        if (options.port) {
            ::setenv("BACKEND_PORT", options.port->c_str(), 1);
        } else {
            ::unsetenv("BACKEND_PORT");
        }
        if (options.openFileLimit > 0) {
            // Soft and hard limit are set alike, so that an unprivileged server cannot raise its
            // soft limit again.
            const rlimit limit{static_cast<rlim_t>(options.openFileLimit),
                               static_cast<rlim_t>(options.openFileLimit)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (options.oneCpu) {
            cpu_set_t allowed;
            if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
                ::_exit(123);
            }
            // Takes the lowest CPU of the inherited set rather than CPU 0, which a container or
            // cpuset may exclude.
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (CPU_ISSET(cpu, &allowed)) {
                    cpu_set_t one;
                    CPU_ZERO(&one);
                    CPU_SET(cpu, &one);
                    if (::sched_setaffinity(0, sizeof one, &one) != 0) {
                        ::_exit(123);
                    }
                    break;
                }
            }
        }
        if (!options.cgroup.empty()) {
            // Joined before exec, so that the server sizes itself by the cgroup from the start;
            // exit status 126 says joining failed.
            const std::string procs = options.cgroup + "/cgroup.procs";
            const std::string pid = std::to_string(::getpid());
            const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 || ::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
                ::_exit(126);
            }
            ::close(fd);
        }
        // This follows systemd's socket activation: passed descriptors start at 3, and LISTEN_PID
        // names the process they are meant for. It has to happen in the child, whose pid stays the
        // same across exec.
        if (options.passed) {
            const Passed &passed = *options.passed;
            // A negative descriptor leaves 3 closed although the variables still announce it. A
            // descriptor that is already 3 needs its close-on-exec flag cleared by hand, because
            // dup2(3, 3) changes nothing.
            if (passed.fd < 0) {
                ::close(3);
            } else if (passed.fd == 3) {
                ::fcntl(3, F_SETFD, 0);
            } else {
                ::dup2(passed.fd, 3); // the copy is kept across exec
            }
            // With foreignPid the variables name the parent, so they are addressed to a process
            // other than the server.
            const pid_t named = passed.foreignPid ? ::getppid() : ::getpid();
            ::setenv("LISTEN_PID", std::to_string(named).c_str(), 1);
            ::setenv("LISTEN_FDS", passed.fds.c_str(), 1);
            ::setenv("LISTEN_FDNAMES", "backend.socket", 1);
        }
        if (testing_support::epollForced() && !testing_support::refuseRing()) {
            ::_exit(125);
        }
        // Last before exec: nothing before it waits through the filter.
        if (options.waitFaults && !WaitFaults::installInChild(channel[1])) {
            ::_exit(124);
        }
        ::execl(BACKEND_BINARY, BACKEND_BINARY, static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The parent's copies of the write ends are closed by now, so the server's exit shows as end
    // of file on these two.
    out_ = outPipe[0];
    err_ = errPipe[0];
    if (options.waitFaults) {
        ::close(channel[1]);
        // The child's end of the channel is closed here first, so a child that exits without
        // sending its descriptor ends the stream.
        faults_ = std::make_unique<WaitFaults>(channel[0]);
        ::close(channel[0]);
    }
}

ServerProcess::~ServerProcess() {
    // The report comes before the kill, while running() can still tell in what state the test left
    // the server. The kill in turn comes before faults_ goes, so that no wait of a live server is
    // left without an answer.
    if (::testing::Test::HasFailure()) {
        reportAfterFailure();
    }
    kill();
    faults_.reset();
    ::close(out_);
    ::close(err_);
}

// A failed test shows whether its server was still up and what it wrote to standard error (a
// sanitizer's report, say), which would otherwise be lost with the process.
void ServerProcess::reportAfterFailure() {
    const bool up = running();
    // A report can take more than one read; an exited server's pipes end, a running one's wait.
    for (std::size_t before = SIZE_MAX; before != errText_.size() + outText_.size();) {
        // The loop starts from SIZE_MAX so that one pass runs at least, and ends after the first
        // pass that adds nothing to either text.
        before = errText_.size() + outText_.size();
        pump(std::chrono::milliseconds(up ? 0 : 100));
    }
    const std::string state =
        up ? "still running" : "exited, status " + std::to_string(exitStatus_);
    std::fprintf(stderr, "server (pid %d) %s; its standard error:\n%s\n", static_cast<int>(pid_),
                 state.c_str(), errText_.c_str());
}

// A negative exitStatus_ means the child has not been reaped. Once it has, its pid may belong to
// another process and must not be signalled, so a second call does nothing.
void ServerProcess::kill() {
    if (pid_ > 0 && exitStatus_ < 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // 256 lies outside both exit codes (0 to 255) and 128 plus a signal number, so it marks a
        // server killed here.
        exitStatus_ = 256;
    }
}

// Blocks without a time limit and without pumping, so the signal has to be one the server ends on.
// Returns the exit code, or 128 plus the signal that ended it, as shells do: SIGKILL (9) gives
// 137. An already reaped server keeps its recorded status.
int ServerProcess::endWith(int signal) {
    if (pid_ <= 0 || exitStatus_ >= 0) {
        return exitStatus_;
    }
    ::kill(pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exitStatus_;
}

// Waits until either pipe has something, then takes at most one read of 65536 bytes from each, so
// a long output needs several calls.
void ServerProcess::pump(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) {
        return;
    }
    char chunk[65536];
    for (int i = 0; i < 2; ++i) {
        // POLLHUP counts too: a pipe whose writer has exited may still hold bytes. At its end
        // read() returns 0 and nothing is added.
        if ((fds[i].revents & (POLLIN | POLLHUP)) != 0) {
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                (i == 0 ? outText_ : errText_).append(chunk, static_cast<std::size_t>(n));
            }
        }
    }
}

// Counts newlines over everything written since the start, so after one line the next is awaited
// with lines = 2. At the limit it returns what there is, and the caller has to check it.
std::string ServerProcess::waitForStdout(std::size_t lines, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (static_cast<std::size_t>(std::count(outText_.begin(), outText_.end(), '\n')) < lines &&
           Clock::now() < deadline) {
        pump(std::chrono::milliseconds(std::min(msLeft(deadline), 50)));
    }
    return outText_;
}

// Both texts grow while this waits, since pump() reads both pipes.
std::string ServerProcess::waitForStderr(std::size_t lines, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (static_cast<std::size_t>(std::count(errText_.begin(), errText_.end(), '\n')) < lines &&
           Clock::now() < deadline) {
        pump(std::chrono::milliseconds(std::min(msLeft(deadline), 50)));
    }
    return errText_;
}

int ServerProcess::openDescriptors() {
    int count = 0;
    const std::string fdDir = "/proc/" + std::to_string(pid_) + "/fd";
    if (DIR *dir = ::opendir(fdDir.c_str())) {
        while (dirent *entry = ::readdir(dir)) {
            // Skips "." and "..". A process whose directory cannot be opened counts as 0.
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(dir);
    }
    return count;
}

// Finds the number the server's next open() would get, since the kernel hands out the lowest free
// one. With 0, 1, 2 and 4 open the answer is 3; with 0, 1 and 2 the search runs off the end, which
// is 3 as well.
int ServerProcess::lowestFreeDescriptor() {
    std::vector<bool> taken;
    const std::string fdDir = "/proc/" + std::to_string(pid_) + "/fd";
    if (DIR *dir = ::opendir(fdDir.c_str())) {
        while (dirent *entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            const auto fd = static_cast<std::size_t>(std::strtoul(entry->d_name, nullptr, 10));
            if (fd >= taken.size()) {
                taken.resize(fd + 1, false);
            }
            taken[fd] = true;
        }
        ::closedir(dir);
    }
    return static_cast<int>(std::find(taken.begin(), taken.end(), false) - taken.begin());
}

// Acts on the running server. Descriptors already open above a lowered limit stay open; only new
// ones are refused. Raising the hard limit takes privilege.
bool ServerProcess::setOpenFileLimit(long limit) {
    const rlimit value{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    return ::prlimit(pid_, RLIMIT_NOFILE, &value, nullptr) == 0;
}

std::string ServerProcess::stdoutText() {
    pump(std::chrono::milliseconds(0));
    return outText_;
}

std::string ServerProcess::stderrText() {
    pump(std::chrono::milliseconds(0));
    return errText_;
}

bool ServerProcess::running() {
    if (exitStatus_ >= 0) {
        return false;
    }
    int status = 0;
    // This call reaps the child, after which no other waitpid() can get its status, so it must be
    // stored here for the other methods.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

long ServerProcess::residentKiB() const {
    return e2e::residentKiB(pid_);
}

// Pumps while it waits, so that a server blocked on a full pipe can get on and exit. Returns -1 at
// the limit and leaves the server running.
int ServerProcess::waitForExit(std::chrono::milliseconds limit) {
    if (exitStatus_ >= 0) {
        return exitStatus_;
    }
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Output written just before the exit is still in the pipes; two calls take up to
            // 131072 bytes from each.
            pump(std::chrono::milliseconds(0));
            pump(std::chrono::milliseconds(0));
            return exitStatus_;
        }
        pump(std::chrono::milliseconds(20));
    }
    return -1;
}

// Joins two views of the kernel: the process's descriptor links give socket inodes, and the
// system's TCP tables give the port of each inode.
std::vector<int> listeningPorts(pid_t pid) {
    std::vector<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *dir = ::opendir(fdDir.c_str())) {
        while (dirent *entry = ::readdir(dir)) {
            // readlink() does not terminate its result, so the buffer starts zeroed and its last
            // byte is kept back.
            char target[128] = {};
            const std::string path = fdDir + "/" + entry->d_name;
            if (::readlink(path.c_str(), target, sizeof target - 1) > 0 &&
                std::strncmp(target, "socket:[", 8) == 0) {
                // "socket:[12345]" has 14 characters: past the first 8, 14 - 9 = 5 remain without
                // the closing bracket.
                inodes.emplace_back(target + 8, std::strlen(target) - 9);
            }
        }
        ::closedir(dir);
    }
    std::vector<int> ports;
    for (const TcpSocket &socket : tcpSockets()) {
        // The tables give the state in hexadecimal; 0A is LISTEN.
        if (socket.state == "0A" &&
            std::find(inodes.begin(), inodes.end(), socket.inode) != inodes.end()) {
            ports.push_back(socket.localPort);
        }
    }
    return ports;
}

int listeningPortOf(pid_t pid, const std::function<bool()> &alive,
                    std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // alive() ends the wait early when the process has gone, instead of sitting out the whole
    // limit.
    while (Clock::now() < deadline && alive()) {
        if (const std::vector<int> ports = listeningPorts(pid); !ports.empty()) {
            return ports.front();
        }
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

int ServerProcess::listeningPort(std::chrono::milliseconds limit) {
    return listeningPortOf(
        pid_, [this] { return running(); }, limit);
}

bool ServerProcess::waitUntilAccepting(int port, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // Each probe is a real connection that the server may see open and close. It succeeds once
        // the kernel completes the handshake, which takes a listening socket but no accept() yet.
        Client probe(port, 200ms);
        if (probe.connected()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::optional<std::string> Reply::header(std::string_view name) const {
    for (const auto &[key, value] : headers) {
        if (equalsIgnoringCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

// Shows duplicates, which header() hides by returning the first match.
std::size_t Reply::count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(),
                      [&](const auto &h) { return equalsIgnoringCase(h.first, name); }));
}

Client::Client(int port, std::chrono::milliseconds limit) {
    // Non-blocking, so that `limit` bounds the connect; send(), sendSome() and fill() rely on it
    // too, as they wait in poll() and not in the call itself.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        // A failed connect makes the socket writable as well, so SO_ERROR has to tell success from
        // refusal.
        pollfd pfd{fd_, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (::poll(&pfd, 1, static_cast<int>(limit.count())) != 1 ||
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
}

Client::~Client() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// One budget of ten seconds covers all the bytes. On false, part of them may already have gone
// out. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
// would end the test.
bool Client::send(std::string_view bytes) {
    const auto deadline = Clock::now() + 10s;
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd pfd{fd_, POLLOUT, 0};
            if (::poll(&pfd, 1, msLeft(deadline)) <= 0) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// `stall` starts anew at each wait, so a slow but steady reader is not cut off. The result counts
// bytes the kernel took, which the server need not have read.
std::size_t Client::sendSome(std::string_view bytes, std::chrono::milliseconds stall) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd pfd{fd_, POLLOUT, 0};
            if (::poll(&pfd, 1, static_cast<int>(stall.count())) <= 0) {
                break;
            }
        } else {
            break;
        }
    }
    return sent;
}

void Client::setNoDelay() {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Client::reset() {
    if (fd_ < 0) {
        return;
    }
    // Lingering for zero seconds makes close() discard unsent data and send a reset instead of an
    // orderly end.
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
}

void Client::shutdownWrite() {
    ::shutdown(fd_, SHUT_WR);
}

// Adds one recv() to buffer_. False means timeout, error or end; eof_ tells them apart, and once
// set it stays. A reset counts as an end.
bool Client::fill(Clock::time_point deadline) {
    if (eof_) {
        return false;
    }
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, msLeft(deadline)) <= 0) {
        return false;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        if (n == 0 || errno == ECONNRESET) {
            eof_ = true;
        }
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// One deadline covers head and body. On nullopt buffer_ keeps all its bytes, so a later call can
// parse the same reply from its start. `isHead` must be right: a HEAD reply may announce a
// Content-Length whose body never comes.
std::optional<Reply> Client::readReply(bool isHead, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) {
            return std::nullopt;
        }
    }
    Reply reply;
    const std::string head = buffer_.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    reply.statusLine = head.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the code starts at offset 9, so 12 characters are the least that hold
    // it; a shorter line leaves the status at its default.
    if (reply.statusLine.size() >= 12) {
        reply.status = std::atoi(reply.statusLine.substr(9, 3).c_str());
    }
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const std::size_t colon = line.find(": ");
        reply.headers.emplace_back(line.substr(0, colon),
                                   colon == std::string::npos ? "" : line.substr(colon + 2));
    }
    // `pos` is an offset and not a pointer because fill() may reallocate buffer_. It ends just
    // past this reply.
    std::size_t pos = headEnd + 4;
    const bool noBody = isHead || reply.status == 204 || reply.status == 304 ||
                        (reply.status >= 100 && reply.status < 200);
    if (noBody) {
        // nothing
    } else if (const auto length = reply.header("Content-Length")) {
        const std::size_t want = std::stoul(*length);
        while (buffer_.size() < pos + want) {
            if (!fill(deadline)) {
                return std::nullopt;
            }
        }
        reply.body = buffer_.substr(pos, want);
        pos += want;
    } else if (reply.header("Transfer-Encoding") == "chunked") {
        for (;;) {
            std::size_t sizeEnd;
            while ((sizeEnd = buffer_.find("\r\n", pos)) == std::string::npos) {
                if (!fill(deadline)) {
                    return std::nullopt;
                }
            }
            const std::size_t size = std::stoul(buffer_.substr(pos, sizeEnd - pos), nullptr, 16);
            // A chunk is its size line, its data and a line end. For "5\r\nhello\r\n" at offset 0,
            // sizeEnd is 1 and 1 + 2 + 5 + 2 = 10 bytes are needed. The last chunk, "0\r\n\r\n",
            // takes the closing empty line with it.
            while (buffer_.size() < sizeEnd + 2 + size + 2) {
                if (!fill(deadline)) {
                    return std::nullopt;
                }
            }
            reply.body += buffer_.substr(sizeEnd + 2, size);
            pos = sizeEnd + 2 + size + 2;
            if (size == 0) {
                break;
            }
        }
    } else {
        // With neither header the body runs until the peer closes; the deadline ends it too.
        while (fill(deadline)) {
        }
        reply.body = buffer_.substr(pos);
        pos = buffer_.size();
    }
    // Holds the exact bytes, chunk sizes included. What follows them stays in buffer_ for the next
    // call.
    reply.raw = buffer_.substr(0, pos);
    buffer_.erase(0, pos);
    return reply;
}

bool Client::closedByPeer(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (eof_) {
            return true;
        }
        // Bytes that arrive meanwhile stay in buffer_, where readReply() or readAll() can still
        // fetch them.
        fill(deadline);
    }
    return eof_;
}

// Includes what earlier calls left in buffer_ and empties it, whether the peer closed or the limit
// passed.
std::string Client::readAll(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (fill(deadline)) {
    }
    std::string all;
    all.swap(buffer_);
    return all;
}

std::vector<TcpSocket> tcpSockets() {
    std::vector<TcpSocket> sockets;
    const auto port = [](const std::string &address) {
        // Addresses read "0100007F:1F90", with the port in hexadecimal after the last colon: 1F90
        // is 8080.
        return std::stoi(address.substr(address.rfind(':') + 1), nullptr, 16);
    };
    // A dual-stack listener appears only in the first table, an IPv4 socket such as a Client's in
    // the second.
    for (const char *table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            // A short line is dropped before its fields reach stoi() and stol(), which would throw
            // on them.
            if (!fields) {
                continue;
            }
            sockets.push_back({port(local), port(remote), state,
                               std::stol(queues.substr(queues.find(':') + 1), nullptr, 16), inode});
        }
    }
    return sockets;
}

long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // atol() skips the blanks before the number and stops at the unit after it.
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// Raises the soft limit of the test process itself, which servers forked later inherit unless
// their options set one.
long raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return -1;
    }
    // An unlimited hard limit still cannot pass the kernel's own ceiling.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_max;
    // On refusal the limit in force is read back, so the result is what holds and not what was
    // asked for.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<long>(limit.rlim_cur);
}

namespace {

// Ends before the blank line so that probeMismatch() can add "Connection: close". The length of 16
// fits a clock text such as "167762880.012346", with nine digits before the point.
constexpr std::string_view probeClockHead =
    "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nContent-Length: 16\r\n";

bool isDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The clock's text: whole units, a point, six decimals.
bool isClockText(std::string_view text) {
    const std::size_t point = text.find('.');
    // In "167762880.012346" the point is at 9 and 16 - 9 = 7, the point and its six decimals. A
    // sign or an empty whole part fails isDigits().
    return point != std::string_view::npos && isDigits(text.substr(0, point)) &&
           text.size() - point == 7 && isDigits(text.substr(point + 1));
}

std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

// Must match the HEAD cases of probeRequest(), since readReply() depends on it: 8 % 6 = 2 is a
// HEAD request.
bool probeIsHead(std::uint64_t seq) {
    return seq % 6 == 2 || seq % 6 == 5;
}

// Neighbours in the cycle of six expect different replies, and the redirects for 1 and 2 repeat n,
// so replies swapped on one connection show up.
std::string probeRequest(std::uint64_t seq, bool close) {
    const std::string n = std::to_string(seq);
    const std::string tail = close ? "Host: t\r\nConnection: close\r\n\r\n" : "Host: t\r\n\r\n";
    switch (seq % 6) {
    case 0:
        return "GET /clock HTTP/1.1\r\n" + tail;
    case 1:
        return "GET //clock?n=" + n + " HTTP/1.1\r\n" + tail;
    case 2:
        return "HEAD //clock?n=" + n + " HTTP/1.1\r\n" + tail;
    case 3:
        return "GET /missing?n=" + n + " HTTP/1.1\r\n" + tail;
    case 4:
        // The server has to consume these five bytes, or "hello" would be taken for the start of
        // the next pipelined request.
        return "POST /clock?n=" + n + " HTTP/1.1\r\nContent-Length: 5\r\n" + tail + "hello";
    default:
        return "HEAD /clock HTTP/1.1\r\n" + tail;
    }
}

// Compares the raw bytes, so header order and spelling count as well. Only the date and the
// clock's text, which change from run to run, are masked first. An empty result means a match.
std::string probeMismatch(const Reply &reply, std::uint64_t seq, bool close) {
    const std::string n = std::to_string(seq);
    const std::string end = close ? "Connection: close\r\n\r\n" : "\r\n";
    const std::string redirect = "HTTP/1.1 301 Moved Permanently\r\nLocation: /clock?n=" + n +
                                 "\r\nContent-Type: text/html; charset=utf-8\r\nDate: D\r\n";
    const std::string link = "<a href=\"/clock?n=" + n + "\">Moved Permanently</a>.\n\n";
    const bool clockBody = seq % 6 == 0 || seq % 6 == 4;
    std::string expected;
    switch (seq % 6) {
    case 0:
    case 4:
        expected = std::string(probeClockHead) + end + "C";
        break;
    case 1:
        expected =
            redirect + "Content-Length: " + std::to_string(link.size()) + "\r\n" + end + link;
        break;
    case 2:
        // The redirect of a HEAD request is expected without a Content-Length, unlike that of a
        // GET.
        expected = redirect + end;
        break;
    case 3:
        expected = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "X-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: 19\r\n" +
                   end + "404 page not found\n";
        break;
    default:
        expected = std::string(probeClockHead) + end;
        break;
    }
    std::string masked = reply.raw;
    // An IMF-fixdate is 29 characters: "Sun, 06 Nov 1994 08:49:37 GMT".
    const std::size_t date = masked.find("\r\nDate: ");
    // The comma at offset 3 and " GMT" at offset 25 are checked before masking, so a malformed
    // date stays in the text and shows as a mismatch.
    if (date != std::string::npos && masked.size() >= date + 8 + 29 &&
        masked.compare(date + 8 + 25, 4, " GMT") == 0 && masked[date + 8 + 3] == ',') {
        masked.replace(date + 8, 29, "D");
    }
    // Searched for only now, because masking the date made the text 28 bytes shorter.
    const std::size_t bodyStart = masked.find("\r\n\r\n");
    if (clockBody && bodyStart != std::string::npos &&
        isClockText(std::string_view(masked).substr(bodyStart + 4))) {
        masked.replace(bodyStart + 4, std::string::npos, "C");
    }
    if (masked == expected) {
        return "";
    }
    return "request " + n + ": expected \"" + escaped(expected) + "\", got \"" + escaped(masked) +
           "\"";
}

// Uses a connection of its own, closed on return. A failed connect, a failed send and an
// incomplete reply all give nullopt.
std::optional<Reply> exchange(int port, std::string_view request, bool isHead) {
    Client client(port);
    if (!client.connected() || !client.send(request)) {
        return std::nullopt;
    }
    return client.readReply(isHead);
}

int boundPort(int fd) {
    sockaddr_in6 address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return -1;
    }
    // IPv4 and IPv6 socket addresses keep the port at the same offset, so this reads either kind.
    return ntohs(address.sin6_port);
}

// The kernel picks the port. The socket stays open as long as this object lives, so port and queue
// outlast each server started on it.
Supervisor::Supervisor() : fd_(bindDualStack(0)) {
    // The queue a restart needs: every connection made while no server runs waits in it.
    if (fd_ < 0 || ::listen(fd_, 4096) != 0) {
        throw std::runtime_error("supervisor: no listening socket");
    }
    port_ = boundPort(fd_);
}

Supervisor::~Supervisor() {
    ::close(fd_);
}

std::unique_ptr<ServerProcess> Supervisor::start() const {
    ServerProcess::Options options{std::to_string(port_), 0};
    // The child gets a copy of the descriptor; fd_ itself stays with the supervisor for the next
    // start.
    options.passed = Passed{fd_};
    return std::make_unique<ServerProcess>(options);
}

RunningServer::RunningServer()
    : process(ServerProcess::Options{"0", 0}), port(process.listeningPort()) {
    // Port "0" lets the kernel choose, so the number comes from the running process, and `process`
    // has to be initialized before `port`. Throwing here destroys `process`, which kills the
    // server.
    if (port <= 0) {
        throw std::runtime_error("server did not start: " + process.stdoutText());
    }
}

} // namespace e2e
