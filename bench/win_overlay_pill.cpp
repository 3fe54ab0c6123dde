// What one listening tick of the real pill costs on the GUI thread: the overlay appends a level,
// the window moves its 14 bars, redraws the clock when its text changes (once a second) and
// blits the layered window again. Ticks are fired by hand, back to back, on a shown pill.
// Google Benchmark is not built for Windows, so this prints its own figures.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "kalvoora/overlay.h"
#include "manual_loop.h"

namespace overlay = kalvoora::overlay;

namespace {

constexpr int TICKS = 2000;

using kalvoora::bench::ManualLoop;

// Lets the window's own messages through between ticks, as the real loop would.
void pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

}  // namespace

int main() {
    auto manual = std::make_unique<ManualLoop>();
    ManualLoop* loop = manual.get();
    double level = 0.0, elapsed = 0.0;
    std::unique_ptr<overlay::WindowView> view;
    try {
        view = overlay::make_window_view();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "no pill window: %s\n", e.what());
        return 1;
    }
    overlay::WindowView* pill = view.get();
    overlay::Overlay o(
        overlay::Overlay::Parts{[&] { return level = level >= 1.0 ? 0.0 : level + 0.07; },
                                [&] { return elapsed += overlay::TICK_SECONDS; }, std::move(manual),
                                std::move(view), [] { return 0.0; }});
    o.post(overlay::STATE_LISTENING);
    loop->fire();  // the state applied: full drawing, window shown
    pump();
    std::printf("pill %dx%d, font %s, layered %s\n", pill->scene().width, pill->scene().height,
                pill->font_face().c_str(), pill->layered() ? "yes" : "no");

    std::vector<double> ms;
    ms.reserve(TICKS);
    for (int i = 0; i < TICKS; ++i) {
        const auto start = std::chrono::steady_clock::now();
        loop->fire();
        const auto end = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        pump();
    }
    std::sort(ms.begin(), ms.end());
    std::printf(
        "listening tick (level, 14 bars, clock once a second, blit): median %.3f ms   "
        "fastest %.3f ms   99th percentile %.3f ms   slowest %.3f ms   (%d ticks)\n",
        ms[ms.size() / 2], ms.front(), ms[ms.size() * 99 / 100], ms.back(), TICKS);
    return 0;
}
