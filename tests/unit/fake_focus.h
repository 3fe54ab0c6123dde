// In-memory stand-ins for the focus seams: top-level windows with their processes, classes and
// integrity levels, the foreground event hook with the tracker's waits, and a clock that only
// sleeping moves on.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kalvoora/base.h"
#include "kalvoora/focus.h"

namespace kalvoora::testing {

// Fake monotonic time: sleeping only moves it on, and runs what was set to happen meanwhile (at
// its own time, on the sleeping thread, in time order).
class FakeClock {
  public:
    double now() const {
        std::lock_guard<std::mutex> g(lock_);
        return now_;
    }
    void sleep(double seconds) {
        double until;
        {
            std::lock_guard<std::mutex> g(lock_);
            sleeps_.push_back(seconds);
            until = now_ + std::max(0.0, seconds);
        }
        for (;;) {
            std::function<void()> due;
            {
                std::lock_guard<std::mutex> g(lock_);
                auto first = std::min_element(
                    later_.begin(), later_.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
                if (first == later_.end() || first->first > until) {
                    now_ = std::max(now_, until);  // an action may have slept on its own
                    return;
                }
                now_ = std::max(now_, first->first);
                due = std::move(first->second);
                later_.erase(first);
            }
            due();
        }
    }
    // `action` runs when a sleep passes the fake time `at` (at once if a sleep of 0 comes then).
    // Time taken by work, not by a sleep: not among the sleeps, and no action runs.
    void spend(double seconds) {
        std::lock_guard<std::mutex> g(lock_);
        now_ += seconds;
    }
    void at(double when, std::function<void()> action) {
        std::lock_guard<std::mutex> g(lock_);
        later_.emplace_back(when, std::move(action));
    }
    std::vector<double> sleeps() const {
        std::lock_guard<std::mutex> g(lock_);
        return sleeps_;
    }
    base::Clock clock() {
        return [this] { return now(); };
    }
    base::Sleep sleeper() {
        return [this](double s) { sleep(s); };
    }

  private:
    mutable std::mutex lock_;
    double now_ = 0.0;
    std::vector<double> sleeps_;
    std::vector<std::pair<double, std::function<void()>>> later_;
};

// Top-level windows by handle, with their process, class and whether they still exist.
class FakeWindows : public focus::Windows {
  public:
    struct Window {
        unsigned long pid = 0;
        std::string class_name;
        bool exists = true;
        bool visible = true;
        bool cloaked = false;
    };
    static constexpr unsigned long OWN_PID = 100;
    static constexpr unsigned long MEDIUM = 0x2000;
    static constexpr unsigned long HIGH = 0x3000;

    FakeWindows() { integrity[OWN_PID] = MEDIUM; }

    void* add(unsigned long pid, const std::string& class_name) {
        std::lock_guard<std::mutex> g(lock_);
        void* handle = reinterpret_cast<void*>(0x1000 + 8 * (windows_.size() + 1));
        windows_[handle] = {pid, class_name, true};
        return handle;
    }
    void set_foreground(void* window) {
        std::lock_guard<std::mutex> g(lock_);
        foreground_ = window;
    }
    void set_shown(void* window, bool visible, bool cloaked) {
        std::lock_guard<std::mutex> g(lock_);
        windows_[window].visible = visible;
        windows_[window].cloaked = cloaked;
    }
    void close(void* window) {
        std::lock_guard<std::mutex> g(lock_);
        windows_[window].exists = false;
        if (foreground_ == window) foreground_ = nullptr;
    }
    std::vector<void*> focus_moves() const {
        std::lock_guard<std::mutex> g(lock_);
        return focus_moves_;
    }
    // Integrity levels by process; a process missing here has a token that cannot be read.
    std::map<unsigned long, unsigned long> integrity;
    // Program paths by process; a process missing here has a path that cannot be read.
    std::map<unsigned long, std::string> image_paths;
    int failing_foreground_calls = 0;  // this many GetForegroundWindow calls throw
    // A moved focus shows only after this many GetForegroundWindow calls (none until then); a
    // negative value: the move is refused and the foreground stays.
    int activation_lag = 0;
    // Calls that look at a window or its process beyond GetForegroundWindow and IsWindow.
    std::atomic<int> looks{0};

    void* GetForegroundWindow() override {
        std::lock_guard<std::mutex> g(lock_);
        if (failing_foreground_calls > 0) {
            --failing_foreground_calls;
            throw std::runtime_error("sample failed");
        }
        if (pending_ != nullptr) {
            if (lag_left_ > 0) {
                --lag_left_;
                return nullptr;
            }
            foreground_ = pending_;
            pending_ = nullptr;
        }
        return foreground_;
    }
    unsigned long GetWindowThreadProcessId(void* window) override {
        ++looks;
        std::lock_guard<std::mutex> g(lock_);
        auto it = windows_.find(window);
        return it != windows_.end() && it->second.exists ? it->second.pid : 0;
    }
    std::string GetClassNameW(void* window) override {
        ++looks;
        std::lock_guard<std::mutex> g(lock_);
        auto it = windows_.find(window);
        return it != windows_.end() && it->second.exists ? it->second.class_name : "";
    }
    bool IsWindow(void* window) override {
        std::lock_guard<std::mutex> g(lock_);
        auto it = windows_.find(window);
        return it != windows_.end() && it->second.exists;
    }
    bool IsWindowVisible(void* window) override {
        ++looks;
        std::lock_guard<std::mutex> g(lock_);
        auto it = windows_.find(window);
        return it != windows_.end() && it->second.exists && it->second.visible;
    }
    bool is_cloaked(void* window) override {
        ++looks;
        std::lock_guard<std::mutex> g(lock_);
        auto it = windows_.find(window);
        return it != windows_.end() && it->second.exists && it->second.cloaked;
    }
    std::string process_image_path(unsigned long process_id) override {
        ++looks;
        std::lock_guard<std::mutex> g(lock_);
        auto it = image_paths.find(process_id);
        return it == image_paths.end() ? "" : it->second;
    }
    void SetForegroundWindow(void* window) override {
        std::lock_guard<std::mutex> g(lock_);
        focus_moves_.push_back(window);
        if (activation_lag < 0) return;
        pending_ = window;
        lag_left_ = activation_lag;
    }
    unsigned long own_process_id() override { return OWN_PID; }
    std::optional<unsigned long> process_integrity_level(unsigned long process_id) override {
        ++looks;
        std::lock_guard<std::mutex> g(lock_);
        auto it = integrity.find(process_id);
        if (it == integrity.end()) return std::nullopt;
        return it->second;
    }

  private:
    mutable std::mutex lock_;
    std::map<void*, Window> windows_;
    void* foreground_ = nullptr;
    void* pending_ = nullptr;  // a moved focus still on its way
    int lag_left_ = 0;
    std::vector<void*> focus_moves_;
};

// The foreground event hook and the tracker thread's waits, driven by the test: events are
// handed to the hook inside the tracker's wait, and a wait with a time ends only when the test
// lets that time run out, or at the quit message.
class FakeForegroundEvents : public focus::ForegroundEvents {
  public:
    static constexpr unsigned long THREAD_ID = 7;
    bool hook_accepted = true;  // set before the tracker starts

    void PeekMessageW() override {
        std::lock_guard<std::mutex> g(lock_);
        queue_made_ = true;
    }
    unsigned long GetCurrentThreadId() override { return THREAD_ID; }
    bool SetWinEventHook(std::function<void(void*)> on_foreground) override {
        std::lock_guard<std::mutex> g(lock_);
        ++hooks_;
        if (hook_accepted) callback_ = std::move(on_foreground);
        return hook_accepted;
    }
    void UnhookWinEvent() override {
        std::lock_guard<std::mutex> g(lock_);
        ++unhooks_;
        callback_ = nullptr;
    }
    bool wait(double seconds) override {
        std::unique_lock<std::mutex> g(lock_);
        waits_.push_back(seconds);
        for (;;) {
            while (!events_.empty()) {
                void* window = events_.front();
                events_.pop_front();
                const auto callback = callback_;
                g.unlock();
                if (callback) callback(window);
                g.lock();
            }
            if (quit_) return false;
            if (seconds >= 0 && elapse_ > 0) {
                --elapse_;
                return true;
            }
            idle_ = true;
            changed_.notify_all();
            changed_.wait_for(g, std::chrono::seconds(10));
            idle_ = false;
        }
    }
    void post_quit(unsigned long thread_id) override {
        {
            std::lock_guard<std::mutex> g(lock_);
            quits_.push_back(thread_id);
            quit_ = true;
        }
        changed_.notify_all();
    }

    // Queued for the tracker's current or next wait.
    void deliver(std::initializer_list<void*> windows) {
        {
            std::lock_guard<std::mutex> g(lock_);
            events_.insert(events_.end(), windows);
        }
        changed_.notify_all();
    }
    // The time of the tracker's current (or next) wait with a limit runs out.
    void elapse() {
        {
            std::lock_guard<std::mutex> g(lock_);
            ++elapse_;
        }
        changed_.notify_all();
    }
    // Waits (at most 10 s) until the tracker sits in its `n`th wait with nothing left to do.
    [[nodiscard]] bool settled_in_wait(std::size_t n) {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, std::chrono::seconds(10), [&] {
            return waits_.size() == n && idle_ && events_.empty() && elapse_ == 0;
        });
    }
    std::vector<double> waits() const {
        std::lock_guard<std::mutex> g(lock_);
        return waits_;
    }
    int hooks() const {
        std::lock_guard<std::mutex> g(lock_);
        return hooks_;
    }
    int unhooks() const {
        std::lock_guard<std::mutex> g(lock_);
        return unhooks_;
    }
    std::vector<unsigned long> quits() const {
        std::lock_guard<std::mutex> g(lock_);
        return quits_;
    }
    bool queue_made() const {
        std::lock_guard<std::mutex> g(lock_);
        return queue_made_;
    }

  private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::function<void(void*)> callback_;
    std::deque<void*> events_;
    std::vector<double> waits_;
    std::vector<unsigned long> quits_;
    int elapse_ = 0;
    int hooks_ = 0;
    int unhooks_ = 0;
    bool quit_ = false;
    bool idle_ = false;
    bool queue_made_ = false;
};

}  // namespace kalvoora::testing
