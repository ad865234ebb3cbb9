// Port text resolution, listener errors and options.

#include "http/listener.hpp"

#include "http/accept.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Reads one integer socket option. A getsockopt that fails is recorded as a test failure here, and
// the caller goes on with -1, which a check for "not 0" would let through on its own.
int option(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
    return value;
}

// `fd` moved above descriptor 3, which the protocol's socket takes: the copy the test keeps.
int aboveThree(int fd) {
    // F_DUPFD_CLOEXEC takes the lowest free descriptor from 10 up, so the copy can never land on 3
    // even if socket() itself returned 3. The original is closed either way, which leaves the
    // caller owning only the returned descriptor, or -1 if the copy failed.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return moved;
}

} // namespace

TEST(Listener, ResolvePort) {
    struct Case {
        const char *text;
        int port;
        const char *error;
    };
    // Digits, with an optional plus and leading zeros, are read as a number: "065535" gives 65535,
    // while 65536 is one too many and is an invalid port. Text that is not such a number, "-1" and
    // " 80" included, is treated as a service name and fails as an unknown one. Empty text is port
    // 0 without an error.
    const Case cases[] = {
        {"", 0, ""},
        {"0", 0, ""},
        {"5050", 5050, ""},
        {"+8080", 8080, ""},
        {"065535", 65535, ""},
        {"65535", 65535, ""},
        {"65536", 0, "address 65536: invalid port"},
        {"+", 0, "lookup tcp/+: unknown port"},
        {"-1", 0, "lookup tcp/-1: unknown port"},
        {" 80", 0, "lookup tcp/ 80: unknown port"},
        {"nosuchservice", 0, "lookup tcp/nosuchservice: unknown port"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const http::PortResult result = http::resolvePort(c.text);
        // Both halves are compared in every case: a success has an empty message, and a failure
        // leaves the port at 0.
        EXPECT_EQ(result.error.message, c.error);
        EXPECT_EQ(result.port, c.port);
    }
}

TEST(Listener, ResolvesServiceNames) {
    servent entry{};
    servent *found = nullptr;
    char storage[1024];
    // A name that is not in the database can come back as a null result with a zero return, so
    // both are checked. The strings of the entry live in `storage`.
    if (::getservbyname_r("http", "tcp", &entry, storage, sizeof storage, &found) != 0 ||
        found == nullptr) {
        GTEST_SKIP() << "no services database here";
    }
    const http::PortResult result = http::resolvePort("http");
    EXPECT_FALSE(result.error);
    // The port is expected in host byte order, although a servent stores it in network order.
    EXPECT_EQ(result.port, 80);
}

TEST(Listener, ErrorsNameTheFailedStep) {
    // Port 0 lets the kernel pick a free port. `first` has to stay alive until the second listen,
    // since its open socket is what makes the address taken.
    http::ListenResult first = http::listenTcp("127.0.0.1:0");
    ASSERT_FALSE(first.error) << first.error.message;
    const std::string port = first.listener.name.substr(first.listener.name.rfind(':') + 1);
    const http::ListenResult taken = http::listenTcp("127.0.0.1:" + port);
    EXPECT_EQ(taken.error.message,
              "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
    EXPECT_EQ(taken.error.code, EADDRINUSE);
    // A port that cannot be resolved fails before there is an address to bind, so the message has
    // none after "listen tcp", unlike the bind error above.
    EXPECT_EQ(http::listenTcp(":word").error.message, "listen tcp: lookup tcp/word: unknown port");
}

// A malformed address is named with its reason before any port or host is looked up; a port
// text with a colon in it (BACKEND_PORT=:18089) makes one.
TEST(Listener, MalformedAddresses) {
    struct Case {
        const char *address;
        const char *error;
    };
    const Case cases[] = {
        {"::18089", "listen tcp: address ::18089: too many colons in address"},
        {":1:2", "listen tcp: address :1:2: too many colons in address"},
        {"::", "listen tcp: address ::: too many colons in address"},
        {"5050", "listen tcp: address 5050: missing port in address"},
        {"", "listen tcp: address : missing port in address"},
        {"[::1]", "listen tcp: address [::1]: missing port in address"},
        {"[::1]x:80", "listen tcp: address [::1]x:80: missing port in address"},
        {"[::1]:80:80", "listen tcp: address [::1]:80:80: too many colons in address"},
        {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
        {"a[b:80", "listen tcp: address a[b:80: unexpected '[' in address"},
        {"[[::1]:80", "listen tcp: address [[::1]:80: unexpected '[' in address"},
        {"a]:80", "listen tcp: address a]:80: unexpected ']' in address"},
        {":]", "listen tcp: address :]: unexpected ']' in address"},
        {":[", "listen tcp: address :[: unexpected '[' in address"},
        // Well formed, but the port or the host is not there.
        {":70000", "listen tcp: address 70000: invalid port"},
        {":word", "listen tcp: lookup tcp/word: unknown port"},
        {"nohost.invalid:0", "listen tcp: lookup nohost.invalid: no such host"},
        {"[zz]:0", "listen tcp: lookup [zz]: no such host"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(http::listenTcp(c.address).error.message, c.error) << c.address;
    }
    // Brackets around an IPv6 literal, and around the any-address, still listen.
    for (const char *address : {"[::1]:0", "[::]:0", "127.0.0.1:0", ":0"}) {
        // Port 0 keeps these from clashing with a port in use. The two IPv6 addresses need a host
        // with IPv6 enabled.
        const http::ListenResult listened = http::listenTcp(address);
        EXPECT_FALSE(listened.error) << address << ": " << listened.error.message;
    }
}

TEST(Listener, AcceptedConnectionsCarryTheOptions) {
    http::ListenResult listened = http::listenTcp(":0");
    ASSERT_FALSE(listened.error) << listened.error.message;
    sockaddr_in6 bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(
        ::getsockname(listened.listener.fd.get(), reinterpret_cast<sockaddr *>(&bound), &length),
        0);
    EXPECT_EQ(option(listened.listener.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY), 0) << "dual-stack";
    EXPECT_EQ(option(listened.listener.fd.get(), SOL_SOCKET, SO_REUSEADDR), 1);

    // Reach it over IPv4: the dual-stack socket takes both families.
    http::Fd client(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Both fields hold network byte order, so the port is copied without conversion.
    address.sin_port = bound.sin6_port;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // A plain accept4 sets no TCP options, so whatever the checks below find on the connection was
    // passed on by the listening socket.
    http::Fd accepted(::accept4(listened.listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());
    EXPECT_NE(option(accepted.get(), IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(option(accepted.get(), SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(option(accepted.get(), IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(option(accepted.get(), IPPROTO_TCP, TCP_KEEPINTVL), 15);
}

// A supervisor's socket keeps the options it was given; connections accepted from it get the
// ones every connection gets all the same, set on each where the listener does not pass them on.
TEST(Listener, InheritedListenerConnectionsCarryTheOptions) {
    // Descriptor 3 is where the protocol puts the socket: whatever this process has there is
    // put back afterwards.
    const int saved = ::fcntl(3, F_DUPFD_CLOEXEC, 10);
    for (const bool preset : {false, true}) {
        SCOPED_TRACE(preset ? "options set by the supervisor" : "no options");
        http::Fd held(aboveThree(::socket(AF_INET, SOCK_STREAM, 0))); // blocking, as handed over
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        // Set before listen, so that connections accepted from this socket inherit the options.
        if (preset) {
            ASSERT_TRUE(http::setConnectionOptions(held.get()));
        }
        ASSERT_EQ(::listen(held.get(), 16), 0);
        socklen_t length = sizeof address;
        // The bind asked for port 0. This writes the chosen port back into `address`, which the
        // port check and the client's connect below rely on.
        ASSERT_EQ(::getsockname(held.get(), reinterpret_cast<sockaddr *>(&address), &length), 0);
        // dup2 leaves close-on-exec off on the new descriptor, and the socket was created
        // blocking, so the two flags checked below can only have been set by inheritedListener.
        ASSERT_EQ(::dup2(held.get(), 3), 3);
        ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
        ::setenv("LISTEN_FDS", "1", 1);
        ::setenv("LISTEN_FDNAMES", "backend.socket", 1);

        std::optional<http::ListenResult> inherited = http::inheritedListener();
        ASSERT_TRUE(inherited);
        ASSERT_FALSE(inherited->error) << inherited->error.message;
        // Refers into `inherited`, so it must not be used after the reset at the end of the pass.
        const http::Listener &listener = inherited->listener;
        EXPECT_EQ(listener.fd.get(), 3);
        EXPECT_EQ(listener.port, ntohs(address.sin_port));
        EXPECT_TRUE(listener.inherited);
        // Setting options on each connection is needed only when the listener has none to pass on.
        EXPECT_EQ(listener.setsOptions, !preset);
        EXPECT_NE(::fcntl(3, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(3, F_GETFD) & FD_CLOEXEC, 0);
        for (const char *name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
            EXPECT_EQ(::getenv(name), nullptr) << name << " is left for a child to take";
        }
        EXPECT_EQ(option(3, IPPROTO_TCP, TCP_NODELAY) != 0, preset) << "the listener is as it was";

        http::Fd client(::socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr *>(&address), sizeof address),
                  0);
        http::Fd accepted;
        // The client is already connected, so a connection is waiting and the loop returns after
        // taking it, without a second thread. The callback gets a bare descriptor, and `accepted`
        // becomes its owner.
        const http::Error error = http::acceptLoop(
            listener, [&](int fd) { accepted.reset(fd); }, http::AcceptMode::untilAccepted);
        ASSERT_FALSE(error) << error.message;
        ASSERT_TRUE(accepted.valid());
        EXPECT_NE(option(accepted.get(), IPPROTO_TCP, TCP_NODELAY), 0);
        EXPECT_NE(option(accepted.get(), SOL_SOCKET, SO_KEEPALIVE), 0);
        EXPECT_EQ(option(accepted.get(), IPPROTO_TCP, TCP_KEEPIDLE), 15);
        EXPECT_EQ(option(accepted.get(), IPPROTO_TCP, TCP_KEEPINTVL), 15);
        inherited.reset(); // closes descriptor 3
    }
    // `saved` is -1 when descriptor 3 was not open at the start, and then there is nothing to put
    // back.
    if (saved >= 0) {
        ::dup2(saved, 3);
        ::close(saved);
    }
}
