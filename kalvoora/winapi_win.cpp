// The desktop layer's Windows side: one-to-one forwards to the system, the UTF-8 <-> UTF-16
// conversions and RAII for handles. Every decision lives in winapi.cpp.
#include <windows.h>

#include <shellapi.h>

#include <system_error>

#include "kalvoora/base.h"
#include "kalvoora/winapi.h"

static_assert(MOD_ALT == 1 && MOD_CONTROL == 2 && MOD_SHIFT == 4 && MOD_WIN == 8 &&
              MOD_NOREPEAT == 0x4000);
static_assert(WM_HOTKEY == kalvoora::winapi::MSG_HOTKEY && WM_QUIT == kalvoora::winapi::MSG_QUIT &&
              WM_APP + 1 == kalvoora::winapi::MSG_ESC_ON);

namespace kalvoora::winapi {

// ---- hotkey thread ----

namespace {
// Stateless: every call acts on the calling thread's queue.
class SystemHotkeyQueue : public HotkeyQueue {
  public:
    void PeekMessageW() override {
        MSG msg;
        ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    }
    unsigned long GetCurrentThreadId() override { return ::GetCurrentThreadId(); }
    Registration RegisterHotKey(int id, unsigned mods, unsigned vk) override {
        if (::RegisterHotKey(nullptr, id, mods, vk)) return {true, 0};
        return {false, ::GetLastError()};
    }
    void UnregisterHotKey(int id) override { ::UnregisterHotKey(nullptr, id); }
    int GetMessageW(Message& out) override {
        MSG msg;
        const BOOL r = ::GetMessageW(&msg, nullptr, 0, 0);
        if (r > 0) {
            out.message = msg.message;
            out.wparam = msg.wParam;
            return 1;
        }
        return r == 0 ? 0 : -1;
    }
    void PostThreadMessageW(unsigned long thread_id, unsigned message) override {
        ::PostThreadMessageW(thread_id, message, 0, 0);
    }
    short GetAsyncKeyState(int vk) override { return ::GetAsyncKeyState(vk); }
};
}  // namespace

HotkeyQueue& system_hotkey_queue() {
    static SystemHotkeyQueue* queue = new SystemHotkeyQueue;
    return *queue;
}

// ---- end of hotkey thread ----

// ---- clipboard paste ----

// ---- end of clipboard paste ----

// ---- focus and window styles ----

// ---- end of focus and window styles ----

// ---- single instance, mutexes, message box, DPI ----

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

// ---- end of single instance, mutexes, message box, DPI ----

// ---- shell services ----

namespace {
class SystemShell : public app::Shell {
  public:
    void open_file(const std::string& path) override {
        const auto result = reinterpret_cast<INT_PTR>(::ShellExecuteW(
            nullptr, L"open", base::widen(path).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        if (result > 32) return;
        // ShellExecuteW leaves the Windows error; its own small result code is the fallback.
        const DWORD error = ::GetLastError();
        throw std::system_error(static_cast<int>(error != 0 ? error : result),
                                std::system_category(), "ShellExecuteW " + path);
    }
    void open_url(const std::string& url) override {
        ::ShellExecuteW(nullptr, L"open", base::widen(url).c_str(), nullptr, nullptr,
                        SW_SHOWNORMAL);
    }
    void start_notepad(const std::string& path) override {
        const std::wstring program = base::widen(notepad_path());
        std::wstring command = L"\"" + program + L"\" \"" + base::widen(path) + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, &startup, &info)) {
            throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                    "CreateProcessW " + base::narrow(program));
        }
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
    }
};

std::wstring notepad_in(UINT(WINAPI* folder_of)(LPWSTR, UINT)) {
    wchar_t folder[MAX_PATH];
    const UINT n = folder_of(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    return std::wstring(folder, n) + L"\\notepad.exe";
}
}  // namespace

std::unique_ptr<app::Shell> make_shell() {
    return std::make_unique<SystemShell>();
}

std::string notepad_path() {
    const std::wstring in_system = notepad_in(::GetSystemDirectoryW);
    if (!in_system.empty() && ::GetFileAttributesW(in_system.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return base::narrow(in_system);
    }
    return base::narrow(notepad_in(::GetWindowsDirectoryW));
}

// ---- end of shell services ----

}  // namespace kalvoora::winapi
