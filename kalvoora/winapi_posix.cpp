// The desktop layer in the native build, where there is no Windows desktop: named mutexes are
// known to this process only, a message box goes to standard error, and DPI does not apply.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

#include "kalvoora/winapi.h"

namespace kalvoora::winapi {

// ---- hotkey thread ----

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

// ---- end of hotkey thread ----

// ---- single instance, mutexes, message box, DPI ----

namespace {
class ProcessMutexes : public Mutexes {
  public:
    Result CreateMutexW(const std::string& name) override {
        std::lock_guard<std::mutex> g(lock_);
        const bool existed = names_[name]++ > 0;
        return {&names_[name], existed ? ERROR_ALREADY_EXISTS_CODE : 0};
    }
    Result OpenMutexW(const std::string& name) override {
        std::lock_guard<std::mutex> g(lock_);
        auto it = names_.find(name);
        if (it == names_.end() || it->second == 0) return {nullptr, 2};  // not found
        ++it->second;
        return {&it->second, 0};
    }
    void CloseHandle(void* handle) override {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& [name, count] : names_) {
            if (&count == handle && count > 0) --count;
        }
    }

  private:
    std::mutex lock_;
    std::map<std::string, int> names_;  // open handles per name
};
}  // namespace

Mutexes& system_mutexes() {
    static ProcessMutexes* mutexes = new ProcessMutexes;
    return *mutexes;
}

void message_box(const std::string& text, const std::string& title) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

void set_dpi_aware() {}

// ---- end of single instance, mutexes, message box, DPI ----

}  // namespace kalvoora::winapi
