#pragma once
// Serial queues: one io_context run by exactly one thread, so work posted to it needs no
// lock of its own. The main queue is where windows, alerts and the ready handler run.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tolvane {

class SerialQueue {
  public:
    explicit SerialQueue(std::string name);
    ~SerialQueue();  // stops the loop and joins the thread
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    asio::io_context& context() { return context_; }
    asio::io_context::executor_type executor() { return context_.get_executor(); }
    void post(std::function<void()> work) { asio::post(context_, std::move(work)); }
    bool onQueue() const { return std::this_thread::get_id() == thread_.get_id(); }
    // Runs the work on the queue and waits for it (never call from the queue itself).
    void sync(const std::function<void()>& work);

  private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

class MainQueue {
  public:
    virtual ~MainQueue() = default;
    virtual void post(std::function<void()> work) = 0;
};

// The headless main loop: the main thread runs posted work until the process ends.
class LoopMainQueue final : public MainQueue {
  public:
    void post(std::function<void()> work) override;
    [[noreturn]] void runForever();
    // Runs what is queued now and returns (tests).
    void drain();

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> work_;
};

}  // namespace tolvane
