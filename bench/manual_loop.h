// The overlay's event loop for benchmarks: the next tick runs when the benchmark fires it.
#pragma once

#include <functional>

#include "kalvoora/overlay.h"

namespace kalvoora::bench {

class ManualLoop : public overlay::EventLoop {
  public:
    void schedule(double, std::function<void()> callback) override { next = std::move(callback); }
    // Its timers never fail, so a wake has no lost tick to restart.
    void wake() override {}
    void set_wake_handler(std::function<void()>) override {}
    void run() override {}
    void stop() override { next = nullptr; }
    void* root() const override { return nullptr; }
    void fire() {
        auto callback = std::move(next);
        next = nullptr;
        if (callback) callback();
    }
    std::function<void()> next;
};

}  // namespace kalvoora::bench
