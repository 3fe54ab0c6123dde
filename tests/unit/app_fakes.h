// Fakes of the controller's collaborators: an in-memory key source, a microphone the test feeds,
// a manual GUI loop with a recording status view, and recording desktop pieces.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kalvoora/app.h"
#include "kalvoora/audio.h"
#include "kalvoora/keystore.h"
#include "kalvoora/overlay.h"

namespace kalvoora::testing {

// Holds one key in memory, where an empty optional means that none is stored. The lock covers the
// key, so the program's threads and the test may read, save and delete it at the same time.
class MemoryKey : public keystore::KeySource {
public:
    explicit MemoryKey(std::optional<std::string> key = std::nullopt) : key_(std::move(key)) {}
    std::string kind() const override { return "dpapi"; }
    bool can_save() const override { return true; }
    std::optional<std::string> get_key() const override {
        std::lock_guard<std::mutex> g(lock_);
        // Counted before the failure check, so a read that throws is counted as well.
        ++reads;
        if (fail_reads) throw std::runtime_error("unreadable key file");
        return key_;
    }
    void save_key(std::string_view key) override {
        std::lock_guard<std::mutex> g(lock_);
        // Thrown before the assignment, so a failed save leaves the earlier key in place.
        if (fail_saves) throw std::runtime_error("disk full");
        key_ = std::string(key);
    }
    void delete_key() override {
        std::lock_guard<std::mutex> g(lock_);
        key_.reset();
    }
    bool fail_reads = false;
    bool fail_saves = false;
    mutable std::atomic<int> reads{0};  // get_key calls: each a decryption of the real store

private:
    mutable std::mutex lock_;
    std::optional<std::string> key_;
};

// A microphone whose blocks the test delivers.
class FakeMic : public audio::Device {
public:
    // Starting, stopping and closing do nothing: blocks come from feed() alone, and closing a
    // stream does not remove the device's callback.
    class Stream : public audio::InputStream {
    public:
        void start() override {}
        void stop() override {}
        void close() override {}
    };
    void check_input_settings(int, int) override {
        if (fail_open) throw audio::DeviceError("Device unavailable");
    }
    std::unique_ptr<audio::InputStream> open_input(int, int, int, audio::BlockCallback cb) override {
        // Fails before the callback is replaced, so a refused open leaves the one from an earlier
        // open in force.
        if (fail_open) throw audio::DeviceError("Device unavailable");
        std::lock_guard<std::mutex> g(lock);
        callback = std::move(cb);
        return std::make_unique<Stream>();
    }
    void feed(const audio::Samples& samples) {
        // The callback is copied under the lock and called outside it, so a callback that opens
        // the microphone again does not deadlock on the same mutex.
        audio::BlockCallback cb;
        {
            std::lock_guard<std::mutex> g(lock);
            cb = callback;
        }
        // Samples go out in blocks of 480 with a shorter last one: 1000 samples arrive as 480, 480
        // and 40. They are delivered on the calling thread, and are dropped if no stream was ever
        // opened.
        for (size_t i = 0; i < samples.size(); i += 480) {
            const size_t n = std::min<size_t>(480, samples.size() - i);
            if (cb) cb(samples.data() + i, n, 1);
        }
    }
    std::atomic<bool> fail_open{false};
    std::mutex lock;
    audio::BlockCallback callback;
};

// The GUI loop as timers and wakes the test fires, whatever their time; the view records what
// would be shown.
class ManualLoop : public overlay::EventLoop {
public:
    // The delay is ignored: timers fire in the order they were scheduled, so one set for a later
    // time can run before one set for an earlier time.
    void schedule(double, std::function<void()> callback) override {
        std::lock_guard<std::mutex> g(lock);
        pending.push_back(std::move(callback));
    }
    // Only a flag is set, so several wakes before the next fire() end in a single call of the
    // handler.
    void wake() override { woken = true; }
    void set_wake_handler(std::function<void()> handler) override { on_wake = std::move(handler); }
    void run() override {
        // Runs until stop() is called, pausing 2 ms whenever nothing is pending. `stopped` is
        // never cleared, so a later run() returns at once.
        while (!stopped) {
            if (!fire()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void stop() override { stopped = true; }
    void* root() const override { return nullptr; }
    // A wake asked for, or else the first timer; false when there is neither.
    bool fire() {
        std::function<void()> cb;
        // The flag is read and cleared in one step before the handler runs, so a wake asked for
        // during the handler is kept for the next fire().
        if (woken.exchange(false)) {
            cb = on_wake;
        } else {
            std::lock_guard<std::mutex> g(lock);
            if (pending.empty()) return false;
            // The timer leaves the queue under the lock but runs after its release, because a
            // callback that schedules its next tick takes the same lock.
            cb = std::move(pending.front());
            pending.pop_front();
        }
        if (cb) cb();
        // Counted after the callback returns, so a test that sees the number rise knows the
        // callback has finished. A wake without a handler counts too.
        ++fired;
        return true;
    }
    // Counts waiting timers only; a wake not yet handled is not included.
    std::size_t armed() {
        std::lock_guard<std::mutex> g(lock);
        return pending.size();
    }
    std::mutex lock;
    std::deque<std::function<void()>> pending;
    std::function<void()> on_wake;  // set before the loop runs
    std::atomic<bool> woken{false};
    std::atomic<bool> stopped{false};
    std::atomic<long> fired{0};  // callbacks run so far
};

// Records each show as the state and message joined by a bar, such as "error|quota", and each hide
// as "hidden|". Tests compare these strings, in order, through events(), which returns a copy
// taken under the lock.
class ShownView : public overlay::View {
public:
    void show(const std::string& state, const std::string& message, const overlay::Levels&,
              const std::string&) override {
        std::lock_guard<std::mutex> g(lock);
        shown.push_back(state + "|" + message);
    }
    void hide() override {
        std::lock_guard<std::mutex> g(lock);
        shown.push_back("hidden|");
    }
    // Level updates leave no entry, so the last event stays the last state shown or hidden.
    void update_listening(const overlay::Levels&, const std::optional<std::string>&) override {}
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> g(lock);
        return shown;
    }
    std::mutex lock;
    std::vector<std::string> shown;
};

// Makes the next App's overlay run on a manual loop with a recording view; the two pointers
// are filled in when the App builds its overlay. Its clock stands still (or moves only as the
// test moves `clock`), so that a message shown is never hidden by real time passing between two
// ticks of a test.
inline void use_test_overlay(ManualLoop*& loop, ShownView*& view, base::Clock clock = nullptr) {
    // The caller's two pointer variables are captured by reference, so they must still exist when
    // the App builds its overlay. The clock is captured by value.
    app::App::overlay_parts_for_tests = [&loop, &view, clock] {
        auto l = std::make_unique<ManualLoop>();
        auto v = std::make_unique<ShownView>();
        // Taken before ownership moves into the parts; the pointers are valid only as long as the
        // overlay's owner keeps the loop and view alive.
        loop = l.get();
        view = v.get();
        overlay::Overlay::Parts parts;
        parts.loop = std::move(l);
        parts.view = std::move(v);
        parts.clock = clock ? clock : base::Clock([] { return 0.0; });
        return parts;
    };
}

// Notes which calls reached the tray. The fields are atomic, so a test can read them while another
// thread sets them.
class FakeTray : public app::TrayIcon {
public:
    void start() override { started = true; }
    void stop() override { stopped = true; }
    void refresh() override { ++refreshes; }
    void set_recording(bool r) override { recording = r; }
    std::atomic<bool> started{false}, stopped{false}, recording{false};
    std::atomic<int> refreshes{0};
};

// Ready at once, with no real key registered. `registered_ok` decides the answers of both
// registered() and error(), so the two always agree.
class FakeHotkeys : public app::Hotkeys {
public:
    void start() override {}
    bool wait_ready(double) override { return true; }
    bool registered() const override { return registered_ok; }
    std::optional<unsigned long> error() const override {
        return registered_ok ? std::nullopt : std::optional<unsigned long>(1409);
    }
    void stop() override { stopped = true; }
    void esc_on() override { esc = true; }
    void esc_off() override { esc = false; }
    void change(unsigned mods, unsigned vk, std::function<void(bool, unsigned long)> cb) override {
        // A taken combination is refused and `current` keeps the previous one. Either way the
        // callback runs before change() returns.
        if (taken) {
            cb(false, 1409);
        } else {
            current = {mods, vk};
            cb(true, 0);
        }
    }
    bool registered_ok = true;
    bool taken = false;
    std::pair<unsigned, unsigned> current{0, 0};
    std::atomic<bool> esc{false}, stopped{false};
};

// A key window without a GUI: the test sets the entry, calls check() and reads the status. The
// provider and first text come from the arguments it was opened with.
class FakeKeyWindow : public app::KeyWindow {
public:
    explicit FakeKeyWindow(app::KeyWindowArgs a)
        : args(std::move(a)), selected(args.provider), text(args.notice) {}
    bool closed() const override { return is_closed; }
    std::string provider() const override { return selected; }
    bool checking() const override { return is_checking; }
    // Switching providers empties the entry, so a key typed for one is not checked or saved for
    // the other. The last status and text stay.
    void select_provider(const std::string& p) override { selected = p, entry.clear(); }
    void bring_to_front() override { ++raised; }
    void set_entry(const std::string& t) override { entry = t; }
    void check() override {
        // Runs the checker on the calling thread; without one the status is "other", which saves
        // nothing.
        status = args.checker ? args.checker(selected, entry) : "other";
        // Only these two statuses save the key, and the text is set after the save: a successful
        // check reads "status ok".
        if (*status == "ok" || *status == "ok_limited") args.save_key(selected, entry);
        text = "status " + *status;
    }
    std::optional<std::string> last_status() const override { return status; }
    std::string status_text() const override { return text; }
    void show_notice(const std::string& t) override { text = t; }
    // Must stay declared before `selected` and `text`: members are initialised in declaration
    // order, and both are built from it.
    app::KeyWindowArgs args;
    std::string selected;
    std::string entry;
    bool is_closed = false;
    bool is_checking = false;
    int raised = 0;
    // Empty until the first check.
    std::optional<std::string> status;
    std::string text;
};

// The Run value as the registry holds it: only its existence counts.
class FakeAutostart : public app::Autostart {
public:
    bool is_enabled() override { return value.has_value(); }
    void enable(const std::string& command) override { value = command; }
    void disable() override { value.reset(); }
    std::optional<std::string> value;
};

// Logs each call in order as a verb and its target, for instance "open" followed by the path.
class FakeShell : public app::Shell {
public:
    void open_file(const std::string& path) override {
        // Thrown before logging, so a refused open leaves no entry; start_notepad() still works
        // then, which lets a test follow a fallback to it.
        if (no_association) throw std::runtime_error("no program is associated with this file");
        calls.push_back("open " + path);
    }
    void open_url(const std::string& url) override { calls.push_back("url " + url); }
    void start_notepad(const std::string& path) override { calls.push_back("notepad " + path); }
    bool no_association = false;
    std::vector<std::string> calls;
};

}  // namespace kalvoora::testing
