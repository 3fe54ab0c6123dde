// Shared fixtures for the unit tests: a fresh temporary folder, a log capture, a gate that holds
// a fake's answer, and a bounded wait on a condition.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kalvoora/base.h"
#include "kalvoora/logsetup.h"

namespace kalvoora::testing {

// Polls `done` until it holds or `seconds` have passed; true when it held.
inline bool wait_until(const std::function<bool()>& done, double seconds = 10.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class TempDir {
  public:
    TempDir() {
        static std::atomic<int> counter{0};
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("vozari-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const {
        return path_ / base::to_path(name);
    }

  private:
    std::filesystem::path path_;
};

// Collects every log record while alive.
class LogCapture {
  public:
    LogCapture() {
        logsetup::set_observer([this](const logsetup::Record& r) {
            std::lock_guard<std::mutex> g(lock_);
            records_.push_back(r);
        });
    }
    ~LogCapture() { logsetup::set_observer(nullptr); }
    std::vector<logsetup::Record> records() const {
        std::lock_guard<std::mutex> g(lock_);
        return records_;
    }
    // Messages of the records at `level` (all levels when nullopt-like: pass -1).
    std::vector<std::string> messages(logsetup::Level level) const {
        std::vector<std::string> out;
        for (const auto& r : records()) {
            if (r.level == level) out.push_back(r.message);
        }
        return out;
    }
    bool has(logsetup::Level level, const std::string& message) const {
        for (const auto& m : messages(level)) {
            if (m == message) return true;
        }
        return false;
    }

  private:
    mutable std::mutex lock_;
    std::vector<logsetup::Record> records_;
};

// Where a fake's answer waits while the test looks at the state before it: threads that reach a
// closed gate wait until the test opens it. Open when built; every wait is bounded.
class Gate {
  public:
    void close() {
        std::lock_guard<std::mutex> g(lock_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard<std::mutex> g(lock_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // The fake's side: counts the arrival and waits while closed; false when the gate stayed
    // closed for `seconds` (the test forgot to open it).
    bool pass(double seconds = 30) {
        std::unique_lock<std::mutex> g(lock_);
        ++arrivals_;
        changed_.notify_all();
        return changed_.wait_for(g, std::chrono::duration<double>(seconds),
                                 [this] { return open_; });
    }
    // The test's side: waits until `n` threads have reached the gate in all.
    bool wait_arrivals(int n, double seconds = 10) {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, std::chrono::duration<double>(seconds),
                                 [&] { return arrivals_ >= n; });
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = true;
    int arrivals_ = 0;
};

}  // namespace kalvoora::testing
