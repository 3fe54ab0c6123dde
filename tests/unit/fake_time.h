// A clock for the streaming session's waits that moves only when someone sleeps on it, and
// remembers how long each thread slept, so that a test can tell one thread's wait from another's.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "kalvoora/realtime.h"

namespace kalvoora::testing {

struct FakeTime {
    std::mutex lock;
    double now = 1000.0;
    int sleeps = 0;
    std::map<std::thread::id, double> slept;

    static realtime::Timing timing(const std::shared_ptr<FakeTime>& t) {
        return realtime::Timing{[t] {
                                    std::lock_guard<std::mutex> g(t->lock);
                                    return t->now;
                                },
                                [t](double seconds) {
                                    {
                                        std::lock_guard<std::mutex> g(t->lock);
                                        t->now += seconds;
                                        ++t->sleeps;
                                        t->slept[std::this_thread::get_id()] += seconds;
                                    }
                                    // A real pause, so that a waiting thread leaves the
                                    // others room to run.
                                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                }};
    }
    double read() {
        std::lock_guard<std::mutex> g(lock);
        return now;
    }
    double slept_by(std::thread::id thread) {
        std::lock_guard<std::mutex> g(lock);
        auto it = slept.find(thread);
        return it == slept.end() ? 0.0 : it->second;
    }
};

}  // namespace kalvoora::testing
