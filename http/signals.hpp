#pragma once

// What termination signals do to the process.

namespace http {

// Makes SIGTERM and SIGINT end the process at once, as they do anywhere else, when it is PID 1 of
// its PID namespace (a container's entrypoint), where the kernel drops signals that have no
// handler. It then exits with 128 plus the signal's number, the status a shell reports for a
// process the signal killed. Elsewhere it installs nothing, and the default action holds.
void endOnTerminationAsPid1();

// Makes SIGQUIT call `onQuit`, which may make only async-signal-safe calls: the signal of a
// graceful stop, by the convention of web servers and their container images. PID 1 or not;
// without it, SIGQUIT would end the process with a core dump, which supervisors count as a
// failure.
void onQuit(void (*handler)(int));

// Holds SIGQUIT back from this thread while it lives, and from the threads it starts meanwhile
// for good.
class QuitBlocked {
  public:
    QuitBlocked();
    ~QuitBlocked();
    QuitBlocked(const QuitBlocked &) = delete;
    QuitBlocked &operator=(const QuitBlocked &) = delete;
};

} // namespace http
