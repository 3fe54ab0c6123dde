// Windows only: one-shot timers of the GUI thread, on one window of it.
#pragma once

#include <windows.h>

#include <functional>
#include <map>

namespace kalvoora::win {

// Each callback runs once, from the window's WM_TIMER, and may schedule the next; callbacks
// that have not run yet go with the object (their timers die with the window).
class Timers {
  public:
    // Throws std::system_error when the system refuses the timer; the callback is then dropped.
    void schedule(HWND window, double seconds, std::function<void()> callback);
    // For the window's WM_TIMER: kills the timer, then runs its callback. False when `id` has
    // no callback (any more).
    bool fire(HWND window, UINT_PTR id);
    void clear() { pending_.clear(); }

  private:
    std::map<UINT_PTR, std::function<void()>> pending_;
    UINT_PTR next_id_ = 1;
};

}  // namespace kalvoora::win
