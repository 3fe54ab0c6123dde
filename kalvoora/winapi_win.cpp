// The desktop layer's Windows side: one-to-one forwards to the system, the UTF-8 <-> UTF-16
// conversions and RAII for handles. Every decision lives in winapi.cpp.
// Our header first: windows.h defines MOD_ALT and its kin as macros.
#include "kalvoora/winapi.h"

#include <windows.h>

#include <shellapi.h>

#include <system_error>

#include "kalvoora/base.h"

// RegisterHotKey below hands its modifier bits to Windows untranslated, so the build must stop if
// the system's values differ from these.
static_assert(MOD_ALT == 1 && MOD_CONTROL == 2 && MOD_SHIFT == 4 && MOD_WIN == 8 &&
              MOD_NOREPEAT == 0x4000);
// GetMessageW below copies the raw message number into Message, so the portable constants must
// equal the system's. Numbers from WM_APP up are left to applications, so WM_APP + 1 cannot
// collide with a system message.
static_assert(WM_HOTKEY == kalvoora::winapi::MSG_HOTKEY && WM_QUIT == kalvoora::winapi::MSG_QUIT &&
              WM_APP + 1 == kalvoora::winapi::MSG_ESC_ON);

namespace kalvoora::winapi {

// ---- hotkey thread ----

namespace {
// Stateless: every call acts on the calling thread's queue.
class SystemHotkeyQueue : public HotkeyQueue {
  public:
    // A thread has no message queue until it first makes a call of this kind, and posts to it fail
    // until then. Run this on the receiving thread before another thread learns its id.
    // PM_NOREMOVE leaves a waiting message for GetMessageW.
    void PeekMessageW() override {
        MSG msg;
        ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    }
    unsigned long GetCurrentThreadId() override { return ::GetCurrentThreadId(); }
    // The null window ties the hotkey to the calling thread, whose queue then gets WM_HOTKEY.
    // Registering, reading messages and unregistering must therefore happen on one thread.
    Registration RegisterHotKey(int id, unsigned mods, unsigned vk) override {
        if (::RegisterHotKey(nullptr, id, mods, vk)) return {true, 0};
        return {false, ::GetLastError()};
    }
    void UnregisterHotKey(int id) override { ::UnregisterHotKey(nullptr, id); }
    // Returns 1 for a message, 0 for WM_QUIT and -1 for an error. Only the first case writes
    // `out`, so callers must not read it after the other two. For WM_HOTKEY, wparam carries the id
    // given to RegisterHotKey.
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

// Created on first use and never deleted, so the reference stays valid for threads still running
// while static objects are destroyed at exit. The other system_ accessors here work the same way.
HotkeyQueue& system_hotkey_queue() {
    static SystemHotkeyQueue* queue = new SystemHotkeyQueue;
    return *queue;
}

// ---- end of hotkey thread ----

// ---- clipboard paste ----

namespace {

// Between OpenClipboard and CloseClipboard the caller may empty, enumerate, read and set. A block
// from GetClipboardData stays the clipboard's property. A block accepted by SetClipboardData
// passes to the system, so GlobalFree is right only when that call returned null.
class SystemClipboard : public Clipboard {
  public:
    // The window has no size and no visible style: it serves as a handle, not as something to see.
    // EmptyClipboard makes the window given to OpenClipboard the owner, and with a null owner a
    // later SetClipboardData fails. DestroyWindow must run on the thread that created it.
    void* CreateWindowExW(const std::string& class_name) override {
        return ::CreateWindowExW(0, base::widen(class_name).c_str(), nullptr, 0, 0, 0, 0, 0,
                                 nullptr, nullptr, nullptr, nullptr);
    }
    void DestroyWindow(void* window) override { ::DestroyWindow(static_cast<HWND>(window)); }
    bool OpenClipboard(void* owner) override {
        return ::OpenClipboard(static_cast<HWND>(owner)) != 0;
    }
    void CloseClipboard() override { ::CloseClipboard(); }
    void EmptyClipboard() override { ::EmptyClipboard(); }
    // Pass 0 to start and then the last format returned; 0 comes back at the end of the list and
    // also on failure.
    unsigned EnumClipboardFormats(unsigned previous) override {
        return ::EnumClipboardFormats(previous);
    }
    void* GetClipboardData(unsigned format) override { return ::GetClipboardData(format); }
    void* SetClipboardData(unsigned format, void* block) override {
        return ::SetClipboardData(format, static_cast<HANDLE>(block));
    }
    unsigned RegisterClipboardFormatW(const std::string& name) override {
        return ::RegisterClipboardFormatW(base::widen(name).c_str());
    }
    unsigned long GetClipboardSequenceNumber() override { return ::GetClipboardSequenceNumber(); }
    void* GlobalAlloc(unsigned flags, std::size_t bytes) override {
        return ::GlobalAlloc(flags, bytes);
    }
    void GlobalFree(void* block) override { ::GlobalFree(static_cast<HGLOBAL>(block)); }
    // May be larger than the size requested, because the allocator rounds up; do not take it as
    // the exact length of the data.
    std::size_t GlobalSize(void* block) override {
        return ::GlobalSize(static_cast<HGLOBAL>(block));
    }
    void* GlobalLock(void* block) override { return ::GlobalLock(static_cast<HGLOBAL>(block)); }
    void GlobalUnlock(void* block) override { ::GlobalUnlock(static_cast<HGLOBAL>(block)); }
};

// 4 bytes of type, 4 of padding and a 32-byte union make 40. SendInput refuses a call whose record
// size does not match.
static_assert(sizeof(INPUT) == 40, "the INPUT record of 64-bit Windows");

class SystemKeyboard : public Keyboard {
  public:
    unsigned MapVirtualKeyW(unsigned code, unsigned map_type) override {
        return ::MapVirtualKeyW(code, map_type);
    }
    // One call carries the whole batch, so no other input can slip between its keys. The return
    // value is the number of events inserted; fewer than inputs.size() means that some were
    // blocked.
    unsigned SendInput(const std::vector<KeyInput>& inputs) override {
        std::vector<INPUT> records(inputs.size());
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            records[i].type = INPUT_KEYBOARD;
            records[i].ki.wVk = inputs[i].vk;
            records[i].ki.wScan = inputs[i].scan;
            records[i].ki.dwFlags = inputs[i].flags;
            records[i].ki.time = inputs[i].time;
            records[i].ki.dwExtraInfo = inputs[i].extra_info;
        }
        return ::SendInput(static_cast<UINT>(records.size()), records.data(), sizeof(INPUT));
    }
    short GetAsyncKeyState(int vk) override { return ::GetAsyncKeyState(vk); }
};

}  // namespace

Clipboard& system_clipboard() {
    static SystemClipboard* clipboard = new SystemClipboard;
    return *clipboard;
}

Keyboard& system_keyboard() {
    static SystemKeyboard* keyboard = new SystemKeyboard;
    return *keyboard;
}

// The leading PasteSystem argument selects the other overload, so this is not recursion.
void paste_text(const std::string& text, int restore_delay_ms,
                const std::function<void()>& on_pasted) {
    PasteSystem system{system_clipboard(), system_keyboard(), system_windows()};
    paste_text(system, text, restore_delay_ms, on_pasted);
}

// ---- end of clipboard paste ----

// ---- focus and window styles ----

namespace {

// unique_ptr skips the deleter for null, which suits OpenProcess and OpenProcessToken. It would
// not suit calls that report failure as INVALID_HANDLE_VALUE.
struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

constexpr int CLASS_NAME_UNITS = 256;

class SystemWindows : public Windows {
  public:
    void* GetForegroundWindow() override { return ::GetForegroundWindow(); }
    // Returns the process id and drops the thread id. An invalid window leaves the initial 0.
    unsigned long GetWindowThreadProcessId(void* window) override {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(static_cast<HWND>(window), &pid);
        return pid;
    }
    std::string GetClassNameW(void* window) override {
        wchar_t name[CLASS_NAME_UNITS] = {};
        // The count excludes the terminator, so a name fills at most 255 units; 0 means failure
        // and gives an empty string.
        const int n = ::GetClassNameW(static_cast<HWND>(window), name, CLASS_NAME_UNITS);
        return n > 0 ? base::narrow(std::wstring_view(name, static_cast<std::size_t>(n))) : "";
    }
    bool IsWindow(void* window) override { return ::IsWindow(static_cast<HWND>(window)) != 0; }
    void SetForegroundWindow(void* window) override {
        ::SetForegroundWindow(static_cast<HWND>(window));
    }
    unsigned long own_process_id() override { return ::GetCurrentProcessId(); }
    // Goes from process to token to mandatory label, whose SID ends in the level. For S-1-16-8192,
    // medium integrity, the count is 1 and entry 0 gives 8192. An empty result means the level
    // could not be read, not that it is low.
    std::optional<unsigned long> process_integrity_level(unsigned long process_id) override {
        UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                           static_cast<DWORD>(process_id)));
        if (!process) return std::nullopt;
        HANDLE raw_token = nullptr;
        if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw_token)) return std::nullopt;
        UniqueHandle token(raw_token);
        // This first call is expected to fail: with no buffer it only reports the size needed.
        DWORD needed = 0;
        ::GetTokenInformation(token.get(), TokenIntegrityLevel, nullptr, 0, &needed);
        if (needed == 0) return std::nullopt;
        std::vector<unsigned char> buffer(needed);
        if (!::GetTokenInformation(token.get(), TokenIntegrityLevel, buffer.data(), needed,
                                   &needed)) {
            return std::nullopt;
        }
        // The SID lies inside `buffer` too, so the buffer must outlive every read below.
        const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer.data());
        PSID sid = label->Label.Sid;
        if (!sid || !::IsValidSid(sid)) return std::nullopt;
        const UCHAR count = *::GetSidSubAuthorityCount(sid);
        // Without this check, count - 1u would wrap round to a huge index.
        if (count == 0) return std::nullopt;
        return *::GetSidSubAuthority(sid, count - 1u);
    }
};

}  // namespace

Windows& system_windows() {
    static SystemWindows* windows = new SystemWindows;
    return *windows;
}

std::unique_ptr<app::ForegroundTracker> make_foreground_tracker() {
    return std::make_unique<ForegroundTracker>(system_windows());
}

// Keeps the other extended style bits. The window does not take the foreground when clicked and
// stays out of the taskbar and Alt+Tab; WS_EX_APPWINDOW would force a taskbar button, so it is
// cleared. The topmost position itself comes from SetWindowPos in show_noactivate.
void make_noactivate(void* window) {
    HWND hwnd = static_cast<HWND>(window);
    LONG_PTR style = ::GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
    style |= WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST;
    style &= ~static_cast<LONG_PTR>(WS_EX_APPWINDOW);
    ::SetWindowLongPtrW(hwnd, GWL_EXSTYLE, style);
}

// Both calls use their non-activating form, so the application being typed into keeps the
// keyboard.
void show_noactivate(void* window, int x, int y, int width, int height) {
    HWND hwnd = static_cast<HWND>(window);
    ::SetWindowPos(hwnd, HWND_TOPMOST, x, y, width, height, SWP_NOACTIVATE | SWP_SHOWWINDOW);
    ::ShowWindow(hwnd, SW_SHOWNOACTIVATE);
}

void hide(void* window) {
    ::ShowWindow(static_cast<HWND>(window), SW_HIDE);
}

// The primary monitor's area without the taskbar, as edges: right and bottom are coordinates, not
// sizes. If the query fails, a fixed rectangle stands in.
WorkArea work_area() {
    RECT r{};
    if (::SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0)) {
        return {static_cast<int>(r.left), static_cast<int>(r.top), static_cast<int>(r.right),
                static_cast<int>(r.bottom)};
    }
    return {0, 0, 1920, 1040};
}

// ---- end of focus and window styles ----

// ---- single instance, mutexes, message box, DPI ----

namespace {
class SystemMutexes : public Mutexes {
  public:
    Result CreateMutexW(const std::string& name) override {
        HANDLE h = ::CreateMutexW(nullptr, FALSE, base::widen(name).c_str());
        // Read even on success: an existing name still yields a valid handle, and only
        // ERROR_ALREADY_EXISTS tells the two cases apart.
        return {h, ::GetLastError()};
    }
    Result OpenMutexW(const std::string& name) override {
        HANDLE h = ::OpenMutexW(SYNCHRONIZE, FALSE, base::widen(name).c_str());
        // On success the last error may be left over from an earlier call, so 0 is reported
        // instead.
        return {h, h != nullptr ? 0 : ::GetLastError()};
    }
    void CloseHandle(void* handle) override { ::CloseHandle(handle); }
};
}  // namespace

Mutexes& system_mutexes() {
    static SystemMutexes* mutexes = new SystemMutexes;
    return *mutexes;
}

// Blocks the calling thread until the user dismisses the box.
void message_box(const std::string& text, const std::string& title) {
    ::MessageBoxW(nullptr, base::widen(text).c_str(), base::widen(title).c_str(),
                  MB_OK | MB_ICONINFORMATION | MB_TOPMOST);
}

// Call before the first window is created, since awareness cannot be changed freely afterwards.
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
    // The fallback gives one DPI for the whole system rather than per monitor. GetModuleHandleW
    // adds no reference, so there is nothing to release.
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
        // The returned HINSTANCE is really a number: above 32 means success, while a missing file
        // gives 2.
        const auto result = reinterpret_cast<INT_PTR>(::ShellExecuteW(
            nullptr, L"open", base::widen(path).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        if (result > 32) return;
        // ShellExecuteW leaves the Windows error; its own small result code is the fallback.
        const DWORD error = ::GetLastError();
        throw std::system_error(static_cast<int>(error != 0 ? error : result),
                                std::system_category(), "ShellExecuteW " + path);
    }
    // Unlike open_file, a failure here is not reported.
    void open_url(const std::string& url) override {
        ::ShellExecuteW(nullptr, L"open", base::widen(url).c_str(), nullptr, nullptr,
                        SW_SHOWNORMAL);
    }
    // The full program path goes in separately, so no search takes place. The command line repeats
    // it as the first argument, with quotes to keep paths with spaces whole. CreateProcessW may
    // write to that line, hence the mutable data(). Closing the two handles afterwards does not
    // end Notepad.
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

// Takes either folder query, as both share a signature. A result of MAX_PATH or more is the size
// required, not a length written, so the buffer is unusable; that and 0 give an empty string.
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

// Only the system folder's copy is checked for existence. The Windows folder's path is returned
// untested, so if that file is missing, start_notepad throws.
std::string notepad_path() {
    const std::wstring in_system = notepad_in(::GetSystemDirectoryW);
    if (!in_system.empty() && ::GetFileAttributesW(in_system.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return base::narrow(in_system);
    }
    return base::narrow(notepad_in(::GetWindowsDirectoryW));
}

// ---- end of shell services ----

}  // namespace kalvoora::winapi
