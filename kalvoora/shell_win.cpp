// The shell services on Windows: ShellExecuteW from a single-threaded COM apartment, and
// CreateProcessW for Notepad by its full path.
#include "kalvoora/shell.h"

#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>

#include <string>
#include <system_error>

#include "kalvoora/base.h"
#include "kalvoora/win/handles.h"

namespace kalvoora::shell {

namespace {

// ShellExecuteW may hand the verb to a shell extension through COM, which wants the calling
// thread in a single-threaded apartment; without one such a verb can fail without a word. Each
// calling thread (the tray's, the GUI thread) joins one the first time and stays in it, as those
// threads live as long as the process. A thread already in an apartment of its own keeps it.
void join_sta() {
    thread_local const HRESULT joined =
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    (void)joined;
}

void shell_open(const std::string& target) {
    join_sta();
    ::SetLastError(0);
    const auto result = reinterpret_cast<INT_PTR>(::ShellExecuteW(
        nullptr, L"open", base::widen(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) return;
    // ShellExecuteW leaves the Windows error; its own small result code is the fallback.
    const DWORD error = ::GetLastError();
    throw std::system_error(static_cast<int>(error != 0 ? error : result), std::system_category(),
                            "ShellExecuteW " + target);
}

std::wstring notepad_in(UINT(WINAPI* folder_of)(LPWSTR, UINT)) {
    wchar_t folder[MAX_PATH];
    const UINT n = folder_of(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    return std::wstring(folder, n) + L"\\notepad.exe";
}

class SystemShell : public app::Shell {
  public:
    void open_file(const std::string& path) override { shell::open_file(path); }
    void open_url(const std::string& url) override { shell::open_url(url); }
    void start_notepad(const std::string& path) override { shell::start_notepad(path); }
};

}  // namespace

void open_file(const std::string& path) {
    shell_open(path);
}

void open_url(const std::string& url) {
    shell_open(url);
}

void start_notepad(const std::string& path) {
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
    // Not waited for: both handles go at once.
    const win::UniqueHandle thread(info.hThread), process(info.hProcess);
}

std::string notepad_path() {
    const std::wstring in_system = notepad_in(::GetSystemDirectoryW);
    if (!in_system.empty() && ::GetFileAttributesW(in_system.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return base::narrow(in_system);
    }
    return base::narrow(notepad_in(::GetWindowsDirectoryW));
}

std::unique_ptr<app::Shell> make_shell() {
    return std::make_unique<SystemShell>();
}

}  // namespace kalvoora::shell
