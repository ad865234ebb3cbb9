/*
 * Reads the system's wall clock, which can step backwards when adjusted.
 */
#include "http/clock.hpp"

namespace http {

timespec realTime() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

} // namespace http
