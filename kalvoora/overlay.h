// The status overlay and the GUI thread's event loop. Other threads reach the GUI thread only
// through post, call and quit, which enqueue and wake the loop; a tick on the GUI thread drains
// the queue in order, hides finished messages and runs the controller's per-tick hook. While a
// pill is shown the tick runs every 40 ms; with none shown the loop sleeps until a post wakes it
// or the hook's next check is due, so that an idle program does not wake at all.
//
// The overlay decides what is shown and when; drawing is a View's job and the event loop an
// EventLoop's, so the whole timing logic runs natively against fakes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// The GUI thread's event loop with one-shot timers. Called on the GUI thread, but for wake().
class EventLoop {
  public:
    virtual ~EventLoop() = default;
    // Throws when the system will not set the timer; the callback is then dropped.
    virtual void schedule(double seconds, std::function<void()> callback) = 0;
    // Any thread: the loop soon calls the wake handler on the GUI thread. Wakes that come before
    // it ran count as one.
    virtual void wake() = 0;
    virtual void set_wake_handler(std::function<void()> handler) = 0;  // before run()
    virtual void run() = 0;                                            // until stop()
    virtual void stop() = 0;         // destroys the root window; run() then returns
    virtual void* root() const = 0;  // the native root window (HWND on Windows), or null
};

// The platform's loop: on Windows a message loop with its timers on a hidden window; natively a
// loop on a condition variable.
std::unique_ptr<EventLoop> make_event_loop();

// "mm:ss" of whole elapsed seconds; minutes are not limited to two digits.
std::string clock_text(double elapsed_seconds);

// ---- the scene: what the pill shows for a state, at any scale ----

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};
inline constexpr Rgb BG{0x1C, 0x1F, 0x24};     // the pill
inline constexpr Rgb TEAL{0x2D, 0xC2, 0xC4};   // level bars, processing dot, done text
inline constexpr Rgb RED{0xFF, 0x4D, 0x4F};    // recording dot, error dot
inline constexpr Rgb TEXT{0xF2, 0xF4, 0xF5};   // main texts
inline constexpr Rgb MUTED{0x9A, 0xA3, 0xAB};  // the clock
inline constexpr Rgb KEY{0x01, 0x02, 0x03};    // around the pill where it cannot be transparent

inline constexpr const char* LISTENING_TEXT = "Đang nghe…";
inline constexpr const char* PROCESSING_TEXT = "Đang viết…";
inline constexpr const char* DONE_TEXT = "Đã dán ✓";
inline constexpr const char* ELLIPSIS = "…";
inline constexpr double OPACITY = 0.96;
inline constexpr double FONT_POINTS = 11.0;

// A box of pixels, left and top inside, right and bottom just outside.
struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Box&) const = default;
};

struct Shape {
    enum class Kind { oval, rect, text };
    enum class Anchor { left_middle, centre };
    Kind kind = Kind::rect;
    Box box;    // ovals and rectangles
    int x = 0;  // texts: the anchor point
    int y = 0;
    Rgb colour;
    std::string text;
    bool bold = false;
    Anchor anchor = Anchor::left_middle;
};

// Width in pixels of a text in the regular or the bold font, as the platform draws it.
using Measure = std::function<int(const std::string& text, bool bold)>;

// Pixels per inch ÷ 96, at least 1.0.
double scale_for_dpi(double dpi);

// The pill's measures at one scale; every product truncated to whole pixels.
struct Geometry {
    explicit Geometry(double scale);
    int px(double value) const;  // value·scale, truncated
    Box bar(std::size_t index, double level) const;

    double scale;
    int h, mid, listening_width, min_width, text_padding, bottom_margin;
    int text_x, clock_x, dot_x, dot_radius, status_dot_half;
    int bar_x, bar_width, bar_gap;
};

struct Scene {
    int width = 0;
    int height = 0;
    std::vector<Shape> shapes;
    std::array<std::size_t, LEVEL_COUNT> bars{};  // indices of the bars in shapes (listening)
    std::optional<std::size_t> clock;             // index of the clock text (listening)
};

// Everything drawn for a state. Its width comes from its text measured in the font it is drawn
// in (bold for "done"). `max_width` (the work area's width; 0 for none) caps a pill that a long
// text would widen: the text is then cut to fit and ends with "…".
Scene make_scene(const std::string& state, const std::string& message, const Levels& levels,
                 const std::string& clock, double scale, const Measure& measure, int max_width = 0);

// What the pill says in words, for its window text (screen readers read it; so do the end-to-end
// tests): its texts in drawing order, without the running clock.
std::string scene_text(const Scene& scene);

// The longest start of `text` that fits in `available` pixels in the regular or the bold font,
// ended with "…" when cut; empty when not even "…" fits.
std::string fit_text(const std::string& text, int available, const Measure& measure,
                     bool bold = false);

// Top-left corner of a pill of `width` in a work area: centred, 24·s above its bottom.
struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
Point place_pill(int width, const Geometry& geometry, int left, int right, int bottom);

// The pill window of the platform, or a headless view where there is none (natively, or when
// the window cannot be made).
std::unique_ptr<View> make_platform_view();

// ---- the Windows pill window (Windows build only) ----

struct WindowViewOptions {
    std::vector<std::string> faces{"Segoe UI"};  // tried first, before the installed fallbacks
    bool layered = true;  // false: as if the system refused the layered window
};

class WindowView : public View {
  public:
    virtual void* window() const = 0;
    virtual std::string font_face() const = 0;  // the face actually drawn with
    virtual bool layered() const = 0;
    virtual double scale() const = 0;
    virtual int measure(const std::string& text, bool bold) const = 0;
    virtual const Scene& scene() const = 0;  // the last full drawing
    // The last drawing, premultiplied BGRA rows top-down (width × height of the scene).
    virtual std::vector<std::uint32_t> pixels() const = 0;
};
std::unique_ptr<WindowView> make_window_view(WindowViewOptions options = {});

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
    // Asked on the GUI thread after each tick that leaves no pill shown: in how many seconds
    // on_tick must run again (0: on the next 40 ms tick), or none when only a post needs the
    // loop. Unset: none. Set before run.
    std::function<std::optional<double>()> next_check;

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
    void _arm_next();
    void _arm(double seconds);
    void _woken();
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
    std::optional<double> due_;  // when the armed tick runs (clock seconds); none when idle
    unsigned long armed_ = 0;    // which arm is live: a timer of an earlier one does nothing
    bool arm_failed_ = false;    // the last arm was refused
    bool ended_ = false;         // a quit was reached
};

}  // namespace kalvoora::overlay
