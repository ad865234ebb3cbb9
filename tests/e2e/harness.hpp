#pragma once

// Black-box helpers: the built server as a child process, and a raw loopback client.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace e2e {

class WaitFaults;

using namespace std::chrono_literals;

// A dual-stack TCP socket bound to [::]:port (0: any free port), or -1 when the port is taken;
// with `reuseAddress`, SO_REUSEADDR as the server sets it, so that connections in TIME-WAIT do
// not count as taking the port.
int bindDualStack(int port, bool reuseAddress = false);
// Whether a server could bind `port` on all addresses now, as it binds (SO_REUSEADDR).
bool portIsFree(int port);
// The port a socket is bound to, or -1.
int boundPort(int fd);
// A port that was free on 127.0.0.1 and [::] a moment ago: only for tests that must name a port
// themselves, and then with a retry for the case that another process took it meanwhile.
int freePort();

// The ports of the listening sockets process `pid` holds, read from /proc.
std::vector<int> listeningPorts(pid_t pid);
// The port process `pid` listens on, read from /proc, while `alive` says it runs; -1 when it
// stops or does not listen within `limit`.
int listeningPortOf(pid_t pid, const std::function<bool()> &alive,
                    std::chrono::milliseconds limit = 5s);

// What a supervisor hands a server by systemd's protocol: `fd` becomes its descriptor 3 (-1:
// descriptor 3 is closed), LISTEN_FDS is `fds`, and LISTEN_PID names the server unless
// `foreignPid`, when it names the supervisor.
struct Passed {
    int fd = -1;
    std::string fds = "1";
    bool foreignPid = false;
};

// The server binary under test, started with its own environment.
class ServerProcess {
  public:
    struct Options {
        std::optional<std::string> port; // BACKEND_PORT; nullopt leaves it unset
        long openFileLimit = 0;          // RLIMIT_NOFILE for the child, 0 to inherit
        std::string cgroup{};    // a cgroup directory the child joins before it starts, or none
        bool waitFaults = false; // its waits for events can be failed through faults()
        bool oneCpu = false;     // runs on the first CPU it is allowed, so with one worker
        // A listening socket passed by systemd's protocol, as a supervisor does; see Passed.
        std::optional<Passed> passed{};
    };
    explicit ServerProcess(Options options);
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    pid_t pid() const {
        return pid_;
    }
    // Waits until the child has printed `lines` lines on standard output.
    std::string waitForStdout(std::size_t lines, std::chrono::milliseconds limit = 5s);
    // Waits until stderr holds at least `lines` lines.
    std::string waitForStderr(std::size_t lines, std::chrono::milliseconds limit = 5s);
    // Waits for the process to exit by itself; its exit status, or -1 when it did not in time.
    int waitForExit(std::chrono::milliseconds limit = 5s);
    // The port the process listens on, read from /proc (for a port the system chose); -1 when
    // it exits or does not listen within `limit`, which is generous for loaded machines.
    int listeningPort(std::chrono::milliseconds limit = 30s);
    // Waits until a TCP connection to 127.0.0.1:port succeeds.
    bool waitUntilAccepting(int port, std::chrono::milliseconds limit = 5s);
    // The number of descriptors the process holds open now.
    int openDescriptors();
    // The descriptor number the process would be given next: a limit of it refuses the next one,
    // also where a descriptor below the highest has been closed.
    int lowestFreeDescriptor();
    // Lowers (or raises) the running process's RLIMIT_NOFILE.
    bool setOpenFileLimit(long limit);
    std::string stdoutText();
    std::string stderrText();
    void kill();
    // Sends `signal` and waits for the process to end, without a pause in between; its exit
    // status (128 plus the signal's number when the signal ended it).
    int endWith(int signal);
    // Whether the process has not exited (an exit seen here is kept for waitForExit).
    bool running();
    // Its resident memory (VmRSS) in KiB, or -1 when it cannot be read.
    long residentKiB() const;
    // With Options::waitFaults: where its waits are failed.
    WaitFaults &faults() {
        return *faults_;
    }

  private:
    void pump(std::chrono::milliseconds wait);
    void reportAfterFailure();

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string outText_;
    std::string errText_;
    int exitStatus_ = -1;
    std::unique_ptr<WaitFaults> faults_;
};

struct Reply {
    int status = 0;
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers; // in order, names as sent
    std::string body;
    std::string raw;

    // The value of the first header called `name` (ignoring case), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
    std::size_t count(std::string_view name) const;
};

class Client {
  public:
    explicit Client(int port, std::chrono::milliseconds limit = 5s);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const {
        return fd_ >= 0;
    }
    int fd() const {
        return fd_;
    }
    bool send(std::string_view bytes);
    // Sends what the socket takes until all is sent or nothing moves for `stall`; the number of
    // bytes sent. For a peer that stops reading, without blocking for good.
    std::size_t sendSome(std::string_view bytes, std::chrono::milliseconds stall);
    void shutdownWrite();
    // Sends each segment as soon as it is written.
    void setNoDelay();
    // Closes with SO_LINGER 0, so the peer gets a reset instead of an end of stream.
    void reset();
    // Reads one reply; `isHead` says the request was HEAD (no body follows its headers).
    // nullopt when the connection ended or the time ran out first.
    std::optional<Reply> readReply(bool isHead = false, std::chrono::milliseconds limit = 5s);
    // Whether the server closes the connection (EOF or reset) within `limit`, with no further
    // reply bytes; bytes that do arrive are kept in pending().
    bool closedByPeer(std::chrono::milliseconds limit = 3s);
    // Everything until EOF or the limit.
    std::string readAll(std::chrono::milliseconds limit = 5s);
    const std::string &pending() const {
        return buffer_;
    }

  private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

// One row of the kernel's TCP socket tables (/proc/net/tcp6 and /proc/net/tcp).
struct TcpSocket {
    int localPort = 0;
    int remotePort = 0;
    std::string state;     // two hex digits: "0A" is listening
    long receiveQueue = 0; // bytes received and not yet read
    std::string inode;
};
// Every TCP socket of this host, IPv6 table first.
std::vector<TcpSocket> tcpSockets();

// VmRSS of any process in KiB, or -1.
long residentKiB(pid_t pid);
// Raises this process's RLIMIT_NOFILE to its hard limit; the limit now in force.
long raiseOpenFileLimit();

// Requests of several kinds (clock, redirect, HEAD, not found, a body to discard) whose replies
// are known byte for byte apart from the Date and the time. The redirects carry `seq` back in
// their Location, so a reply that is missing, repeated or out of order shows.
std::string probeRequest(std::uint64_t seq, bool close = false);
bool probeIsHead(std::uint64_t seq);
// Empty when `reply` is exactly the reply to probeRequest(seq, close); otherwise what is wrong.
std::string probeMismatch(const Reply &reply, std::uint64_t seq, bool close = false);

// One request and its reply on a new connection.
std::optional<Reply> exchange(int port, std::string_view request, bool isHead = false);

// A supervisor that holds a dual-stack listening socket on a port the system chose (blocking, as
// systemd-socket-activate hands it over) and passes it to every server it starts.
class Supervisor {
  public:
    Supervisor();
    ~Supervisor();
    Supervisor(const Supervisor &) = delete;
    Supervisor &operator=(const Supervisor &) = delete;

    int port() const {
        return port_;
    }
    int fd() const {
        return fd_;
    }
    // A server on the held socket, BACKEND_PORT naming its port.
    std::unique_ptr<ServerProcess> start() const;

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A running server on a port the system chose, for tests that only need one.
struct RunningServer {
    RunningServer();
    ServerProcess process;
    int port;
};

} // namespace e2e
