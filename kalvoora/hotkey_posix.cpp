// The hotkey thread's queue in the native build, where there is no Windows desktop: thread
// queues of this process, in which posts and the quit message work and no key is ever pressed.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "kalvoora/hotkey.h"

namespace kalvoora::hotkey {

namespace {
// Thread queues of this process: posts and the quit message work, no key is ever pressed.
class ProcessHotkeyQueue : public HotkeyQueue {
  public:
    void PeekMessageW() override {
        std::lock_guard<std::mutex> g(lock_);
        queues_[id_of_this_thread()];
    }
    unsigned long GetCurrentThreadId() override { return id_of_this_thread(); }
    Registration RegisterHotKey(int, unsigned, unsigned) override { return {true, 0}; }
    void UnregisterHotKey(int) override {}
    int GetMessageW(Message& out) override {
        std::unique_lock<std::mutex> g(lock_);
        auto& q = queues_[id_of_this_thread()];
        cv_.wait(g, [&q] { return !q.empty(); });
        out = q.front();
        q.pop_front();
        return out.message == MSG_QUIT ? 0 : 1;
    }
    void PostThreadMessageW(unsigned long thread_id, unsigned message) override {
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = queues_.find(thread_id);
            if (it == queues_.end()) return;
            it->second.push_back(Message{message, 0});
        }
        cv_.notify_all();
    }
    short GetAsyncKeyState(int) override { return 0; }

  private:
    static unsigned long id_of_this_thread() {
        static std::atomic<unsigned long> next{1};
        thread_local const unsigned long id = next++;
        return id;
    }
    std::mutex lock_;
    std::condition_variable cv_;
    std::map<unsigned long, std::deque<Message>> queues_;
};
}  // namespace

HotkeyQueue& system_hotkey_queue() {
    static ProcessHotkeyQueue* queue = new ProcessHotkeyQueue;
    return *queue;
}

// Sleeps here already keep to the time asked for.
FineSleeps::FineSleeps() = default;
FineSleeps::~FineSleeps() = default;

}  // namespace kalvoora::hotkey
