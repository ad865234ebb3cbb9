// Restarts under steady load, as supervisors run them: a server is ended by a signal and the
// next started at once, 20 times, while clients that do not retry send requests on new
// connections and on keep-alive ones; what their requests met is counted. Ours on both loops,
// on a socket held for it and passed by systemd's protocol, and binding its own; nginx on a
// held socket passed through its NGINX variable. Loopback only; every process it starts is
// ended by its PID; it stops by itself.
//
// Usage: restarts BACKEND [NGINX] [--restarts N]

#include "../tests/e2e/restart_load.hpp"
#include "../tests/refuse_ring.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

enum class Kind : std::uint8_t { ours, oursEpoll, nginx };

struct Setup {
    Kind kind;
    bool held; // on a socket held by the supervisor (this tool), else binding its own
    int signal;
};

const char *kindName(Kind kind) {
    switch (kind) {
    case Kind::ours:
        return "ours (io_uring)";
    case Kind::oursEpoll:
        return "ours (epoll)";
    case Kind::nginx:
        return "nginx";
    }
    return "";
}

// A dual-stack listening socket on a port the system chose, held as a supervisor holds it.
int holdSocket(int &port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int zero = 0;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        ::listen(fd, 4096) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::perror("restarts: listening socket");
        std::exit(1);
    }
    port = ntohs(address.sin6_port);
    return fd;
}

struct Tool {
    std::string backend;
    std::string nginx;
    std::string dir; // nginx's prefix, configuration and logs
};

pid_t start(const Tool &tool, const Setup &setup, int held, int port) {
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (setup.held && held == 3) {
        ::fcntl(3, F_SETFD, 0); // kept across exec
    } else if (setup.held) {
        ::dup2(held, 3); // the copy is kept across exec
    }
    if (setup.kind == Kind::nginx) {
        ::setenv("NGINX", "3;", 1);
        const std::string conf = tool.dir + "/nginx.conf";
        const std::string log = tool.dir + "/error.log";
        ::execl(tool.nginx.c_str(), tool.nginx.c_str(), "-p", tool.dir.c_str(), "-c", conf.c_str(),
                "-e", log.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::setenv("BACKEND_PORT", std::to_string(port).c_str(), 1);
    if (setup.held) {
        ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
        ::setenv("LISTEN_FDS", "1", 1);
    }
    if (setup.kind == Kind::oursEpoll && !testing_support::refuseRing()) {
        ::_exit(125);
    }
    ::execl(tool.backend.c_str(), tool.backend.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
}

void end(pid_t pid, int signal) {
    ::kill(pid, signal);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void writeNginxConf(const Tool &tool, int port) {
    std::ofstream conf(tool.dir + "/nginx.conf");
    conf << "daemon off;\nmaster_process on;\nworker_processes 2;\npid " << tool.dir
         << "/nginx.pid;\nerror_log " << tool.dir << "/error.log;\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
         << "  server {\n    listen [::]:" << port << " ipv6only=off;\n"
         << "    location = /clock { default_type \"text/plain; charset=utf-8\"; "
         << "return 200 \"0.000000\"; }\n  }\n}\n";
}

void run(const Tool &tool, const Setup &setup, int restarts) {
    int port = 0;
    const int held = holdSocket(port);
    if (!setup.held) {
        ::close(held); // the port the servers bind for themselves, free again
    }
    if (setup.kind == Kind::nginx) {
        writeNginxConf(tool, port);
    }
    pid_t pid = start(tool, setup, held, port);
    // The first server listens before the load starts: only the restarts are measured.
    e2e::RestartLoad::Options options;
    options.port = port;
    options.fresh = 0;
    options.kept = 1;
    {
        e2e::RestartLoad probe(options);
        if (!probe.awaitAnswers(1, 30s)) {
            std::fprintf(stderr, "restarts: %s never answered\n", kindName(setup.kind));
            end(pid, SIGKILL);
            std::exit(1);
        }
    }
    options.fresh = 4;
    options.kept = 4;
    e2e::RestartLoad load(options);
    bool progressed = true;
    for (int round = 0; round < restarts && progressed; ++round) {
        progressed = load.awaitAnswers(200, 30s);
        end(pid, setup.signal);
        pid = start(tool, setup, held, port);
    }
    progressed = progressed && load.awaitAnswers(200, 30s);
    load.stop();
    end(pid, SIGKILL);
    if (setup.held) {
        ::close(held);
    }
    std::printf("| %s | %s | %s | %s | %s |%s\n", kindName(setup.kind),
                setup.held ? "held" : "its own", setup.signal == SIGQUIT ? "QUIT" : "TERM",
                load.freshCounts().text().c_str(), load.keptCounts().text().c_str(),
                progressed ? "" : " (a server stopped answering)");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    Tool tool;
    int restarts = 20;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--restarts") == 0 && i + 1 < argc) {
            restarts = std::atoi(argv[++i]);
        } else {
            paths.emplace_back(argv[i]);
        }
    }
    if (paths.empty() || restarts <= 0) {
        std::fputs("usage: restarts BACKEND [NGINX] [--restarts N]\n", stderr);
        return 2;
    }
    tool.backend = paths[0];
    if (paths.size() > 1) {
        tool.nginx = paths[1];
        char pattern[] = "/tmp/restarts-nginx-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::perror("restarts: mkdtemp");
            return 1;
        }
        tool.dir = pattern;
    }
    std::printf("%d restarts under load (4 clients on new connections, 4 on keep-alive, each "
                "a request per ms at most)\n\n",
                restarts);
    std::printf("| server | socket | signal | new connections | keep-alive connections |\n");
    std::printf("|---|---|---|---|---|\n");
    std::vector<Setup> setups;
    for (const int signal : {SIGQUIT, SIGTERM}) {
        for (const Kind kind : {Kind::ours, Kind::oursEpoll}) {
            setups.push_back({kind, true, signal});
            setups.push_back({kind, false, signal});
        }
        if (!tool.nginx.empty()) {
            setups.push_back({Kind::nginx, true, signal});
        }
    }
    for (const Setup &setup : setups) {
        run(tool, setup, restarts);
    }
    if (!tool.dir.empty()) {
        for (const char *name : {"/nginx.conf", "/error.log", "/nginx.pid"}) {
            (void)::unlink((tool.dir + name).c_str());
        }
        // nginx's temporary directories under its prefix, made at start-up.
        for (const char *name :
             {"/client_body_temp", "/proxy_temp", "/fastcgi_temp", "/uwsgi_temp", "/scgi_temp"}) {
            (void)::rmdir((tool.dir + name).c_str());
        }
        (void)::rmdir(tool.dir.c_str());
    }
    return 0;
}
