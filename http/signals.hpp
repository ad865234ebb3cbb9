#pragma once

// What termination signals do to the process.

namespace http {

// Makes SIGTERM and SIGINT end the process at once, as they do anywhere else, when it is PID 1 of
// its PID namespace (a container's entrypoint), where the kernel drops signals that have no
// handler. It then exits with 128 plus the signal's number, the status a shell reports for a
// process the signal killed. Elsewhere it installs nothing, and the default action holds.
void endOnTerminationAsPid1();

} // namespace http
