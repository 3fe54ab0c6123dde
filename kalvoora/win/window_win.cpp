/*
 * Connects Win32 windows to handler objects. A created window carries its handler's address in
 * GWLP_USERDATA, while a subclassed control carries it as the subclass data. Both procedures pass
 * messages through guarded(), and an empty answer, also the result of an exception, falls through
 * to the default handling. Only the address is kept, so a handler must outlive its use by the
 * window.
 */
#include "kalvoora/win/window.h"

#include <commctrl.h>

#include <system_error>

namespace kalvoora::win {

namespace {

// Call it straight after the failed call, before anything else can change the thread's last error.
[[noreturn]] void fail(const char* call) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), call);
}

WindowHandler* handler_of(HWND window) {
    return reinterpret_cast<WindowHandler*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// The handler is kept on WM_NCCREATE (the lpParam of CreateWindowExW); the few messages before
// it find none. After WM_NCDESTROY nothing is left to find.
LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Stored before the lookup below, so the handler receives WM_NCCREATE itself.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    std::optional<LRESULT> answer;
    if (WindowHandler* handler = handler_of(window)) {
        answer = handler->guarded(window, message, wparam, lparam);
    }
    // Cleared only after the handler has had its last message.
    if (message == WM_NCDESTROY) SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    return answer ? *answer : DefWindowProcW(window, message, wparam, lparam);
}

constexpr UINT_PTR SUBCLASS_ID = 1;

LRESULT CALLBACK subclass_procedure(HWND control, UINT message, WPARAM wparam, LPARAM lparam,
                                    UINT_PTR, DWORD_PTR data) {
    // The handler still gets this last message, because its address has already arrived in data.
    if (message == WM_NCDESTROY) RemoveWindowSubclass(control, subclass_procedure, SUBCLASS_ID);
    auto* handler = reinterpret_cast<WindowHandler*>(data);
    if (const auto answer = handler->guarded(control, message, wparam, lparam)) return *answer;
    return DefSubclassProc(control, message, wparam, lparam);
}

}  // namespace

std::optional<LRESULT> WindowHandler::guarded(HWND window, UINT message, WPARAM wparam,
                                              LPARAM lparam) noexcept {
    try {
        return on_message(window, message, wparam, lparam);
    } catch (...) {
        // Logging can throw too, and an exception leaving a noexcept function would end the
        // program.
        try {
            log_.exception(std::current_exception(), "%s", failure_);
        } catch (...) {
            // Nothing is left to tell it with.
        }
        return std::nullopt;
    }
}

WindowHandle create_window(const WindowClass& cls, WindowHandler& handler,
                           const WindowOptions& options) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = procedure;
    wc.hInstance = instance;
    wc.lpszClassName = cls.name;
    wc.hCursor = cls.cursor ? LoadCursorW(nullptr, cls.cursor) : nullptr;
    // A class stays registered after its first use, so a later call with the same name keeps the
    // first cursor.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        fail("RegisterClassExW");
    }
    // Messages reach the handler while CreateWindowExW is still running, before the caller holds
    // the WindowHandle.
    WindowHandle window(CreateWindowExW(options.ex_style, cls.name, options.title.c_str(),
                                        options.style, 0, 0, options.width, options.height,
                                        options.parent, nullptr, instance, &handler));
    if (!window) fail("CreateWindowExW");
    return window;
}

void subclass(HWND control, WindowHandler& handler) {
    if (!SetWindowSubclass(control, subclass_procedure, SUBCLASS_ID,
                           reinterpret_cast<DWORD_PTR>(&handler))) {
        fail("SetWindowSubclass");
    }
}

}  // namespace kalvoora::win
