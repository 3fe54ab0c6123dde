// Background jobs, each on a thread of its own: counted so that tests can wait for them, and
// joined once they have ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kalvoora::jobs {

using StartThread = std::function<std::thread(std::string name, std::function<void()> body)>;

class Runner {
  public:
    explicit Runner(StartThread start_thread = nullptr);  // base::start_thread when empty
    // Joins the threads whose job has ended; the others are left to run (detached).
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Runs `body` on a new thread named `name`. When no thread can be started, throws what
    // starting it threw and the job is not counted.
    void run(const std::string& name, std::function<void()> body);
    // Waits until every job has ended; false when the time ran out first.
    bool wait(double timeout_seconds);
    // Threads not joined yet: the running ones and those ended since the last run or wait.
    std::size_t threads() const;

  private:
    std::vector<std::thread> take_ended();

    StartThread start_thread_;
    mutable std::mutex lock_;
    std::condition_variable done_;
    int running_ = 0;
    std::vector<std::thread> threads_;    // until joined
    std::vector<std::thread::id> ended_;  // threads whose job has ended
};

}  // namespace kalvoora::jobs
