#include "core/queues.hpp"

#include <pthread.h>

#include <future>

#include "core/log.hpp"

namespace tolvane {

SerialQueue::SerialQueue(std::string name)
    : guard_(asio::make_work_guard(context_)), thread_([this, name] {
          pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
          // A work item that throws ends that item only: it is logged, and run(), which the
          // exception left, is simply called again. The line's text is made before anything
          // can fail.
          const std::string failing = "[Tolvane] work on " + name;
          for (;;) {
              try {
                  context_.run();
                  return;
              } catch (...) {
                  log::failed(failing);
              }
          }
      }) {}

SerialQueue::~SerialQueue() {
    guard_.reset();
    context_.stop();
    if (thread_.joinable()) thread_.join();
}

void SerialQueue::sync(const std::function<void()>& work) {
    std::promise<void> done;
    post([&] {
        // The caller is released also when the work throws (the queue logs it).
        struct Release {
            std::promise<void>& done;
            ~Release() { done.set_value(); }
        } release{done};
        work();
    });
    done.get_future().wait();
}

void LoopMainQueue::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    ready_.notify_one();
}

void LoopMainQueue::runForever() {
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return !work_.empty(); });
            next = std::move(work_.front());
            work_.pop_front();
        }
        try {
            next();
        } catch (...) {
            log::failed("[Tolvane] work on the main queue");
        }
    }
}

void LoopMainQueue::drain() {
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (work_.empty()) return;
            next = std::move(work_.front());
            work_.pop_front();
        }
        next();
    }
}

}  // namespace tolvane
