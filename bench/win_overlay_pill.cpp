// What one listening tick of the real pill costs on the GUI thread: the overlay appends a level,
// the window moves its 14 bars, redraws the clock when its text changes (once a second) and
// blits the layered window again. Ticks are fired by hand, back to back, on a shown pill.
//
// Then where the blit's time goes: a layered window of the pill's size of the harness's own,
// updated with the same bars changing, through each way of handing a bitmap to the screen that
// a layered window allows (whole window or a dirty rectangle, with or without position and
// size, a screen DC or none, partial alpha or none), and a colour-keyed window painted with
// BitBlt for comparison.
// Run it in a prefix whose wineserver has been up for a while: in the first seconds after a
// prefix boots, Wine's helper processes are still busy and every figure here is two to three
// times higher.
// Google Benchmark is not built for Windows, so this prints its own figures.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "kalvoora/overlay.h"
#include "kalvoora/win/icon.h"
#include "manual_loop.h"

namespace overlay = kalvoora::overlay;

namespace {

constexpr int TICKS = 2000;
constexpr int BLITS = 1000;
constexpr int W = 290, H = 44;

using kalvoora::bench::ManualLoop;

// Lets the window's own messages through between ticks, as the real loop would.
void pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

struct Figures {
    double median, fastest, p99, slowest;
    double with_pump;  // median of the step and the message pump after it
};

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Each step timed alone, and with the pump after it: Wine may leave the copy to the screen of
// what was drawn to a window to the thread's next look at its messages.
Figures time_each(int count, const std::function<void(int)>& step) {
    std::vector<double> ms, pumped;
    ms.reserve(count);
    pumped.reserve(count);
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        step(i);
        ms.push_back(ms_since(start));
        pump();
        pumped.push_back(ms_since(start));
    }
    std::sort(ms.begin(), ms.end());
    std::sort(pumped.begin(), pumped.end());
    return {ms[ms.size() / 2], ms.front(), ms[ms.size() * 99 / 100], ms.back(),
            pumped[pumped.size() / 2]};
}

void print(const char* what, const Figures& f, int count) {
    std::printf(
        "%-62s median %.3f ms  fastest %.3f  p99 %.3f  slowest %.3f  with the pump %.3f  (%d)\n",
        what, f.median, f.fastest, f.p99, f.slowest, f.with_pump, count);
    std::fflush(stdout);
}

void tick_of_the_pill() {
    auto manual = std::make_unique<ManualLoop>();
    ManualLoop* loop = manual.get();
    double level = 0.0, elapsed = 0.0;
    std::unique_ptr<overlay::WindowView> view;
    try {
        view = overlay::make_window_view();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "no pill window: %s\n", e.what());
        return;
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
    print("listening tick (level, 14 bars, clock 1/s, blit)",
          time_each(TICKS, [&](int) { loop->fire(); }), TICKS);
    pill->hide();
    pump();
}

// ---- the harness's own windows ----

LRESULT CALLBACK plain_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_MOUSEACTIVATE) return MA_NOACTIVATE;
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

HWND make_window(DWORD ex_style) {
    static const wchar_t* const CLASS = L"VozariBenchPill";
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = plain_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = CLASS;
    RegisterClassExW(&wc);
    return CreateWindowExW(ex_style | WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, CLASS,
                           L"bench", WS_POPUP, 0, 0, W, H, nullptr, nullptr, wc.hInstance,
                           nullptr);
}

// A premultiplied top-down DIB selected into its own memory DC: an opaque pill-coloured body with
// transparent corners (or none), and bars written into it as the tick does.
struct Canvas {
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = nullptr;
    std::uint32_t* bits = nullptr;

    explicit Canvas(bool corners) {
        const BITMAPINFO info = kalvoora::win::dib_header(W, H);
        void* p = nullptr;
        bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &p, nullptr, 0);
        bits = static_cast<std::uint32_t*>(p);
        SelectObject(dc, bitmap);
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                const int dx = x < H / 2 ? H / 2 - x : (x >= W - H / 2 ? x - (W - H / 2) : 0);
                const int dy = y - H / 2;
                const bool inside = !corners || dx * dx + dy * dy <= (H / 2) * (H / 2);
                bits[y * W + x] = inside ? 0xFF1C1F24u : 0u;
            }
        }
        // One row of partial alpha at each end, as the anti-aliased ends have.
        if (corners) bits[(H / 2) * W] = bits[(H / 2) * W + W - 1] = 0x800E0F12u;
    }
    ~Canvas() {
        DeleteDC(dc);
        DeleteObject(bitmap);
    }
    // The 14 bars at a height that changes with i, as a tick rewrites them.
    void bars(int i) {
        for (int b = 0; b < 14; ++b) {
            const int bh = 3 + (i + b * 5) % 24;
            for (int y = 9; y < 35; ++y) {
                const bool on = y >= 22 - bh / 2 && y <= 22 + bh / 2;
                std::fill(bits + y * W + 192 + 6 * b, bits + y * W + 195 + 6 * b,
                          on ? 0xFF2DC2C4u : 0xFF1C1F24u);
            }
        }
    }
};

struct UlwCase {
    const char* what;
    bool corners;     // transparent corners and partial alpha; else opaque everywhere
    const RECT* dirty;  // prcDirty; the whole window when null
    bool place;       // position and size given on every call
    bool screen_dc;   // hdcDst = a screen DC kept for the run
    bool legacy_api;  // UpdateLayeredWindow rather than the Indirect form
};

void update_layered(const UlwCase& c) {
    HWND hwnd = make_window(WS_EX_LAYERED);
    Canvas canvas(c.corners);
    HDC screen = c.screen_dc ? GetDC(nullptr) : nullptr;
    POINT at{495, 600}, origin{0, 0};
    SIZE size{W, H};
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 245, AC_SRC_ALPHA};
    UPDATELAYEREDWINDOWINFO info{sizeof info, screen, &at, &size, canvas.dc, &origin, 0, &blend,
                                 ULW_ALPHA, nullptr};
    UpdateLayeredWindowIndirect(hwnd, &info);  // first placement
    ShowWindow(hwnd, SW_SHOWNOACTIVATE);
    pump();
    const Figures f = time_each(BLITS, [&](int i) {
        canvas.bars(i);
        if (c.legacy_api) {
            UpdateLayeredWindow(hwnd, screen, c.place ? &at : nullptr, c.place ? &size : nullptr,
                                canvas.dc, &origin, 0, &blend, ULW_ALPHA);
            return;
        }
        info.pptDst = c.place ? &at : nullptr;
        info.psize = c.place ? &size : nullptr;
        info.prcDirty = c.dirty;
        UpdateLayeredWindowIndirect(hwnd, &info);
    });
    print(c.what, f, BLITS);
    if (screen) ReleaseDC(nullptr, screen);
    DestroyWindow(hwnd);
    pump();
}

// The other kind of layered window: a colour key and a constant alpha, painted with BitBlt of the
// bars' strip only, no per-pixel alpha (so no smooth ends).
void colour_keyed() {
    HWND hwnd = make_window(WS_EX_LAYERED);
    SetLayeredWindowAttributes(hwnd, RGB(1, 2, 3), 245, LWA_COLORKEY | LWA_ALPHA);
    Canvas canvas(false);
    SetWindowPos(hwnd, HWND_TOPMOST, 495, 600, W, H, SWP_NOACTIVATE | SWP_SHOWWINDOW);
    pump();
    const Figures f = time_each(BLITS, [&](int i) {
        canvas.bars(i);
        HDC dc = GetDC(hwnd);
        BitBlt(dc, 192, 8, 84, 28, canvas.dc, 192, 8, SRCCOPY);
        ReleaseDC(hwnd, dc);
    });
    print("colour key + BitBlt of the bars' strip", f, BLITS);
    DestroyWindow(hwnd);
    pump();
}

const RECT STRIP{192, 8, 276, 36};  // the 14 bars at every height
const RECT ONE_BAR{192, 8, 195, 36};

}  // namespace

int main() {
    tick_of_the_pill();
    const UlwCase cases[] = {
        {"ULW whole window, position and size", true, nullptr, true, false, true},
        {"ULW whole window, no position or size", true, nullptr, false, false, true},
        {"ULW whole window, screen DC kept", true, nullptr, true, true, true},
        {"Indirect, whole window, no position or size", true, nullptr, false, false, false},
        {"Indirect, dirty strip, no position or size (the pill's tick)", true, &STRIP, false,
         false, false},
        {"Indirect, dirty strip, position and size", true, &STRIP, true, false, false},
        {"Indirect, dirty strip, screen DC kept", true, &STRIP, false, true, false},
        {"Indirect, dirty = one bar", true, &ONE_BAR, false, false, false},
        {"Indirect, dirty strip, opaque bitmap (no shape to cut)", false, &STRIP, false, false,
         false},
        {"Indirect, whole window, opaque bitmap", false, nullptr, false, false, false},
    };
    for (const UlwCase& c : cases) update_layered(c);
    colour_keyed();
    Canvas canvas(true);
    print("the bars written into the bitmap alone", time_each(BLITS, [&](int i) { canvas.bars(i); }),
          BLITS);
    return 0;
}
