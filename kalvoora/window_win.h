// Windows only: small pieces shared by the program's own window classes.
#pragma once

#include <windows.h>

namespace kalvoora::win {

// The object a window was made for: kept on WM_NCCREATE (the lpParam of CreateWindowExW), read
// back for every later message. Null for the few messages that come before WM_NCCREATE.
template <class T>
T* window_owner(HWND hwnd, UINT message, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    return reinterpret_cast<T*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

}  // namespace kalvoora::win
