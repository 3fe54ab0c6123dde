// The overlay's event loop for benchmarks: the next tick runs when the benchmark fires it.
#pragma once

#include <functional>

#include "kalvoora/overlay.h"

namespace kalvoora::bench {

class ManualLoop : public overlay::EventLoop {
  public:
    void schedule(double, std::function<void()> callback) override { next = std::move(callback); }
    // From the benchmark's own thread: a post to an idle overlay is drained by the next fire().
    void wake() override { woken = true; }
    void set_wake_handler(std::function<void()> handler) override { on_wake = std::move(handler); }
    void run() override {}
    void stop() override { next = nullptr; }
    void* root() const override { return nullptr; }
    void fire() {
        if (woken) {
            woken = false;
            if (on_wake) on_wake();
            return;
        }
        auto callback = std::move(next);
        next = nullptr;
        if (callback) callback();
    }
    std::function<void()> next;
    std::function<void()> on_wake;
    bool woken = false;
};

}  // namespace kalvoora::bench
