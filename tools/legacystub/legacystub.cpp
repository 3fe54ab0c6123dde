// A stand-in for the predecessor program in the hand-over tests. It holds nothing but a named
// mutex, and never runs longer than it is told to.
//
//   legacystub.exe [--name NAME] [--seconds N] [--ready FILE]
//     Creates the mutex NAME (default Local\KalvoOra_SingleInstance). When it existed already,
//     ends at once with status 3, as the predecessor does when a copy runs. Otherwise writes
//     FILE (when given) and waits N seconds (default 60) before ending with status 0.
//   legacystub.exe --close-box SECONDS FILE
//     Waits up to SECONDS for a message box (class #32770) titled "Vozarí", writes its title and
//     the texts of its static controls to FILE (UTF-8, one a line), and closes it with OK. Status 0
//     when it closed one, 4 when none appeared.
//   legacystub.exe --write-key FILE KEY
//     Writes KEY into the key file FILE as the program does (DPAPI, for the current user).
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "kalvoora/base.h"
#include "kalvoora/keystore.h"

namespace {

using kalvoora::base::narrow;

void write_utf8(const std::wstring& path, const std::string& text) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
}

int hold(const std::wstring& name, double seconds, const std::wstring& ready) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex == nullptr) return 2;
    if (GetLastError() == ERROR_ALREADY_EXISTS) return 3;
    if (!ready.empty()) write_utf8(ready, "holding " + narrow(name) + "\n");
    Sleep(static_cast<DWORD>(seconds * 1000));
    CloseHandle(mutex);
    return 0;
}

BOOL CALLBACK collect_static(HWND child, LPARAM out) {
    wchar_t cls[32] = {};
    GetClassNameW(child, cls, 32);
    if (lstrcmpiW(cls, L"Static") == 0) {
        wchar_t text[1024] = {};
        GetWindowTextW(child, text, 1024);
        if (text[0] != 0) *reinterpret_cast<std::string*>(out) += narrow(text) + "\n";
    }
    return TRUE;
}

int close_box(double seconds, const std::wstring& file) {
    const DWORD end = GetTickCount() + static_cast<DWORD>(seconds * 1000);
    while (static_cast<LONG>(end - GetTickCount()) > 0) {
        // Only once it is shown: found while being built, it has no texts yet.
        HWND box = FindWindowW(L"#32770", L"Vozarí");
        if (box != nullptr && IsWindowVisible(box)) {
            wchar_t title[256] = {};
            GetWindowTextW(box, title, 256);
            std::string texts;
            EnumChildWindows(box, collect_static, reinterpret_cast<LPARAM>(&texts));
            if (title[0] != 0 && !texts.empty()) {
                write_utf8(file, narrow(title) + "\n" + texts);
                PostMessageW(box, WM_COMMAND, IDOK, 0);
                return 0;
            }
        }
        Sleep(100);
    }
    return 4;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::wstring> args(argv + 1, argv + argc);
    LocalFree(argv);
    if (args.size() == 3 && args[0] == L"--close-box") {
        return close_box(_wtof(args[1].c_str()), args[2]);
    }
    if (args.size() == 3 && args[0] == L"--write-key") {
        try {
            kalvoora::keystore::DpapiKeyStore(args[1]).save_key(narrow(args[2]));
            return 0;
        } catch (...) {
            return 5;
        }
    }
    std::wstring name = L"Local\\KalvoOra_SingleInstance";
    std::wstring ready;
    double seconds = 60;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == L"--name") name = args[i + 1];
        if (args[i] == L"--seconds") seconds = _wtof(args[i + 1].c_str());
        if (args[i] == L"--ready") ready = args[i + 1];
    }
    return hold(name, seconds, ready);
}
