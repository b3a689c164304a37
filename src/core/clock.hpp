#pragma once
// Clocks that components take from outside, so that tests can set the time.
#include <chrono>
#include <cstdint>
#include <functional>

namespace tolvane {

// Milliseconds since 1970.
using WallClock = std::function<std::int64_t()>;
// Milliseconds on a clock that never goes back.
using MonotonicClock = std::function<std::int64_t()>;

inline std::int64_t wallMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline std::int64_t monotonicMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace tolvane
