#include "kalvoora/overlay.h"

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

Overlay::Overlay(Reader get_level, Reader get_elapsed)
    : Overlay(Parts{std::move(get_level), std::move(get_elapsed), nullptr, nullptr, nullptr}) {}

Overlay::Overlay(Parts parts)
    : get_level_(parts.get_level ? std::move(parts.get_level) : Reader(_zero)),
      get_elapsed_(parts.get_elapsed ? std::move(parts.get_elapsed) : Reader(_zero)),
      clock_(parts.clock ? std::move(parts.clock) : base::Clock(base::monotonic_seconds)),
      loop_(parts.loop ? std::move(parts.loop) : make_event_loop()),
      view_(parts.view ? std::move(parts.view) : make_headless_view()) {
    loop_->schedule(TICK_SECONDS, [this] { _tick(); });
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
    std::lock_guard guard(queue_lock_);
    queue_.push_back(std::move(item));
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
    loop_->schedule(TICK_SECONDS, [this] { _tick(); });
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
