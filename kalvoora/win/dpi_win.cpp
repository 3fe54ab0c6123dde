/*
 * Windows is asked for a pixel density in steps: a point or window is turned into its monitor, the
 * monitor's figure is preferred, then the screen's, then 96.
 */
#include "kalvoora/win/dpi.h"

#include <shellscalingapi.h>

#include "kalvoora/win/handles.h"

namespace kalvoora::win {

UINT monitor_dpi(HMONITOR monitor) {
    UINT dpi_x = 0, dpi_y = 0;
    if (monitor && SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y)) &&
        dpi_y != 0) {
        return dpi_y;
    }
    const WindowDc screen;
    const int dpi = screen.get() ? GetDeviceCaps(screen.get(), LOGPIXELSY) : 0;
    return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

UINT dpi_at(POINT point) {
    return monitor_dpi(MonitorFromPoint(point, MONITOR_DEFAULTTOPRIMARY));
}

UINT dpi_of(HWND window) {
    return monitor_dpi(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY));
}

int system_metric(int index, UINT dpi) {
    using ForDpi = int(WINAPI*)(int, UINT);
    // Looked up by name once and kept; a direct import would stop the program from loading where
    // user32.dll does not export it.
    static const auto for_dpi = reinterpret_cast<ForDpi>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetSystemMetricsForDpi")));
    return for_dpi ? for_dpi(index, dpi) : GetSystemMetrics(index);
}

}  // namespace kalvoora::win
