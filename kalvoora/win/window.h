// Windows only: the program's own window classes. One window procedure serves them all: it
// finds the object a window was made for and hands it every message inside a catch-all, so no
// exception crosses into the system.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "kalvoora/logsetup.h"
#include "kalvoora/win/handles.h"

namespace kalvoora::win {

// The object behind a window (or a control it subclasses).
class WindowHandler {
  public:
    // One message: its answer, or nullopt to leave it to the default handling. Comes for every
    // message from WM_NCCREATE up to WM_NCDESTROY, unless a WindowHandle destroys the window.
    virtual std::optional<LRESULT> on_message(HWND window, UINT message, WPARAM wparam,
                                              LPARAM lparam) = 0;
    // on_message with any exception logged as the handler was told; nullopt after one.
    std::optional<LRESULT> guarded(HWND window, UINT message, WPARAM wparam,
                                   LPARAM lparam) noexcept;

  protected:
    WindowHandler(logsetup::Logger log, const char* failure) : log_(log), failure_(failure) {}
    ~WindowHandler() = default;
    WindowHandler(const WindowHandler&) = delete;
    WindowHandler& operator=(const WindowHandler&) = delete;

  private:
    logsetup::Logger log_;
    const char* failure_;  // the log line for an escaped exception
};

struct WindowClass {
    const wchar_t* name;
    const wchar_t* cursor = nullptr;  // a system cursor (IDC_ARROW …), or none
};

struct WindowOptions {
    DWORD ex_style = 0;
    DWORD style = WS_POPUP;
    std::wstring title;
    HWND parent = nullptr;  // the owner, for a top-level window
    int width = 0, height = 0;
};

// A window of `cls` (registered at its first use) whose messages go to `handler`. Throws
// std::system_error when the class or the window cannot be made.
WindowHandle create_window(const WindowClass& cls, WindowHandler& handler,
                           const WindowOptions& options);

// A control the system made (an EDIT, say) gives its messages to `handler` first; what the
// handler leaves goes on to the control. Undone when the control goes.
void subclass(HWND control, WindowHandler& handler);

}  // namespace kalvoora::win
