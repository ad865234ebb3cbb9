#include "http/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace http {

namespace {

// Serves as both the idle time before the first probe and the gap between probes, and is also the
// value an inherited socket's options are compared with.
constexpr int keepAliveSeconds = 15;

// What socket() and bind() need for one address. The storage has room for either family and starts
// zeroed, so fields parseHost leaves alone, such as the IPv6 scope, stay 0.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET6;
};

std::string formatName(const sockaddr_storage &storage) {
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(storage);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        std::string name = "[";
        name += text;
        name += "]:";
        name += std::to_string(ntohs(in6.sin6_port));
        return name;
    }
    const auto &in4 = reinterpret_cast<const sockaddr_in &>(storage);
    ::inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in4.sin_port));
}

// The views point into the text given to splitHostPort, which must outlive them.
struct HostPort {
    std::string_view host; // without the brackets of an IPv6 literal
    std::string_view port;
    bool bracketed = false;
};

// Splits "host:port" at its last colon, the host of an IPv6 address in brackets. A malformed
// address says why, as "address <text>: <reason>"; the port text is judged later.
std::string splitHostPort(std::string_view address, HostPort &out) {
    const auto fail = [address](std::string_view reason) {
        return "address " + std::string(address) + ": " + std::string(reason);
    };
    // The last colon is the candidate port separator; whether the host holds further colons is
    // judged below.
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return fail("missing port in address");
    }
    std::size_t noOpenFrom = 0;  // where a '[' may not appear any more
    std::size_t noCloseFrom = 0; // where a ']' may not appear any more
    // Empty text has no colon and was turned away above, so front() has a character to read.
    if (address.front() == '[') {
        const std::size_t close = address.find(']');
        if (close == std::string_view::npos) {
            return fail("missing ']' in address");
        }
        if (close + 1 == address.size()) {
            return fail("missing port in address");
        }
        // The port's colon must directly follow the bracket: "[::1]:80:90" has too many colons,
        // while "[::1]x:80" counts as missing its port.
        if (close + 1 != colon) {
            return fail(address[close + 1] == ':' ? "too many colons in address"
                                                  : "missing port in address");
        }
        // For "[::1]:80" the closing bracket is at 4, so the host is the three characters from 1,
        // "::1". The searches below then start past the accepted brackets, at 1 for '[' and 5 for
        // ']'.
        out.host = address.substr(1, close - 1);
        out.bracketed = true;
        noOpenFrom = 1;
        noCloseFrom = close + 1;
    } else {
        out.host = address.substr(0, colon);
        if (out.host.find(':') != std::string_view::npos) {
            return fail("too many colons in address");
        }
    }
    if (address.find('[', noOpenFrom) != std::string_view::npos) {
        return fail("unexpected '[' in address");
    }
    if (address.find(']', noCloseFrom) != std::string_view::npos) {
        return fail("unexpected ']' in address");
    }
    // May be empty, as in "localhost:", which resolvePort reads as port 0.
    out.port = address.substr(colon + 1);
    return {};
}

// Fills `address` for an IP literal host ("127.0.0.1", "::1" from "[::1]") or the empty host.
bool parseHost(const HostPort &hostPort, int port, SocketAddress &address) {
    const std::string_view host = hostPort.host;
    const auto portBytes = htons(static_cast<std::uint16_t>(port));
    // An empty host and "[::]" both become the IPv6 wildcard here; listenTcp tells them apart by
    // the host as written. "[]" is not taken as empty: it goes on to inet_pton, which refuses it.
    if ((host.empty() && !hostPort.bracketed) || (hostPort.bracketed && host == "::")) {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(address.storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_any;
        in6.sin6_port = portBytes;
        address.length = sizeof in6;
        address.family = AF_INET6;
        return true;
    }
    if (hostPort.bracketed) {
        // inet_pton needs a terminated string, which a view into the address is not.
        const std::string literal(host);
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(address.storage);
        if (::inet_pton(AF_INET6, literal.c_str(), &in6.sin6_addr) != 1) {
            return false;
        }
        in6.sin6_family = AF_INET6;
        in6.sin6_port = portBytes;
        address.length = sizeof in6;
        address.family = AF_INET6;
        return true;
    }
    // Without brackets only a dotted IPv4 address passes; a name such as "localhost" makes this
    // return false.
    const std::string literal(host);
    auto &in4 = reinterpret_cast<sockaddr_in &>(address.storage);
    if (::inet_pton(AF_INET, literal.c_str(), &in4.sin_addr) != 1) {
        return false;
    }
    in4.sin_family = AF_INET;
    in4.sin_port = portBytes;
    address.length = sizeof in4;
    address.family = AF_INET;
    return true;
}

bool setOption(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// False also when the option cannot be read, so a caller treats an unreadable option like a
// differing one.
bool hasOption(int fd, int level, int name, int value) {
    int got = 0;
    socklen_t length = sizeof got;
    return ::getsockopt(fd, level, name, &got, &length) == 0 && got == value;
}

// The variable's text when it is a decimal number without a sign, as the protocol writes them.
std::optional<std::string> numberIn(const char *name) {
    // At most 18 digits are accepted, so the later strtoll cannot overflow a 64-bit value. The
    // result is a copy because the caller removes the variable afterwards.
    const char *value = std::getenv(name);
    if (value == nullptr || *value == '\0' || std::strlen(value) > 18 ||
        std::strspn(value, "0123456789") != std::strlen(value)) {
        return std::nullopt;
    }
    return std::string(value);
}

// The descriptor the protocol's first socket is at.
constexpr int firstPassedFd = 3;

// The checks of sd_is_socket_inet(), in its order; the reason a descriptor fails them, or empty.
std::string notAListener(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return "fstat: " + osReason(errno);
    }
    if (!S_ISSOCK(status.st_mode)) {
        return "not a socket";
    }
    if (!hasOption(fd, SOL_SOCKET, SO_TYPE, SOCK_STREAM)) {
        return "not a stream socket";
    }
    // SO_ACCEPTCONN reads 1 only once listen() has been called on the socket, so one that is
    // merely bound fails here.
    if (!hasOption(fd, SOL_SOCKET, SO_ACCEPTCONN, 1)) {
        return "not listening";
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
        return "getsockname: " + osReason(errno);
    }
    if (bound.ss_family != AF_INET && bound.ss_family != AF_INET6) {
        return "not an IPv4 or IPv6 socket";
    }
    return {};
}

} // namespace

PortResult resolvePort(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    // An empty text counts as numeric and yields 0, but a lone "+" does not, and goes on to the
    // service lookup.
    const bool numeric = digits.find_first_not_of("0123456789") == std::string_view::npos &&
                         (!digits.empty() || text.empty());
    if (numeric) {
        long value = 0;
        for (const char c : digits) {
            value = value * 10 + (c - '0');
            // Checked after each digit, so the value never grows past 655359 however long the text
            // is; leading zeros do no harm.
            if (value > 65535) {
                return {0, Error{"address " + std::string(text) + ": invalid port"}};
            }
        }
        return {static_cast<int>(value), {}};
    }
    servent entry{};
    servent *found = nullptr;
    char storage[4096];
    const std::string name(text);
    // An embedded zero byte would cut the name short at c_str() and look up a different service,
    // so such a text is refused without a lookup.
    if (name.find('\0') == std::string::npos &&
        ::getservbyname_r(name.c_str(), "tcp", &entry, storage, sizeof storage, &found) == 0 &&
        found != nullptr) {
        // The services database gives the port in network byte order.
        return {ntohs(static_cast<std::uint16_t>(found->s_port)), {}};
    }
    return {0, Error{"lookup tcp/" + name + ": unknown port"}};
}

ListenResult listenTcp(std::string_view address) {
    ListenResult result;
    HostPort hostPort;
    if (std::string malformed = splitHostPort(address, hostPort); !malformed.empty()) {
        result.error.message = "listen tcp: " + malformed;
        return result;
    }
    // The host as written, brackets and all, for messages and for telling "" from "[::]".
    const std::string_view host = address.substr(0, address.size() - hostPort.port.size() - 1);
    const PortResult port = resolvePort(hostPort.port);
    if (port.error) {
        result.error.message = "listen tcp: " + port.error.message;
        return result;
    }
    SocketAddress socketAddress;
    if (!parseHost(hostPort, port.port, socketAddress)) {
        result.error.message = "listen tcp: lookup " + std::string(host) + ": no such host";
        return result;
    }
    // Names the port by number even if the address gave a service name, and starts every system
    // call failure below.
    const std::string context =
        "listen tcp " + std::string(host) + ":" + std::to_string(port.port) + ": ";

    Fd fd(::socket(socketAddress.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // Only the empty host falls back to IPv4. An explicit "[::]" asked for IPv6 and reports the
    // socket error instead.
    if (!fd.valid() && errno == EAFNOSUPPORT && host.empty()) {
        // No IPv6 on this system: all local IPv4 addresses instead.
        auto &in4 = reinterpret_cast<sockaddr_in &>(socketAddress.storage);
        // Clears the IPv6 fields parseHost wrote to the same storage before the IPv4 ones go in.
        in4 = sockaddr_in{};
        in4.sin_family = AF_INET;
        in4.sin_addr.s_addr = htonl(INADDR_ANY);
        in4.sin_port = htons(static_cast<std::uint16_t>(port.port));
        socketAddress.length = sizeof in4;
        socketAddress.family = AF_INET;
        fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    }
    if (!fd.valid()) {
        result.error = osError(context + "socket", errno);
        return result;
    }
    const int s = fd.get();
    // These come before bind because address reuse and the dual-stack setting must be in place by
    // then. IPV6_V6ONLY is turned off only for the empty host; "[::]" keeps the system's default.
    // The chain stops at the first refusal, which leaves that call's errno for the message.
    const bool optionsSet = setOption(s, SOL_SOCKET, SO_REUSEADDR, 1) &&
                            (socketAddress.family != AF_INET6 || !host.empty() ||
                             setOption(s, IPPROTO_IPV6, IPV6_V6ONLY, 0)) &&
                            setConnectionOptions(s);
    if (!optionsSet) {
        result.error = osError(context + "setsockopt", errno);
        return result;
    }
    if (::bind(s, reinterpret_cast<const sockaddr *>(&socketAddress.storage),
               socketAddress.length) != 0) {
        result.error = osError(context + "bind", errno);
        return result;
    }
    // The kernel caps the backlog at net.core.somaxconn; ask for as much as it allows.
    if (::listen(s, 65535) != 0) {
        result.error = osError(context + "listen", errno);
        return result;
    }
    // Asks the kernel for the address because port 0 in the request is replaced by a port the
    // system picked.
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&bound), &boundLength);
    result.listener.name = formatName(bound);
    // Both families keep the port at the same place.
    result.listener.port = ntohs(reinterpret_cast<const sockaddr_in &>(bound).sin_port);
    result.listener.fd = std::move(fd);
    return result;
}

// Used on the listening socket, whose accepted connections inherit the options, and on single
// connections where they do not. Stops at the first option refused.
bool setConnectionOptions(int fd) {
    return setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1) &&
           setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) &&
           setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, keepAliveSeconds) &&
           setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, keepAliveSeconds);
}

// Nullopt means nothing was passed to this process and the caller may open its own socket; a
// result with an error means something was passed but cannot be used.
std::optional<ListenResult> inheritedListener(std::string_view address) {
    // Both values are copied out before the loop below removes the variables.
    const std::optional<std::string> pid = numberIn("LISTEN_PID");
    const std::optional<std::string> count = numberIn("LISTEN_FDS");
    for (const char *name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES", "LISTEN_PIDFDID"}) {
        (void)::unsetenv(name);
    }
    // The variables can be left over from a parent process, so a LISTEN_PID other than our own
    // means the descriptors are not meant for us.
    if (!pid || !count || std::strtoll(pid->c_str(), nullptr, 10) != ::getpid() ||
        std::strtoll(count->c_str(), nullptr, 10) == 0) {
        return std::nullopt;
    }
    ListenResult result;
    if (std::strtoll(count->c_str(), nullptr, 10) != 1) {
        result.error.message = "listen tcp: LISTEN_FDS=" + *count + ": one socket expected";
        return result;
    }
    const int fd = firstPassedFd;
    const std::string context = "listen tcp: inherited descriptor " + std::to_string(fd) + ": ";
    if (std::string reason = notAListener(fd); !reason.empty()) {
        result.error.message = context + reason;
        return result;
    }
    // systemd-socket-activate hands over a blocking socket: accept would then wait in the
    // kernel, past every wake-up of the loops.
    const int flags = ::fcntl(fd, F_GETFL);
    // F_SETFL replaces the status flags, so the ones already set are read first and kept.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        result.error = osError(context + "fcntl", errno);
        return result;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &boundLength);
    const int port = ntohs(reinterpret_cast<const sockaddr_in &>(bound).sin_port);
    // The start-up line has named the address's port: it must be the one served, unless the
    // system was to choose it.
    HostPort hostPort;
    if (std::string malformed = splitHostPort(address, hostPort); !malformed.empty()) {
        result.error.message = "listen tcp: " + malformed;
        return result;
    }
    const PortResult named = resolvePort(hostPort.port);
    if (named.error) {
        result.error.message = "listen tcp: " + named.error.message;
        return result;
    }
    // Only the port is compared, not the host. With ":0" any bound port is accepted; with ":8080"
    // a socket bound to 9090 is refused.
    if (named.port != 0 && named.port != port) {
        result.error.message = "listen tcp :" + std::to_string(named.port) +
                               ": inherited descriptor " + std::to_string(fd) + ": bound to port " +
                               std::to_string(port);
        return result;
    }
    // Descriptor 3 goes into the result only after every check has passed; the error returns above
    // leave it open.
    result.listener.fd.reset(fd);
    result.listener.name = formatName(bound);
    result.listener.port = port;
    result.listener.inherited = true;
    // One differing option is enough: a socket with no-delay and keep-alive on but a 7200 s idle
    // time still has all four set on each connection.
    result.listener.setsOptions = !(hasOption(fd, IPPROTO_TCP, TCP_NODELAY, 1) &&
                                    hasOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) &&
                                    hasOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, keepAliveSeconds) &&
                                    hasOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, keepAliveSeconds));
    return result;
}

} // namespace http
