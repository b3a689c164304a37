#pragma once
// Waits for a condition that another thread brings about. The limit only bounds a failing
// test; a passing one returns as soon as the condition holds.
#include <chrono>
#include <thread>

namespace tolvane::testing {

template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace tolvane::testing
