// Measuring verbs for scripts/figures.sh. Every time is read from QueryPerformanceCounter, so
// that both ends of a span come from one clock inside Wine.
//
//   winhelper clock                      prints "qpc S": the performance counter in seconds
//   winhelper paste-watch CLASS SECONDS  watches the keyboard through a low-level hook and the
//                                        Edit control of the first window of CLASS; prints
//                                        "ready" once the hook is in, then after the first
//                                        key-up of Space and the next growth of the control's
//                                        text: "keyup S", "last_keyup S" (the last key-up of
//                                        Ctrl/Shift/Space before the paste, injected ones left
//                                        out), "pasted S" and
//                                        "release_to_paste_ms MS"; status 1 when no paste came
//   winhelper launch tray|window IDLE EXE [ARGS...]
//                                        starts EXE and polls every millisecond for a new icon
//                                        in the notification area (tray) or a visible window
//                                        of the new process (window); prints "shown_ms MS",
//                                        then after IDLE seconds its memory counters and
//                                        "private_bytes N" (its commit charge), then waits up to 30 s for it to end, ends it
//                                        itself past that, and prints "exit CODE"
#include "figures.h"

#include <windows.h>

#include <mmsystem.h>
#include <psapi.h>

#include <cstdio>
#include <string>

#include "../../tests/desktop/tray_probe.h"
#include "kalvoora/base.h"

namespace winhelper_figures {

const char* const USAGE = "clock | paste-watch CLASS SECONDS | launch tray|window IDLE EXE [ARGS...]";

namespace {

double qpc_seconds() {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / frequency;
}

// Keeps the millisecond polls near a millisecond for as long as the verb runs.
struct FineTimer {
    FineTimer() { timeBeginPeriod(1); }
    ~FineTimer() { timeEndPeriod(1); }
    FineTimer(const FineTimer&) = delete;
    FineTimer& operator=(const FineTimer&) = delete;
};

// ---- paste-watch ----

struct KeyTimes {
    double space_up = 0;  // the first key-up of Space
    double last_up = 0;   // the latest key-up of a hotkey key since then
};
KeyTimes key_times;

bool is_hotkey_key(DWORD vk) {
    switch (vk) {
        case VK_SPACE: case VK_CONTROL: case VK_LCONTROL: case VK_RCONTROL:
        case VK_SHIFT: case VK_LSHIFT: case VK_RSHIFT:
            return true;
        default:
            return false;
    }
}

LRESULT CALLBACK keyboard_hook(int code, WPARAM message, LPARAM data) {
    const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
    // Injected key-ups are the program's own Ctrl+V, not the user letting go.
    if (code == HC_ACTION && (message == WM_KEYUP || message == WM_SYSKEYUP) &&
        (key->flags & LLKHF_INJECTED) == 0) {
        const double now = qpc_seconds();
        const DWORD vk = key->vkCode;
        if (vk == VK_SPACE && key_times.space_up == 0) key_times.space_up = now;
        if (key_times.space_up != 0 && is_hotkey_key(vk)) key_times.last_up = now;
    }
    return CallNextHookEx(nullptr, code, message, data);
}

HWND edit_of(const wchar_t* cls) {
    HWND top = FindWindowW(cls, nullptr);
    return top != nullptr ? FindWindowExW(top, nullptr, L"Edit", nullptr) : nullptr;
}

long text_length(HWND edit) {
    DWORD_PTR n = 0;
    if (SendMessageTimeoutW(edit, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 500, &n) == 0) return -1;
    return static_cast<long>(n);
}

void pump_for_a_millisecond() {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

int paste_watch(const wchar_t* cls, double seconds) {
    HWND edit = edit_of(cls);
    if (edit == nullptr) {
        std::fprintf(stderr, "no Edit control in a window of that class\n");
        return 1;
    }
    const FineTimer fine;
    const long before = text_length(edit);
    HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook, GetModuleHandleW(nullptr), 0);
    if (hook == nullptr) {
        std::fprintf(stderr, "no keyboard hook (error %lu)\n", GetLastError());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const double deadline = qpc_seconds() + seconds;
    double pasted = 0;
    while (pasted == 0 && qpc_seconds() < deadline) {
        pump_for_a_millisecond();
        if (key_times.space_up != 0 && text_length(edit) > before) pasted = qpc_seconds();
    }
    UnhookWindowsHookEx(hook);
    if (pasted == 0) {
        std::fprintf(stderr, key_times.space_up == 0 ? "no key-up of Space\n" : "no paste\n");
        return 1;
    }
    std::printf("keyup %.6f\nlast_keyup %.6f\npasted %.6f\nrelease_to_paste_ms %.3f\n",
                key_times.space_up, key_times.last_up, pasted, (pasted - key_times.space_up) * 1000);
    return 0;
}

// ---- launch ----

std::wstring quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    for (wchar_t c : arg) {
        if (c == L'"') out += L'\\';
        out += c;
    }
    return out + L"\"";
}

struct WindowSearch {
    DWORD pid;
    bool found = false;
};

BOOL CALLBACK match_visible_window(HWND hwnd, LPARAM param) {
    auto* search = reinterpret_cast<WindowSearch*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == search->pid && IsWindowVisible(hwnd)) {
        search->found = true;
        return FALSE;
    }
    return TRUE;
}

size_t visible_tray_icons() {
    size_t n = 0;
    for (HWND icon : kalvoora::testing::tray_icon_windows()) n += IsWindowVisible(icon) ? 1 : 0;
    return n;
}

// Milliseconds from `started` until the thing waited for is on the screen, or -1.
double wait_shown(bool tray, const PROCESS_INFORMATION& child, size_t icons_before, double started) {
    const double deadline = started + 60;
    while (qpc_seconds() < deadline) {
        bool shown = false;
        if (tray) {
            shown = visible_tray_icons() > icons_before;
        } else {
            WindowSearch search{child.dwProcessId};
            EnumWindows(match_visible_window, reinterpret_cast<LPARAM>(&search));
            shown = search.found;
        }
        if (shown) return (qpc_seconds() - started) * 1000;
        if (WaitForSingleObject(child.hProcess, 1) == WAIT_OBJECT_0) return -1;
    }
    return -1;
}

// Windows gives the commit charge twice, as PrivateUsage and as PagefileUsage; Wine fills only
// the second for another process. Prints both, answers the first that is there.
long long private_bytes(HANDLE process) {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters)) {
        return -1;
    }
    std::printf("private_usage %llu\npagefile_usage %llu\nworking_set %llu\n",
                static_cast<unsigned long long>(counters.PrivateUsage),
                static_cast<unsigned long long>(counters.PagefileUsage),
                static_cast<unsigned long long>(counters.WorkingSetSize));
    return static_cast<long long>(counters.PrivateUsage != 0 ? counters.PrivateUsage
                                                             : counters.PagefileUsage);
}

int launch(bool tray, double idle_seconds, int argc, wchar_t** argv) {
    std::wstring command;
    for (int i = 0; i < argc; ++i) command += (i ? L" " : L"") + quoted(argv[i]);
    const FineTimer fine;
    const size_t icons_before = visible_tray_icons();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    const double started = qpc_seconds();
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &child)) {
        std::fprintf(stderr, "could not start the program (error %lu)\n", GetLastError());
        return 1;
    }
    std::printf("shown_ms %.3f\n", wait_shown(tray, child, icons_before, started));
    std::fflush(stdout);
    if (WaitForSingleObject(child.hProcess, static_cast<DWORD>(idle_seconds * 1000)) == WAIT_TIMEOUT)
        std::printf("private_bytes %lld\n", private_bytes(child.hProcess));
    std::fflush(stdout);
    if (WaitForSingleObject(child.hProcess, 30000) == WAIT_TIMEOUT) {
        TerminateProcess(child.hProcess, 9);
        WaitForSingleObject(child.hProcess, 10000);
    }
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    std::printf("exit %lu\n", code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return 0;
}

}  // namespace

int run(int argc, wchar_t** argv) {
    const std::wstring verb = argc > 1 ? argv[1] : L"";
    if (verb == L"clock" && argc == 2) {
        std::printf("qpc %.6f\n", qpc_seconds());
        return 0;
    }
    if (verb == L"paste-watch" && argc == 4)
        return paste_watch(argv[2], std::stod(kalvoora::base::narrow(argv[3])));
    if (verb == L"launch" && argc >= 5) {
        const std::wstring what = argv[2];
        if (what != L"tray" && what != L"window") return -1;
        return launch(what == L"tray", std::stod(kalvoora::base::narrow(argv[3])), argc - 4, argv + 4);
    }
    return -1;
}

}  // namespace winhelper_figures
