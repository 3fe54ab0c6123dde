/*
 * Keeps one callback per timer id: scheduling stores it and starts a system timer, and firing
 * takes it out before running it. Ids count up and are not reused, so a WM_TIMER still queued
 * after a clear finds nothing.
 */
#include "kalvoora/win/timers.h"

#include <cmath>
#include <system_error>

namespace kalvoora::win {

void Timers::schedule(HWND window, double seconds, std::function<void()> callback) {
    const UINT_PTR id = next_id_++;
    // Rounded up: a timer never fires before its time.
    const double ms = std::ceil(seconds * 1000.0);
    // 0.0155 s becomes 16 ms; 0.002 s is raised to the minimum of 10.
    const UINT elapse = ms < USER_TIMER_MINIMUM ? USER_TIMER_MINIMUM : static_cast<UINT>(ms);
    pending_[id] = std::move(callback);
    if (!SetTimer(window, id, elapse, nullptr)) {
        // Read before the erase, which could change the last error.
        const auto code = static_cast<int>(GetLastError());
        pending_.erase(id);
        throw std::system_error(code, std::system_category(), "SetTimer");
    }
}

bool Timers::fire(HWND window, UINT_PTR id) {
    KillTimer(window, id);  // also one whose callback was cleared
    auto found = pending_.find(id);
    if (found == pending_.end()) return false;
    // Taken out of the map first, so the callback may schedule or clear timers while it runs.
    std::function<void()> callback = std::move(found->second);
    pending_.erase(found);
    callback();
    return true;
}

}  // namespace kalvoora::win
