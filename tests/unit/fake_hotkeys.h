// A thread message queue and keyboard in memory, for the hotkey thread: the test delivers
// hotkey messages, decides which registrations fail, and holds or releases keys.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kalvoora/hotkey.h"
#include "test_support.h"

namespace kalvoora::testing {

class FakeHotkeyQueue : public hotkey::HotkeyQueue {
  public:
    static constexpr unsigned long THREAD_ID = 4242;

    void PeekMessageW() override { log("peek"); }
    unsigned long GetCurrentThreadId() override { return THREAD_ID; }
    Registration RegisterHotKey(int id, unsigned mods, unsigned vk) override {
        std::lock_guard<std::mutex> g(lock_);
        calls_.push_back("register " + std::to_string(id) + " " + std::to_string(mods) + " " +
                         std::to_string(vk));
        if (taken_.count({mods & ~hotkey::MODIFIER_NOREPEAT, vk})) return {false, 1409};
        return {true, 0};
    }
    void UnregisterHotKey(int id) override { log("unregister " + std::to_string(id)); }
    int GetMessageW(Message& out) override {
        std::unique_lock<std::mutex> g(lock_);
        idle_ = true;
        cv_.notify_all();
        // Never blocks a test for good: a loop nobody stops ends as on a queue error.
        const bool got =
            cv_.wait_for(g, std::chrono::seconds(30), [this] { return !messages_.empty(); });
        idle_ = false;
        if (!got) return -1;
        out = messages_.front();
        messages_.pop_front();
        ++handled_;
        if (out.message == hotkey::MSG_QUIT) return 0;
        return out.message == FAIL ? -1 : 1;
    }
    void PostThreadMessageW(unsigned long thread_id, unsigned message) override {
        log("post " + std::to_string(message));
        if (thread_id == THREAD_ID) deliver(message, 0);
    }
    short GetAsyncKeyState(int vk) override {
        std::lock_guard<std::mutex> g(lock_);
        polled_vks_.insert(vk);
        const bool down = down_.count(vk) > 0;
        if (!down) ++polls_while_up_;
        return down ? static_cast<short>(0x8000) : 0;
    }

    // What the system would put in the queue.
    void deliver(unsigned message, std::uintptr_t wparam) {
        {
            std::lock_guard<std::mutex> g(lock_);
            messages_.push_back(Message{message, wparam});
        }
        cv_.notify_all();
    }
    void press_hotkey(int id = hotkey::ID_MAIN) {
        deliver(hotkey::MSG_HOTKEY, static_cast<std::uintptr_t>(id));
    }
    // True once the loop has handled everything delivered so far and waits for more.
    bool wait_idle(double seconds = 10.0) {
        std::unique_lock<std::mutex> g(lock_);
        return cv_.wait_for(g, std::chrono::duration<double>(seconds),
                            [this] { return idle_ && messages_.empty(); });
    }
    void take(unsigned mods, unsigned vk) {
        std::lock_guard<std::mutex> g(lock_);
        taken_.insert({mods, vk});
    }
    void set_down(int vk, bool down) {
        std::lock_guard<std::mutex> g(lock_);
        if (down) {
            down_.insert(vk);
        } else {
            down_.erase(vk);
            polls_while_up_ = 0;
        }
    }
    // The watcher has looked at the key since it went up.
    bool seen_up() {
        std::lock_guard<std::mutex> g(lock_);
        return polls_while_up_ > 0;
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> g(lock_);
        return calls_;
    }
    void clear_calls() {
        std::lock_guard<std::mutex> g(lock_);
        calls_.clear();
    }
    std::set<int> polled_vks() {
        std::lock_guard<std::mutex> g(lock_);
        return polled_vks_;
    }

    static constexpr unsigned FAIL = 0xFFFF;  // delivered: GetMessageW reports an error

  private:
    void log(const std::string& call) {
        std::lock_guard<std::mutex> g(lock_);
        calls_.push_back(call);
    }
    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<Message> messages_;
    std::vector<std::string> calls_;
    std::set<std::pair<unsigned, unsigned>> taken_;
    std::set<int> down_;
    std::set<int> polled_vks_;
    long polls_while_up_ = 0;
    long handled_ = 0;
    bool idle_ = false;
};

// A clock the test moves by hand.
class ManualClock {
  public:
    explicit ManualClock(double start = 100.0) : now_(start) {}
    double operator()() const { return now_.load(); }
    void set(double t) { now_ = t; }
    void advance(double dt) { now_ = now_.load() + dt; }
    base::Clock fn() {
        return [this] { return now_.load(); };
    }

  private:
    std::atomic<double> now_;
};

}  // namespace kalvoora::testing
