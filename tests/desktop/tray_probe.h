// Looking at and clicking the notification area from a test. Without a desktop tray Wine shows
// the icons in a stand-alone window of class "__winex11_standalone_tray", one child of class
// "__winex11_tray_icon" per icon (both belong to Wine's explorer.exe). Popup menus are top-level
// windows of class "#32768".
#pragma once

#include <windows.h>

#include <algorithm>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace kalvoora::testing {

inline std::vector<HWND> tray_icon_windows() {
    std::vector<HWND> icons;
    HWND tray = FindWindowW(L"__winex11_standalone_tray", nullptr);
    if (tray == nullptr) return icons;
    for (HWND child = FindWindowExW(tray, nullptr, L"__winex11_tray_icon", nullptr);
         child != nullptr; child = FindWindowExW(tray, child, L"__winex11_tray_icon", nullptr)) {
        icons.push_back(child);
    }
    return icons;
}

inline std::vector<HWND> visible_popup_menus() {
    std::vector<HWND> found;
    EnumWindows(
        [](HWND hwnd, LPARAM param) -> BOOL {
            wchar_t cls[32] = {};
            GetClassNameW(hwnd, cls, 32);
            if (std::wstring(cls) == L"#32768" && IsWindowVisible(hwnd)) {
                reinterpret_cast<std::vector<HWND>*>(param)->push_back(hwnd);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// Pixels on the screen inside `r` whose colour is near (red, green, blue).
inline int screen_pixels_like(const RECT& r, int red, int green, int blue) {
    HDC screen = GetDC(nullptr);
    int n = 0;
    for (int y = r.top; y < r.bottom; ++y) {
        for (int x = r.left; x < r.right; ++x) {
            const COLORREF p = GetPixel(screen, x, y);
            n += std::abs(GetRValue(p) - red) < 40 && std::abs(GetGValue(p) - green) < 40 &&
                 std::abs(GetBValue(p) - blue) < 40;
        }
    }
    ReleaseDC(nullptr, screen);
    return n;
}

inline POINT centre_of(const RECT& r) {
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

inline std::optional<RECT> window_rect(HWND hwnd) {
    RECT r{};
    if (hwnd == nullptr || !GetWindowRect(hwnd, &r)) return std::nullopt;
    return r;
}

// A click of the real mouse at a screen point, as the user makes it.
inline bool click_at(POINT at, bool right) {
    if (!SetCursorPos(at.x, at.y)) return false;
    Sleep(50);
    // The buttons carry the point themselves: on a loaded machine Wine may not have moved the
    // pointer yet when they arrive, and a click meant for elsewhere would land where it was.
    const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    INPUT in[2] = {};
    for (INPUT& i : in) {
        i.type = INPUT_MOUSE;
        i.mi.dx = static_cast<LONG>((at.x * 65535LL) / std::max(1, w - 1));
        i.mi.dy = static_cast<LONG>((at.y * 65535LL) / std::max(1, h - 1));
    }
    const DWORD where = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    in[0].mi.dwFlags = where | (right ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN);
    in[1].mi.dwFlags = where | (right ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP);
    return SendInput(2, in, sizeof(INPUT)) == 2;
}

}  // namespace kalvoora::testing
