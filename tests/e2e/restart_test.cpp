// Restarts as supervisors run them: the port free the moment a process has ended, a listening
// socket held by a supervisor and passed by systemd's protocol.

#include "harness.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <memory>
#include <string>

using namespace e2e;

namespace {

constexpr std::string_view clockRequest = "GET /clock HTTP/1.1\r\nHost: t\r\n\r\n";

} // namespace

// However the server ends, the next process binds its port with no pause: nothing of the old
// one (on io_uring, the requests its ring still had in flight) keeps the listener open.
TEST(Restart, PortIsFreeTheMomentTheProcessEnds) {
    for (const int signal : {SIGTERM, SIGINT, SIGKILL}) {
        SCOPED_TRACE(::strsignal(signal));
        auto server = std::make_unique<ServerProcess>(ServerProcess::Options{"0", 0});
        const int port = server->listeningPort();
        ASSERT_GT(port, 0);
        const std::string portText = std::to_string(port);
        int listened = 0;
        for (int round = 0; round < 20; ++round) {
            // Open as the process ends: one served and kept, one halfway through its head, one
            // that sent nothing.
            Client served(port);
            Client partial(port);
            const Client silent(port);
            ASSERT_TRUE(served.send(clockRequest));
            ASSERT_TRUE(served.readReply());
            ASSERT_TRUE(partial.send("GET /clock HTTP/1.1\r\nHo"));
            ASSERT_EQ(server->endWith(signal), 128 + signal);
            server = std::make_unique<ServerProcess>(ServerProcess::Options{portText, 0});
            if (server->listeningPort() == port) {
                ++listened;
            } else {
                ADD_FAILURE() << "round " << round << ": " << server->waitForStdout(2);
            }
        }
        EXPECT_EQ(listened, 20);
    }
}
