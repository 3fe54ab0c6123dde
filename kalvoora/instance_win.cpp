// Mutexes, the message box and DPI awareness on Windows: one-to-one forwards with the UTF-8 ->
// UTF-16 conversions.
#include "kalvoora/instance.h"

#include <windows.h>

#include "kalvoora/base.h"

namespace kalvoora::instance {

namespace {
class SystemMutexes : public Mutexes {
  public:
    Result CreateMutexW(const std::string& name) override {
        HANDLE h = ::CreateMutexW(nullptr, FALSE, base::widen(name).c_str());
        return {h, ::GetLastError()};
    }
    Result OpenMutexW(const std::string& name) override {
        HANDLE h = ::OpenMutexW(SYNCHRONIZE, FALSE, base::widen(name).c_str());
        return {h, h != nullptr ? 0 : ::GetLastError()};
    }
    void CloseHandle(void* handle) override { ::CloseHandle(handle); }
};
}  // namespace

Mutexes& system_mutexes() {
    static SystemMutexes* mutexes = new SystemMutexes;
    return *mutexes;
}

void message_box(const std::string& text, const std::string& title) {
    ::MessageBoxW(nullptr, base::widen(text).c_str(), base::widen(title).c_str(),
                  MB_OK | MB_ICONINFORMATION | MB_TOPMOST);
}

void set_dpi_aware() {
    // Looked up at run time: shcore is missing before Windows 8.1.
    if (HMODULE shcore = ::LoadLibraryW(L"shcore.dll")) {
        using SetAwareness = HRESULT(WINAPI*)(int);
        if (auto set = reinterpret_cast<SetAwareness>(
                reinterpret_cast<void*>(::GetProcAddress(shcore, "SetProcessDpiAwareness")))) {
            set(2);  // per monitor; refused when the manifest has already set it
            return;
        }
    }
    if (HMODULE user32 = ::GetModuleHandleW(L"user32.dll")) {
        using SetAware = BOOL(WINAPI*)();
        if (auto set = reinterpret_cast<SetAware>(
                reinterpret_cast<void*>(::GetProcAddress(user32, "SetProcessDPIAware")))) {
            set();
        }
    }
}

}  // namespace kalvoora::instance
