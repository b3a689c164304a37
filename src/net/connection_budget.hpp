#pragma once
// How many connections a listener keeps open at once, and how long each may take to deliver
// its request. Used on one serial queue only, so it needs no lock.
#include <chrono>

namespace tolvane {

class FraymarkConnectionBudget {
  public:
    // The most LAN connections open at once.
    static constexpr int wifiLimit = 32;
    // A connection's request must be complete this long after acceptance; reads do not extend it.
    static constexpr std::chrono::seconds idleTimeout{10};

    explicit FraymarkConnectionBudget(int limit = wifiLimit) : limit_(limit) {}

    // Takes a place when one is free.
    bool admit() {
        if (open_ >= limit_) return false;
        ++open_;
        return true;
    }

    // Gives a place back; never below zero.
    void release() {
        if (open_ > 0) --open_;
    }

    int limit() const { return limit_; }
    int open() const { return open_; }

  private:
    int limit_;
    int open_ = 0;
};

}  // namespace tolvane
