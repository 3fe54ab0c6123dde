// Planted beside Vozari.exe under the name of a system program (taskkill.exe, notepad.exe): a
// program started by a bare name would be this one. When it runs it leaves "planted-ran.txt"
// beside itself with its command line, which the tests look for.
#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring marker(self, n);
    marker = marker.substr(0, marker.find_last_of(L'\\') + 1) + L"planted-ran.txt";
    HANDLE h = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    const std::wstring line = GetCommandLineW();
    DWORD written = 0;
    WriteFile(h, line.data(), static_cast<DWORD>(line.size() * sizeof(wchar_t)), &written, nullptr);
    CloseHandle(h);
    return 0;
}
