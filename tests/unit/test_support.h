// Shared fixtures for the unit tests: a fresh temporary folder, a log capture, a gate that holds
// a fake's answer, a bounded wait on a condition, and the scan for keys left in clear.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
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

// The keys a test used, looked for when it ends in every file under its folder (logs, history,
// config.json, key files, whatever it wrote) and in the log records it captured: neither a whole
// key nor its first 12 characters may be found. Files the test wrote itself with a key in them on
// purpose (a .env) are named with `input`. A hit names the file and the key's number, never the
// key.
class SecretScan {
  public:
    static constexpr std::size_t PREFIX = 12;

    explicit SecretScan(std::filesystem::path folder, const LogCapture* logs = nullptr)
        : folder_(std::move(folder)), logs_(logs) {}
    SecretScan(const SecretScan&) = delete;
    SecretScan& operator=(const SecretScan&) = delete;
    ~SecretScan() { expect_clean(); }

    void key(std::optional<std::string_view> k) {
        if (k && !k->empty()) keys_.insert(std::string(*k));
    }
    void input(const std::filesystem::path& file) { inputs_.insert(file.lexically_normal()); }

    struct Result {
        int files = 0;
        int records = 0;
        std::vector<std::string> hits;
    };
    Result run() const {
        Result r;
        std::vector<std::string> needles;
        for (const auto& k : keys_) {
            needles.push_back(k);
            if (k.size() > PREFIX) needles.push_back(k.substr(0, PREFIX));
        }
        const auto look = [&](const std::string& text, const std::string& where) {
            for (std::size_t i = 0; i < needles.size(); ++i) {
                if (text.find(needles[i]) != std::string::npos)
                    r.hits.push_back(
                        where + ": key " + std::to_string(i / 2 + 1) +
                        (needles[i].size() == PREFIX ? " (its first 12 characters)" : ""));
            }
        };
        std::error_code ec;
        if (std::filesystem::exists(folder_, ec)) {
            for (auto it = std::filesystem::recursive_directory_iterator(folder_, ec);
                 !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
                if (!it->is_regular_file(ec) || inputs_.count(it->path().lexically_normal()))
                    continue;
                std::string bytes;
                try {
                    bytes = base::read_file(it->path());
                } catch (const std::exception&) {
                    continue;  // gone while the test's threads still ran
                }
                ++r.files;
                look(bytes, base::path_text(it->path().filename()));
            }
        }
        if (logs_) {
            for (const auto& rec : logs_->records()) {
                ++r.records;
                look(rec.line + "\n" + rec.message, "log record");
            }
        }
        return r;
    }
    // Once, at the end of the test (the destructor calls it when the test did not).
    void expect_clean() {
        if (done_ || keys_.empty()) return;  // a test that used no key
        done_ = true;
        const Result r = run();
        for (const auto& hit : r.hits) ADD_FAILURE() << "a key in clear: " << hit;
        std::printf("[ secrets ] %d files and %d log records scanned for %zu keys: %zu hits\n",
                    r.files, r.records, keys_.size(), r.hits.size());
        ::testing::Test::RecordProperty("secret_scan_files", r.files);
    }

  private:
    std::filesystem::path folder_;
    const LogCapture* logs_;
    std::set<std::string> keys_;
    std::set<std::filesystem::path> inputs_;
    bool done_ = false;
};

}  // namespace kalvoora::testing
