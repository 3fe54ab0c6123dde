// The native event loop: one-shot timers kept in due order and wakes, waited for on a condition
// variable.
// It lets native tests and tools run the overlay's real loop.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "kalvoora/overlay.h"

namespace kalvoora::overlay {

namespace {

// Callbacks and the wake handler run on the thread inside run(), one at a time, while the other
// methods only change state under lock_ and signal wake_. The loop rechecks that state after each
// wait or call, in the order stop, wake, earliest timer. Nothing sets stopped_ back, so a later
// run() returns at once.
class PosixLoop : public EventLoop {
  public:
    void schedule(double seconds, std::function<void()> callback) override {
        // Zero or negative seconds give a time already reached, so the callback runs on the next
        // free pass.
        const auto due = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(seconds));
        std::lock_guard guard(lock_);
        timers_.emplace(due, std::move(callback));
        wake_.notify_one();
    }

    void wake() override {
        std::lock_guard guard(lock_);
        // A flag, not a count: three wakes before the loop looks give one handler call.
        woken_ = true;
        wake_.notify_one();
    }

    void set_wake_handler(std::function<void()> handler) override {
        std::lock_guard guard(lock_);
        on_wake_ = std::move(handler);
    }

    void run() override {
        std::unique_lock guard(lock_);
        while (!stopped_) {
            if (woken_) {
                // Cleared before the handler runs, so a wake arriving during it causes another
                // call.
                woken_ = false;
                std::function<void()> handler = on_wake_;
                guard.unlock();
                if (handler) handler();
                guard.lock();
                continue;
            }
            if (timers_.empty()) {
                // Nothing due: wait in bounded steps for a timer or stop().
                wake_.wait_for(guard, std::chrono::seconds(1));
                continue;
            }
            auto first = timers_.begin();
            if (std::chrono::steady_clock::now() < first->first) {
                wake_.wait_until(guard, first->first);
                continue;
            }
            // Moved out and erased before unlocking, because the callback may itself call
            // schedule() or stop(), which need lock_ and change timers_.
            std::function<void()> callback = std::move(first->second);
            timers_.erase(first);
            guard.unlock();
            callback();
            guard.lock();
        }
    }

    void stop() override {
        std::lock_guard guard(lock_);
        stopped_ = true;
        // Timers still waiting are dropped without running; a callback already taken out by run()
        // finishes.
        timers_.clear();
        wake_.notify_all();
    }

    void* root() const override { return nullptr; }

  private:
    std::mutex lock_;
    std::condition_variable wake_;
    // A multimap, so timers with equal due times are all kept and run in the order they were
    // added.
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
    std::function<void()> on_wake_;
    bool woken_ = false;
    bool stopped_ = false;
};

}  // namespace

std::unique_ptr<EventLoop> make_event_loop() {
    return std::make_unique<PosixLoop>();
}

// No status window natively.
std::unique_ptr<View> make_platform_view() {
    return make_headless_view();
}

}  // namespace kalvoora::overlay
