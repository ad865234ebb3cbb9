#pragma once

#include <ctime>

namespace http {

// The serving layer's real-time clock, behind a reply's Date and a handler's now(); tests put a
// fixed one in its place.
using ClockFunction = timespec (*)();

// CLOCK_REALTIME now.
timespec realTime();

} // namespace http
