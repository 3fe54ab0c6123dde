#include "kalvoora/jobs.h"

#include <algorithm>
#include <chrono>

#include "kalvoora/base.h"

namespace kalvoora::jobs {

// The threads are joined once their job has ended, never detached while the runner lives:
// under Wine (winpthreads) a thread started while a detached one is still ending now and then
// never runs at all.
Runner::Runner(StartThread start_thread) : start_thread_(std::move(start_thread)) {
    if (!start_thread_) start_thread_ = base::start_thread;
}

Runner::~Runner() {
    std::vector<std::thread> ended, running;
    {
        std::lock_guard<std::mutex> g(lock_);
        ended = take_ended();
        running.swap(threads_);
    }
    for (auto& t : ended) t.join();
    // Only when a test did not wait for its jobs: the program never destroys its runner.
    for (auto& t : running) t.detach();
}

void Runner::run(const std::string& name, std::function<void()> body) {
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> g(lock_);
        ++running_;
        ended = take_ended();
    }
    for (auto& t : ended) t.join();
    std::thread thread;
    try {
        thread = start_thread_(name, [this, body = std::move(body)] {
            struct Done {
                Runner* runner;
                ~Done() {
                    std::lock_guard<std::mutex> g(runner->lock_);
                    --runner->running_;
                    runner->ended_.push_back(std::this_thread::get_id());
                    runner->done_.notify_all();
                }
            } done{this};
            body();
        });
    } catch (...) {
        std::lock_guard<std::mutex> g(lock_);
        --running_;
        done_.notify_all();
        throw;
    }
    std::lock_guard<std::mutex> g(lock_);
    threads_.push_back(std::move(thread));
}

bool Runner::wait(double timeout_seconds) {
    std::vector<std::thread> ended;
    {
        std::unique_lock<std::mutex> g(lock_);
        if (!done_.wait_for(g, std::chrono::duration<double>(timeout_seconds),
                            [this] { return running_ == 0; }))
            return false;
        ended = take_ended();
    }
    for (auto& t : ended) t.join();
    return true;
}

std::size_t Runner::threads() const {
    std::lock_guard<std::mutex> g(lock_);
    return threads_.size();
}

// Under lock_: takes the threads whose job has ended, to be joined outside the lock.
std::vector<std::thread> Runner::take_ended() {
    std::vector<std::thread> out;
    for (auto it = threads_.begin(); it != threads_.end();) {
        const auto at = std::find(ended_.begin(), ended_.end(), it->get_id());
        if (at == ended_.end()) {
            ++it;
            continue;
        }
        ended_.erase(at);
        out.push_back(std::move(*it));
        it = threads_.erase(it);
    }
    return out;
}

}  // namespace kalvoora::jobs
