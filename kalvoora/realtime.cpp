// The streaming session runs on two threads of its own: `realtime` connects, sends the session
// update and then the audio (the sender), and `realtime-reader` reads the service's events. All
// that either thread touches lives in one shared State, so a thread that outlives the session
// object (a WinHTTP receive is only released when the service answers our close, and a service
// that never answers never does) still finds everything it needs; no caller ever waits on it.
//
// No thread is detached. Each is kept, with a share of its State, by one process-wide keeper
// until it is joined: a thread's last steps (destroying what it captured, its own exit) come
// after it has counted itself out, so only a join says that nothing of it runs any more, and
// the State is never destroyed on a session thread. Ended threads are joined by join_for, by
// the next session's start and, before the program returns from main, by join_all_sessions.
#include "kalvoora/realtime.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "kalvoora/ai.h"
#include "kalvoora/keystore.h"
#include "kalvoora/logsetup.h"

namespace kalvoora::realtime {

namespace {

const logsetup::Logger log{"kalvoora.realtime"};

enum class Marker { commit, cancel };
using Item = std::variant<std::vector<std::int16_t>, Marker>;

// Thrown inside the session thread when a cancel reaches the running main routine.
struct Cancelled {};

std::string describe(std::exception_ptr failure) {
    std::string message;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
    }
    return ai::failure_name(failure) + ": " + message;
}

// A text member of an event: strings as they are, a missing or null member empty, anything
// else in its JSON form.
std::string member_text(const config::Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

bool ends_with(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// ---- the session's shared state ----

namespace detail {

struct State {
    State(std::string key, std::string model, std::optional<std::string> language,
          net::WebSocketConnect connect, double connect_timeout, int in_rate, Timing timing,
          std::string prompt)
        : key(std::move(key)),
          model(std::move(model)),
          language(std::move(language)),
          prompt(std::move(prompt)),
          connect(std::move(connect)),
          connect_timeout(connect_timeout),
          timing(std::move(timing)),
          resampler(in_rate, OUT_RATE) {}

    // The main routine's alone, wiped once the connection is open or has failed: a state the
    // keeper still holds carries no key.
    std::string key;
    const std::string model;
    const std::optional<std::string> language;
    const std::string prompt;
    const net::WebSocketConnect connect;
    const double connect_timeout;
    const Timing timing;
    Resampler resampler;  // the sender's alone

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::deque<Item> queue;
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::atomic<long long> sent{0};
    std::optional<std::string> text;
    std::optional<std::string> error;
    bool loop_known = false;   // the main routine runs and can be cancelled
    bool loop_closed = false;  // the main routine has ended
    bool cancelled = false;
    bool reader_running = false;
    bool reader_over = false;                 // the reader has stopped looking at events
    std::atomic<bool> reader_ignored{false};  // the reader was cancelled: it records nothing
    int running = 0;  // threads started that have not counted themselves out
    int unkept = 0;   // threads started that the keeper does not hold yet

    // Waits until `ready` holds, at most `seconds` on the session's clock.
    template <class Ready>
    bool wait_for(std::unique_lock<std::mutex>& held, double seconds, Ready ready) const {
        if (!(seconds > 0)) seconds = 0;
        seconds = std::min(seconds, 1e7);
        if (!timing.clock || !timing.sleep)
            return changed.wait_for(held, std::chrono::duration<double>(seconds), ready);
        const double deadline = timing.clock() + seconds;
        while (!ready()) {
            const double left = deadline - timing.clock();
            if (left <= 0) return false;
            held.unlock();
            timing.sleep(std::min(left, 0.05));
            held.lock();
        }
        return true;
    }

    void push(Item item) {
        {
            std::lock_guard<std::mutex> g(lock);
            queue.push_back(std::move(item));
        }
        changed.notify_all();
    }

    // The first failure of a session wins and is logged once; a transcript is never replaced.
    // The line is written outside the lock, which the audio thread's feed takes: feeding must
    // never wait for the disk. Done only after it: whoever sees the session done also finds the
    // line logged (complete() leaves done to the failure it lost to).
    void fail(const std::string& message) {
        bool first = false;
        {
            std::lock_guard<std::mutex> g(lock);
            first = !error && !text;
            if (first) {
                error = message;
                failed = true;
            } else {
                done = true;
            }
        }
        if (first) {
            log.warning("Realtime loi: %s", message.c_str());
            std::lock_guard<std::mutex> g(lock);
            done = true;
        }
        changed.notify_all();
    }

    void complete(std::string transcript) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (error) return;  // the failure marks the session done once it is logged
            text = std::move(transcript);
            done = true;
        }
        changed.notify_all();
    }

    void check_cancel() const {
        std::lock_guard<std::mutex> g(lock);
        if (cancelled) throw Cancelled{};
    }

    void thread_ended() {
        {
            std::lock_guard<std::mutex> g(lock);
            --running;
        }
        changed.notify_all();
    }

    // Every thread has counted itself out and is held by the keeper: joining them now waits
    // only for their exits. Under `lock`.
    bool threads_over() const { return running == 0 && unkept == 0; }
};

namespace {

// Holds every session thread with a share of its State until the thread is joined. Never
// destroyed: a thread still held when the process ends (a reader no service ever released)
// must not meet a destroyed keeper or a joinable std::thread's destructor.
class Keeper {
  public:
    // Takes the thread; when there is no room to hold it (out of memory), the thread is left
    // to run on its own on its share of the state.
    void keep(const std::shared_ptr<State>& s, std::thread& thread) {
        try {
            std::lock_guard<std::mutex> g(lock_);
            kept_.push_back({s, std::thread()});
            kept_.back().thread = std::move(thread);
        } catch (...) {
            thread.detach();
        }
        {
            std::lock_guard<std::mutex> g(s->lock);
            --s->unkept;
        }
        s->changed.notify_all();
    }

    // Joins the held threads whose sessions `which` picks and whose threads are all over; the
    // joins run under the keeper's lock, so that whoever finds nothing left to join knows that
    // no join is still under way either.
    template <class Which>
    void join_ended(Which which) {
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = kept_.begin(); it != kept_.end();) {
            bool over = false;
            if (which(*it->state)) {
                std::lock_guard<std::mutex> gs(it->state->lock);
                over = it->state->threads_over();
            }
            if (!over) {
                ++it;
                continue;
            }
            it->thread.join();
            it = kept_.erase(it);
        }
    }

    // At exit: the ended threads are joined, any still running is let go to end with the
    // process (a reader no service ever released, a session still connecting).
    void release_all() {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& k : kept_) {
            bool over = false;
            {
                std::lock_guard<std::mutex> gs(k.state->lock);
                over = k.state->threads_over();
            }
            if (over)
                k.thread.join();
            else
                k.thread.detach();
        }
        kept_.clear();
    }

    std::vector<std::shared_ptr<State>> sessions() {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<std::shared_ptr<State>> out;
        for (const auto& k : kept_) out.push_back(k.state);
        return out;
    }

  private:
    struct Kept {
        std::shared_ptr<State> state;
        std::thread thread;
    };
    std::mutex lock_;
    std::vector<Kept> kept_;
};

Keeper& keeper() {
    static Keeper* const kept = [] {
        auto* k = new Keeper;
        // Only joins and lets go at exit: it touches no other static of the program.
        std::atexit([] { keeper().release_all(); });
        return k;
    }();
    return *kept;
}

// Starts one of the session's threads and hands it to the keeper. The body must not throw;
// counting out is the last thing the thread does with the session.
void launch(const std::shared_ptr<State>& s, const char* name, std::function<void()> body) {
    {
        std::lock_guard<std::mutex> g(s->lock);
        ++s->running;
        ++s->unkept;
    }
    std::thread thread;
    try {
        thread = base::start_thread(name, [s, body = std::move(body)] {
            body();
            s->thread_ended();
            if (s->timing.tail) s->timing.tail();
        });
    } catch (...) {
        {
            std::lock_guard<std::mutex> g(s->lock);
            --s->running;
            --s->unkept;
        }
        s->changed.notify_all();
        throw;
    }
    keeper().keep(s, thread);
}

// One event; true when it ends the reading (a transcript or a failure).
bool handle_event(State& s, const std::string& message) {
    auto event = config::parse_json(message, false);
    if (event.is_discarded()) return false;  // not JSON: skipped
    if (!event.is_object())
        throw net::TransportError(net::FailureKind::protocol, "event is not a JSON object");
    auto type_it = event.find("type");
    const std::string type =
        type_it != event.end() && type_it->is_string() ? type_it->get<std::string>() : "";
    // The service reports a failed transcription with its own event; it ends the session like
    // an error event instead of leaving the caller to wait out its whole time-out.
    if (type == "error" || ends_with(type, "transcription.failed")) {
        auto err_it = event.find("error");
        const config::Json err =
            err_it != event.end() && err_it->is_object() ? *err_it : config::Json::object();
        s.fail(ai::trim_space("server: " + member_text(err, "code") + " " +
                              member_text(err, "message")));
        return true;
    }
    if (ends_with(type, "transcription.completed")) {
        s.complete(member_text(event, "transcript"));
        return true;
    }
    return false;
}

void run_reader(const std::shared_ptr<State>& s, std::shared_ptr<net::WebSocket> ws) {
    bool open = true;
    try {
        while (true) {
            auto message = ws->receive();
            if (!message) open = false;
            if (s->reader_ignored) break;
            if (!message) {
                s->fail("server dong ket noi");
                break;
            }
            if (handle_event(*s, *message)) break;
        }
    } catch (...) {
        open = false;
        if (!s->reader_ignored) s->fail(describe(std::current_exception()));
    }
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->reader_over = true;
    }
    s->changed.notify_all();
    // Go on reading (and ignoring) until the service answers our close or the link drops, so
    // that the connection ends in order.
    try {
        while (open && ws->receive()) {
        }
    } catch (...) {
    }
    ws.reset();
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->reader_running = false;
    }
    s->changed.notify_all();
}

void send_batch(State& s, net::WebSocket& ws, std::vector<std::int16_t>& batch) {
    s.sent += static_cast<long long>(batch.size());
    ws.send_text(append_message(batch));
    batch.clear();
}

// True when it committed, false when it stopped.
bool run_sender(State& s, net::WebSocket& ws) {
    std::vector<std::int16_t> batch;
    batch.reserve(2 * SEND_SAMPLES);
    while (true) {
        Item item;
        {
            std::unique_lock<std::mutex> held(s.lock);
            s.changed.wait(held, [&] { return !s.queue.empty() || s.cancelled || s.done; });
            if (s.cancelled) throw Cancelled{};
            if (s.done) return false;
            item = std::move(s.queue.front());
            s.queue.pop_front();
        }
        if (auto* marker = std::get_if<Marker>(&item)) {
            if (*marker == Marker::cancel) return false;
            if (!batch.empty()) send_batch(s, ws, batch);
            ws.send_text(R"({"type":"input_audio_buffer.commit"})");
            return true;
        }
        s.resampler.process_into(std::get<std::vector<std::int16_t>>(item), batch);
        if (batch.size() >= SEND_SAMPLES) send_batch(s, ws, batch);
    }
}

// Leaving the connection: the reader is cancelled, our close goes out, and the reader gets a
// bounded time to see the answer; after that it ends on its own whenever the link does.
void leave(State& s, std::shared_ptr<net::WebSocket>& ws) {
    if (!ws) return;
    s.reader_ignored = true;
    ws->shutdown();
    {
        std::unique_lock<std::mutex> held(s.lock);
        s.wait_for(held, READER_RELEASE_SECONDS, [&] { return !s.reader_running; });
    }
    ws.reset();
}

void main_routine(const std::shared_ptr<State>& s) {
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->loop_known = true;
    }
    std::shared_ptr<net::WebSocket> ws;
    try {
        const std::string url = realtime_url();
        net::Headers headers = {{"Authorization", "Bearer " + s->key}};
        struct WipeKey {
            State& s;
            net::Headers& headers;
            ~WipeKey() {
                keystore::wipe(s.key);
                for (auto& [name, value] : headers) keystore::wipe(value);
            }
        } wipe_key{*s, headers};
        ws = s->connect ? s->connect(url, headers, s->connect_timeout)
                        : net::connect_websocket(url, headers, s->connect_timeout);
        if (!ws) throw net::TransportError(net::FailureKind::connect, "no connection");
        s->check_cancel();
        ws->send_text(session_update(s->model, s->language, s->prompt).dump());
        s->check_cancel();
        {
            std::lock_guard<std::mutex> g(s->lock);
            s->reader_running = true;
        }
        try {
            // The reader's own copy of the connection is moved into it: it lets go of it
            // before it counts itself out.
            launch(s, "realtime-reader", [s, ws]() mutable { run_reader(s, std::move(ws)); });
        } catch (...) {
            std::lock_guard<std::mutex> g(s->lock);
            s->reader_running = false;
            throw;
        }
        if (run_sender(*s, *ws)) {
            std::unique_lock<std::mutex> held(s->lock);
            s->changed.wait(held, [&] { return s->reader_over || s->cancelled; });
            if (s->cancelled) throw Cancelled{};
        }
        leave(*s, ws);
        s->check_cancel();
    } catch (const Cancelled&) {
        s->fail("da huy");
        leave(*s, ws);
    } catch (...) {
        s->fail(describe(std::current_exception()));
        leave(*s, ws);
    }
    std::lock_guard<std::mutex> g(s->lock);
    s->loop_closed = true;
}

void run_session(const std::shared_ptr<State>& s) {
    try {
        main_routine(s);
    } catch (...) {
        s->fail(ai::failure_name(std::current_exception()));
    }
    if (!s->done) s->fail("ket noi dong");
}

}  // namespace
}  // namespace detail

// ---- the session ----

RealtimeSession::RealtimeSession(std::string key, std::string model,
                                 std::optional<std::string> language, net::WebSocketConnect connect,
                                 double connect_timeout, int in_rate, Timing timing,
                                 std::string prompt)
    : model(model), language(language), prompt(prompt), connect_timeout(connect_timeout) {
    logsetup::register_secret(key);
    state_ = std::make_shared<detail::State>(std::move(key), std::move(model), std::move(language),
                                             std::move(connect), connect_timeout, in_rate,
                                             std::move(timing), std::move(prompt));
}

RealtimeSession::~RealtimeSession() {
    cancel();
}

RealtimeSession& RealtimeSession::start() {
    if (started_) return *this;
    // Earlier sessions' threads that have ended are joined before another one starts.
    detail::keeper().join_ended([](const detail::State&) { return true; });
    detail::launch(state_, "realtime", [s = state_] { detail::run_session(s); });
    started_ = true;
    return *this;
}

void RealtimeSession::feed(std::span<const std::int16_t> block) {
    if (state_->failed || state_->done) return;
    state_->push(std::vector<std::int16_t>(block.begin(), block.end()));
}

std::string RealtimeSession::finish(double timeout) {
    state_->push(Marker::commit);
    bool in_time;
    {
        std::unique_lock<std::mutex> held(state_->lock);
        in_time = state_->wait_for(held, timeout, [&] { return state_->done.load(); });
    }
    if (!in_time) {
        cancel();
        char seconds[64];
        std::snprintf(seconds, sizeof seconds, "%.0f", timeout);
        throw StreamError(std::string("qua ") + seconds + "s chua co ket qua");
    }
    std::lock_guard<std::mutex> g(state_->lock);
    if (state_->error) throw StreamError(*state_->error);
    return ai::trim_space(state_->text.value_or(""));
}

void RealtimeSession::cancel() noexcept {
    try {
        std::lock_guard<std::mutex> g(state_->lock);
        state_->queue.push_back(Marker::cancel);
        if (state_->loop_known && !state_->loop_closed) state_->cancelled = true;
    } catch (...) {
    }
    state_->changed.notify_all();
}

bool RealtimeSession::failed() const {
    return state_->failed;
}

std::optional<std::string> RealtimeSession::error() const {
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->error;
}

long long RealtimeSession::sent_samples() const {
    return state_->sent;
}

bool RealtimeSession::done() const {
    return state_->done;
}

std::size_t RealtimeSession::queued() const {
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->queue.size();
}

namespace {

bool wait_threads_over(detail::State& s, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> held(s.lock);
    return s.changed.wait_until(held, deadline, [&] { return s.threads_over(); });
}

std::chrono::steady_clock::time_point deadline_after(double seconds) {
    const double bounded = seconds > 0 ? std::min(seconds, 1e7) : 0.0;
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(bounded));
}

}  // namespace

bool RealtimeSession::join_for(double seconds) const {
    if (!wait_threads_over(*state_, deadline_after(seconds))) return false;
    const detail::State* mine = state_.get();
    detail::keeper().join_ended([mine](const detail::State& s) { return &s == mine; });
    return true;
}

bool join_all_sessions(double seconds) {
    const auto deadline = deadline_after(seconds);
    bool all = true;
    for (const auto& s : detail::keeper().sessions()) all = wait_threads_over(*s, deadline) && all;
    detail::keeper().join_ended([](const detail::State&) { return true; });
    return all;
}

}  // namespace kalvoora::realtime
