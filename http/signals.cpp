#include "http/signals.hpp"

#include <csignal>
#include <initializer_list>
#include <unistd.h>

namespace http {

namespace {

// Only async-signal-safe calls: _exit ends every thread without running destructors or flushing,
// which is what the default action would have done, without a core.
void endNow(int signal) {
    ::_exit(128 + signal);
}

} // namespace

void endOnTerminationAsPid1() {
    if (::getpid() != 1) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = endNow;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT}) {
        (void)::sigaction(signal, &action, nullptr);
    }
}

void onQuit(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    (void)::sigaction(SIGQUIT, &action, nullptr);
}

} // namespace http
