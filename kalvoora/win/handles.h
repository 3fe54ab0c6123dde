// Windows only: owning types for the Win32 handles the program makes. One deleter per kind of
// handle, so every window file frees its handles the same way; `release()` hands a handle over
// once the system has taken it (clipboard memory after SetClipboardData, for example).
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

namespace kalvoora::win {

namespace detail {
struct CloseHandleFn {
    void operator()(HANDLE h) const {
        if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};
// The program's windows find their object through GWLP_USERDATA (window.h). It is cleared
// first, so that the messages of the window's end reach no object that is itself ending.
struct DestroyWindowFn {
    void operator()(HWND h) const {
        ::SetWindowLongPtrW(h, GWLP_USERDATA, 0);
        ::DestroyWindow(h);
    }
};
struct DestroyIconFn {
    void operator()(HICON h) const { ::DestroyIcon(h); }
};
struct DestroyMenuFn {
    void operator()(HMENU h) const { ::DestroyMenu(h); }
};
struct DeleteObjectFn {
    void operator()(HGDIOBJ h) const { ::DeleteObject(h); }
};
struct DeleteDcFn {
    void operator()(HDC h) const { ::DeleteDC(h); }
};
struct RegCloseKeyFn {
    void operator()(HKEY h) const { ::RegCloseKey(h); }
};
struct GlobalFreeFn {
    void operator()(HGLOBAL h) const { ::GlobalFree(h); }
};
struct LocalFreeFn {
    void operator()(HLOCAL h) const { ::LocalFree(h); }
};
struct FindCloseFn {
    void operator()(HANDLE h) const {
        if (h != INVALID_HANDLE_VALUE) ::FindClose(h);
    }
};
}  // namespace detail

template <class H, class Fn>
using Owned = std::unique_ptr<std::remove_pointer_t<H>, Fn>;

using UniqueHandle = Owned<HANDLE, detail::CloseHandleFn>;  // events, mutexes, processes, threads
using WindowHandle = Owned<HWND, detail::DestroyWindowFn>;
using IconHandle = Owned<HICON, detail::DestroyIconFn>;
using MenuHandle = Owned<HMENU, detail::DestroyMenuFn>;
using GdiObject = Owned<HGDIOBJ, detail::DeleteObjectFn>;  // fonts, bitmaps, brushes, pens
using MemoryDc = Owned<HDC, detail::DeleteDcFn>;
using RegistryKey = Owned<HKEY, detail::RegCloseKeyFn>;
using GlobalMemory = Owned<HGLOBAL, detail::GlobalFreeFn>;
using LocalMemory = Owned<HLOCAL, detail::LocalFreeFn>;
using FindHandle = Owned<HANDLE, detail::FindCloseFn>;  // FindFirstFileExW

// A window's device context (the screen's for none), for one scope.
class WindowDc {
  public:
    explicit WindowDc(HWND window = nullptr) : window_(window), dc_(::GetDC(window)) {}
    ~WindowDc() {
        if (dc_) ::ReleaseDC(window_, dc_);
    }
    WindowDc(const WindowDc&) = delete;
    WindowDc& operator=(const WindowDc&) = delete;
    HDC get() const { return dc_; }

  private:
    HWND window_;
    HDC dc_;
};

// An object selected into a device context for one scope.
class Selected {
  public:
    Selected(HDC dc, HGDIOBJ object) : dc_(dc), old_(::SelectObject(dc, object)) {}
    ~Selected() { ::SelectObject(dc_, old_); }
    Selected(const Selected&) = delete;
    Selected& operator=(const Selected&) = delete;

  private:
    HDC dc_;
    HGDIOBJ old_;
};

}  // namespace kalvoora::win
