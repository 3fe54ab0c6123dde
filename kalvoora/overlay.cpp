#include "kalvoora/overlay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "kalvoora/logsetup.h"

namespace kalvoora::overlay {

namespace {

const logsetup::Logger _log{"kalvoora.overlay"};

// Until the pill window exists this is what the overlay drives: it keeps no window and draws
// nothing; the overlay's states and timing are the same either way.
class HeadlessView : public View {
  public:
    void show(const std::string&, const std::string&, const Levels&, const std::string&) override {}
    void hide() override {}
    void update_listening(const Levels&, const std::optional<std::string>&) override {}
};

double _zero() {
    return 0.0;
}

}  // namespace

std::unique_ptr<View> make_headless_view() {
    return std::make_unique<HeadlessView>();
}

std::string clock_text(double elapsed_seconds) {
    long long whole = std::isfinite(elapsed_seconds) && elapsed_seconds > 0
                          ? static_cast<long long>(elapsed_seconds)
                          : 0;
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld", whole / 60, whole % 60);
    return text;
}

double scale_for_dpi(double dpi) {
    const double scale = dpi / 96.0;
    return std::isfinite(scale) && scale > 1.0 ? scale : 1.0;
}

Geometry::Geometry(double s)
    : scale(s),
      h(px(44)),
      mid(h / 2),
      listening_width(px(290)),
      min_width(px(180)),
      text_padding(px(56)),
      bottom_margin(px(24)),
      text_x(px(34)),
      clock_x(px(142)),
      dot_x(px(20)),
      dot_radius(px(5)),
      status_dot_half(px(4)),
      bar_x(px(192)),
      bar_width(std::max(2, px(3))),
      bar_gap(std::max(2, px(3))) {}

int Geometry::px(double value) const {
    return static_cast<int>(value * scale);
}

Box Geometry::bar(std::size_t index, double level) const {
    if (!std::isfinite(level)) level = 0.0;
    level = std::clamp(level, 0.0, 1.0);
    const int bh = std::max(px(3), static_cast<int>(level * (h - px(18))));
    const int left = bar_x + static_cast<int>(index) * (bar_width + bar_gap);
    const int top = mid - bh / 2;
    return {left, top, left + bar_width, top + bh};
}

std::string fit_text(const std::string& text, int available, const Measure& measure, bool bold) {
    if (measure(text, bold) <= available) return text;
    // Room too narrow for the ellipsis alone (a work area under ~66 px at 96 dpi): nothing fits.
    if (measure(ELLIPSIS, bold) > available) return std::string();
    // Cut at code points: find the longest start that fits with the ellipsis behind it.
    std::vector<std::size_t> ends;  // byte ends of each code point
    for (std::size_t i = 1; i <= text.size(); ++i) {
        if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ends.push_back(i);
        }
    }
    std::size_t low = 0, high = ends.size();  // the answer keeps `low` code points
    while (low < high) {
        const std::size_t keep = (low + high + 1) / 2;
        if (measure(text.substr(0, ends[keep - 1]) + ELLIPSIS, bold) <= available) {
            low = keep;
        } else {
            high = keep - 1;
        }
    }
    std::string start = low ? text.substr(0, ends[low - 1]) : std::string();
    while (!start.empty() && start.back() == ' ') start.pop_back();
    return start + ELLIPSIS;
}

Scene make_scene(const std::string& state, const std::string& message, const Levels& levels,
                 const std::string& clock, double scale, const Measure& measure, int max_width) {
    const Geometry g(scale);
    Scene scene;
    scene.height = g.h;
    // The text drawn, in the font it is drawn in: the result and the hints after a key was
    // saved are bold, and bold letters are wider, so they are measured bold too.
    const bool done = state == STATE_DONE;
    std::string text = message;
    if (message.empty() && state == STATE_PROCESSING) text = PROCESSING_TEXT;
    if (message.empty() && done) text = DONE_TEXT;
    if (state == STATE_LISTENING) {
        scene.width = g.listening_width;
    } else {
        const std::string measured = text.empty() ? PROCESSING_TEXT : text;
        scene.width = std::max(g.min_width, measure(measured, done) + g.text_padding);
        if (max_width > 0 && scene.width > max_width) {
            scene.width = max_width;
            text = fit_text(text, max_width - g.text_padding, measure, done);
        }
    }
    const int w = scene.width;
    auto add = [&scene](Shape shape) {
        scene.shapes.push_back(std::move(shape));
        return scene.shapes.size() - 1;
    };
    auto figure = [](Shape::Kind kind, Box box, Rgb colour) {
        Shape shape;
        shape.kind = kind;
        shape.box = box;
        shape.colour = colour;
        return shape;
    };
    auto oval = [&figure](Box box, Rgb colour) { return figure(Shape::Kind::oval, box, colour); };
    auto label = [&g](std::string words, Rgb colour, bool bold = false,
                      Shape::Anchor anchor = Shape::Anchor::left_middle, int x = -1) {
        return Shape{Shape::Kind::text,
                     {},
                     x < 0 ? g.text_x : x,
                     g.mid,
                     colour,
                     std::move(words),
                     bold,
                     anchor};
    };
    // The pill: two end circles and the rectangle between them.
    const int r = g.h / 2;
    add(oval({0, 0, g.h, g.h}, BG));
    add(oval({w - g.h - 1, 0, w - 1, g.h}, BG));
    add(figure(Shape::Kind::rect, {r, 0, w - r - 1, g.h}, BG));
    const Box status_dot{g.dot_x - g.status_dot_half, g.mid - g.status_dot_half,
                         g.dot_x + g.status_dot_half, g.mid + g.status_dot_half};
    if (state == STATE_LISTENING) {
        add(oval({g.dot_x - g.dot_radius, g.mid - g.dot_radius, g.dot_x + g.dot_radius,
                  g.mid + g.dot_radius},
                 RED));
        add(label(LISTENING_TEXT, TEXT));
        scene.clock = add(label(clock, MUTED, false, Shape::Anchor::left_middle, g.clock_x));
        for (std::size_t i = 0; i < LEVEL_COUNT; ++i) {
            scene.bars[i] = add(figure(Shape::Kind::rect, g.bar(i, levels[i]), TEAL));
        }
    } else if (state == STATE_PROCESSING) {
        add(oval(status_dot, TEAL));
        add(label(text, TEXT));
    } else if (done) {
        add(label(text, TEAL, true, Shape::Anchor::centre, w / 2));
    } else if (state == STATE_ERROR) {
        add(oval(status_dot, RED));
        if (!text.empty()) add(label(text, TEXT));
    }
    return scene;
}

std::string scene_text(const Scene& scene) {
    std::string words;
    for (std::size_t i = 0; i < scene.shapes.size(); ++i) {
        const Shape& shape = scene.shapes[i];
        if (shape.kind != Shape::Kind::text || shape.text.empty() || scene.clock == i) continue;
        if (!words.empty()) words += ' ';
        words += shape.text;
    }
    return words;
}

Point place_pill(int width, const Geometry& geometry, int left, int right, int bottom) {
    // Floor division, also when the pill is wider than the area.
    const int spare = right - left - width;
    const int half = spare >= 0 ? spare / 2 : -((-spare + 1) / 2);
    return {left + half, bottom - geometry.h - geometry.bottom_margin};
}

Overlay::Overlay(Reader get_level, Reader get_elapsed)
    : Overlay(Parts{std::move(get_level), std::move(get_elapsed), nullptr, nullptr, nullptr}) {}

Overlay::Overlay(Parts parts)
    : get_level_(parts.get_level ? std::move(parts.get_level) : Reader(_zero)),
      get_elapsed_(parts.get_elapsed ? std::move(parts.get_elapsed) : Reader(_zero)),
      clock_(parts.clock ? std::move(parts.clock) : base::Clock(base::monotonic_seconds)),
      loop_(parts.loop ? std::move(parts.loop) : make_event_loop()),
      view_(parts.view ? std::move(parts.view) : make_headless_view()) {
    loop_->set_wake_handler([this] { _woken(); });
    _arm(TICK_SECONDS);
}

Overlay::~Overlay() = default;

void Overlay::post(std::string state, std::string message, std::optional<double> duration) {
    _push(Item{Item::Kind::state, std::move(state), std::move(message), duration, nullptr});
}

void Overlay::call(std::function<void()> function) {
    _push(Item{Item::Kind::call, {}, {}, std::nullopt, std::move(function)});
}

void Overlay::quit() {
    _push(Item{Item::Kind::quit, {}, {}, std::nullopt, nullptr});
}

void Overlay::run() {
    loop_->run();
}

void* Overlay::root() const {
    return loop_->root();
}

void Overlay::_push(Item item) {
    {
        std::lock_guard guard(queue_lock_);
        queue_.push_back(std::move(item));
    }
    // Should the tick have been lost, the wake brings it back.
    loop_->wake();
}

std::optional<Overlay::Item> Overlay::_pop() {
    std::lock_guard guard(queue_lock_);
    if (queue_.empty()) return std::nullopt;
    std::optional<Item> item(std::move(queue_.front()));
    queue_.pop_front();
    return item;
}

void Overlay::_tick() {
    if (!_drain()) return;
    _per_tick();
    _arm_next();
}

// While a pill is shown the next tick comes in 40 ms. With none shown it comes when the hook's
// next check is due, or not before a post wakes the loop. A tick armed for sooner stays.
void Overlay::_arm_next() {
    std::optional<double> wait;
    if (state_ != STATE_HIDDEN) {
        wait = TICK_SECONDS;
    } else if (next_check) {
        try {
            wait = next_check();
        } catch (...) {
            _log.exception(std::current_exception(), "Loi ve thanh noi");
            wait = TICK_SECONDS;  // asked again on the next tick
        }
        if (wait && std::isinf(*wait)) wait.reset();
        if (wait && !(*wait >= TICK_SECONDS)) wait = TICK_SECONDS;  // also NaN
    }
    if (!wait || (due_ && *due_ <= clock_() + *wait)) return;
    _arm(*wait);
}

// A tick `seconds` from now. A timer the system refuses is retried from a wake, which runs the
// tick at once; a refusal that lasts is logged once, not on every try. A timer armed before
// whose tick comes later is left to fire and do nothing.
void Overlay::_arm(double seconds) {
    const unsigned long arm = ++armed_;
    try {
        loop_->schedule(seconds, [this, arm] {
            if (arm != armed_) return;
            due_.reset();
            _tick();
        });
        due_ = clock_() + seconds;
        arm_failed_ = false;
    } catch (...) {
        due_.reset();
        if (!arm_failed_) {
            _log.exception(std::current_exception(), "Khong hen duoc nhip giao dien -> thu lai");
        }
        arm_failed_ = true;
        loop_->wake();
    }
}

// A post: drained by the tick armed within 40 ms, or else by a tick now.
void Overlay::_woken() {
    if (ended_ || (due_ && *due_ <= clock_() + TICK_SECONDS)) return;
    _tick();
}

bool Overlay::_drain() {
    // One item at a time, so that what a queued function posts is handled in this same tick.
    while (std::optional<Item> item = _pop()) {
        switch (item->kind) {
            case Item::Kind::quit: {
                {
                    std::lock_guard guard(queue_lock_);
                    queue_.clear();
                }
                ended_ = true;
                loop_->stop();
                return false;
            }
            case Item::Kind::call:
                try {
                    if (item->function) item->function();
                } catch (...) {
                    _log.exception(std::current_exception(), "Loi khi chay tren luong giao dien");
                }
                break;
            case Item::Kind::state:
                // A failing redraw or show must not stop the tick: the state is stored, the
                // failure logged like any drawing failure, and the next item handled.
                try {
                    _set(item->state, item->message, item->duration);
                } catch (...) {
                    _log.exception(std::current_exception(), "Loi ve thanh noi");
                }
                break;
        }
    }
    return true;
}

void Overlay::_per_tick() {
    try {
        if (on_tick) on_tick();
        if ((state_ == STATE_DONE || state_ == STATE_ERROR) && clock_() >= hide_at_) {
            _set(STATE_HIDDEN, "", std::nullopt);
        } else if (state_ == STATE_LISTENING) {
            for (std::size_t i = 0; i + 1 < LEVEL_COUNT; ++i) levels_[i] = levels_[i + 1];
            levels_[LEVEL_COUNT - 1] = get_level_();
            std::string clock = clock_text(get_elapsed_());
            std::optional<std::string> changed;
            if (clock != clock_shown_) {
                clock_shown_ = clock;
                changed = std::move(clock);
            }
            view_->update_listening(levels_, changed);
        }
    } catch (...) {
        _log.exception(std::current_exception(), "Loi ve thanh noi");
    }
}

void Overlay::_set(const std::string& state, const std::string& message,
                   std::optional<double> duration) {
    state_ = state;
    message_ = message;
    // A duration of 0 means none was given.
    const bool given = duration && *duration != 0.0;
    if (state_ == STATE_HIDDEN) {
        view_->hide();
        return;
    }
    if (state_ == STATE_DONE) {
        hide_at_ = clock_() + (given ? *duration : DONE_SECONDS);
    } else if (state_ == STATE_ERROR) {
        hide_at_ = clock_() + (given ? *duration : ERROR_SECONDS);
    } else if (state_ == STATE_LISTENING) {
        levels_.fill(0.0);
    }
    clock_shown_ = state_ == STATE_LISTENING ? clock_text(get_elapsed_()) : std::string();
    view_->show(state_, message_, levels_, clock_shown_);
}

}  // namespace kalvoora::overlay
