#include "http/signals.hpp"

#include <csignal>
#include <initializer_list>
#include <pthread.h>
#include <unistd.h>

namespace http {

namespace {

// Only async-signal-safe calls: _exit ends every thread without running destructors or flushing,
// which is what the default action would have done, without a core.
void endNow(int signal) {
    ::_exit(128 + signal);
}

// Without SA_RESTART: a wait the signal interrupts ends with EINTR.
void handle(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(signal, &action, nullptr);
}

sigset_t quitSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGQUIT);
    return set;
}

} // namespace

void endOnTerminationAsPid1() {
    if (::getpid() != 1) {
        return;
    }
    for (const int signal : {SIGTERM, SIGINT}) {
        handle(signal, endNow);
    }
}

void onQuit(void (*handler)(int)) {
    // No SA_RESTART: the serving thread's wait ends with EINTR, which a sanitizer's runtime
    // needs to run a handler it held back; the waits there take EINTR as a wake-up.
    handle(SIGQUIT, handler);
}

QuitBlocked::QuitBlocked() {
    const sigset_t set = quitSet();
    (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

QuitBlocked::~QuitBlocked() {
    const sigset_t set = quitSet();
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

} // namespace http
