// Windows only: how many pixels an inch has where a window is shown, and the system's sizes at
// that density. The program is per-monitor aware: each monitor has its own.
#pragma once

#include <windows.h>

namespace kalvoora::win {

// A monitor's effective pixels per inch, or the screen's where the monitor does not say.
UINT monitor_dpi(HMONITOR monitor);
// Of the monitor that holds the point, or of the window (the primary one when none does).
UINT dpi_at(POINT point);
UINT dpi_of(HWND window);
// GetSystemMetrics for `dpi` (SM_CXSMICON …) where the system has GetSystemMetricsForDpi; the
// system's own figure elsewhere.
int system_metric(int index, UINT dpi);

}  // namespace kalvoora::win
