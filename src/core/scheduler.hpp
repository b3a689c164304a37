#pragma once
// Delayed work of the whole program: one timer thread, measured on the monotonic clock.
// Components take a `Schedule` from outside, so that tests run the work when they choose.
#include <cstdint>
#include <functional>

namespace tolvane {

// Runs the work once, after the delay in milliseconds, on some other thread.
using Schedule = std::function<void(std::int64_t delayMs, std::function<void()> work)>;

// The program's timer queue: the work runs on its own thread once the delay has passed (at
// once for a delay of zero or less). Work still waiting when the program ends never runs; work
// that throws is logged and ends nothing else.
void schedule(std::int64_t delayMs, std::function<void()> work);

}  // namespace tolvane
