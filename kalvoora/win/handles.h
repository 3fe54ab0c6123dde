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
struct DestroyWindowFn {
    void operator()(HWND h) const { ::DestroyWindow(h); }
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

}  // namespace kalvoora::win
