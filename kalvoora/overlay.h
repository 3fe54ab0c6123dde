// The status overlay and the GUI thread's event loop. Other threads reach the GUI thread only
// through post, call and quit, which enqueue; a 40 ms tick on the GUI thread drains the queue in
// order, hides finished messages and runs the controller's per-tick hook.
//
// The overlay decides what is shown and when; drawing is a View's job and the event loop an
// EventLoop's, so the whole timing logic runs natively against fakes.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kalvoora/base.h"

namespace kalvoora::overlay {

inline constexpr const char* STATE_HIDDEN = "hidden";
inline constexpr const char* STATE_LISTENING = "listening";
inline constexpr const char* STATE_PROCESSING = "processing";
inline constexpr const char* STATE_DONE = "done";
inline constexpr const char* STATE_ERROR = "error";

inline constexpr double TICK_SECONDS = 0.040;
inline constexpr double DONE_SECONDS = 1.0;   // "done" hides after this unless told otherwise
inline constexpr double ERROR_SECONDS = 4.0;  // "error" likewise
inline constexpr std::size_t LEVEL_COUNT = 14;
using Levels = std::array<double, LEVEL_COUNT>;  // oldest first
using Reader = std::function<double()>;

// The status window. Called on the GUI thread only.
class View {
  public:
    virtual ~View() = default;
    // A state was applied: draw everything anew for it, then show the window without taking
    // the focus. `clock` is the listening clock's text.
    virtual void show(const std::string& state, const std::string& message, const Levels& levels,
                      const std::string& clock) = 0;
    virtual void hide() = 0;
    // Each tick while listening: move the existing bars to `levels`; `clock` is set only when
    // the clock's text changed.
    virtual void update_listening(const Levels& levels,
                                  const std::optional<std::string>& clock) = 0;
};

// A view that draws nothing, for runs without a status window.
std::unique_ptr<View> make_headless_view();

// The GUI thread's event loop with one-shot timers. Called on the GUI thread only.
class EventLoop {
  public:
    virtual ~EventLoop() = default;
    virtual void schedule(double seconds, std::function<void()> callback) = 0;
    virtual void run() = 0;          // until stop()
    virtual void stop() = 0;         // destroys the root window; run() then returns
    virtual void* root() const = 0;  // the native root window (HWND on Windows), or null
};

// The platform's loop: on Windows a message loop with its timers on a hidden window; natively a
// loop on a condition variable.
std::unique_ptr<EventLoop> make_event_loop();

// "mm:ss" of whole elapsed seconds; minutes are not limited to two digits.
std::string clock_text(double elapsed_seconds);

class Overlay {
  public:
    struct Parts {
        Reader get_level;                 // input level 0.0..1.0; 0.0 when not given
        Reader get_elapsed;               // recording's elapsed seconds; 0.0 when not given
        std::unique_ptr<EventLoop> loop;  // make_event_loop() when not given
        std::unique_ptr<View> view;       // make_headless_view() when not given
        base::Clock clock;                // monotonic seconds when not given
    };

    // Main thread. Schedules the first tick.
    explicit Overlay(Reader get_level = {}, Reader get_elapsed = {});
    explicit Overlay(Parts parts);
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;
    ~Overlay();

    // Any thread; they only enqueue. A duration of 0 counts as none.
    void post(std::string state, std::string message = "",
              std::optional<double> duration = std::nullopt);
    void call(std::function<void()> function);
    void quit();

    // Main thread: the event loop until a queued quit is reached by a tick.
    void run();

    // Called on every tick on the GUI thread (the controller's per-tick check). Set before run.
    std::function<void()> on_tick;

    void* root() const;  // parent for windows the GUI thread opens

    // GUI thread: what is displayed now.
    const std::string& state() const { return state_; }
    const std::string& message() const { return message_; }
    double hide_at() const { return hide_at_; }
    const Levels& levels() const { return levels_; }

  private:
    struct Item {
        enum class Kind { state, call, quit } kind;
        std::string state;
        std::string message;
        std::optional<double> duration;
        std::function<void()> function;
    };

    void _push(Item item);
    std::optional<Item> _pop();
    void _tick();
    bool _drain();  // false when a quit was reached
    void _per_tick();
    void _set(const std::string& state, const std::string& message, std::optional<double> duration);

    Reader get_level_;
    Reader get_elapsed_;
    base::Clock clock_;
    std::unique_ptr<EventLoop> loop_;  // declared before view_: the view dies first
    std::unique_ptr<View> view_;

    std::mutex queue_lock_;
    std::deque<Item> queue_;

    std::string state_ = STATE_HIDDEN;
    std::string message_;
    double hide_at_ = 0.0;
    Levels levels_{};
    std::string clock_shown_;
};

}  // namespace kalvoora::overlay
