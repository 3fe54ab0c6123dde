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
//                                        "private_bytes N" (its commit charge), then waits up to 30
//                                        s for it to end, ends it itself past that, and prints
//                                        "exit CODE"
//   winhelper process-figures EXE        for the running process whose file is EXE (its name, as
//                                        "Vozari.exe"): "handles N" (GetProcessHandleCount),
//                                        "handles_listed N" (the system's process list;
//                                        Wine gives the size of the handle table there),
//                                        "handles_probed N" (the handles that can be duplicated),
//                                        "gdi_objects N" and
//                                        "user_objects N" as GetGuiResources answers them,
//                                        "gdi_table N" (the live entries of the process's GDI
//                                        handle table, read through its PEB; -1 where there is
//                                        none), "windows N" (its windows: top-level, child and
//                                        message-only), "threads N", then its memory counters
//                                        and "private_bytes N"; status 1 when no such process runs
#include "figures.h"

#include <windows.h>

#include <mmsystem.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <vector>

#include <cstdio>
#include <string>

#include "../../tests/desktop/tray_probe.h"
#include "kalvoora/base.h"

namespace winhelper_figures {

const char* const USAGE =
    "clock | paste-watch CLASS SECONDS | launch tray|window IDLE EXE [ARGS...] | "
    "process-figures EXE";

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

// ---- process-figures ----

DWORD process_named(const std::wstring& exe) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD pid = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && pid == 0;
         more = Process32NextW(snapshot, &entry)) {
        if (lstrcmpiW(entry.szExeFile, exe.c_str()) == 0) pid = entry.th32ProcessID;
    }
    CloseHandle(snapshot);
    return pid;
}

long thread_count(DWORD pid) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    long n = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        n += entry.th32OwnerProcessID == pid ? 1 : 0;
    CloseHandle(snapshot);
    return n;
}

struct WindowCount {
    DWORD pid;
    long n = 0;
};

BOOL CALLBACK count_child(HWND hwnd, LPARAM param) {
    auto* count = reinterpret_cast<WindowCount*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    count->n += pid == count->pid ? 1 : 0;
    return TRUE;
}

BOOL CALLBACK count_top(HWND hwnd, LPARAM param) {
    count_child(hwnd, param);
    EnumChildWindows(hwnd, count_child, param);  // every level below
    return TRUE;
}

long window_count(DWORD pid) {
    WindowCount count{pid};
    EnumWindows(count_top, reinterpret_cast<LPARAM>(&count));
    for (HWND w = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, nullptr); w != nullptr;
         w = FindWindowExW(HWND_MESSAGE, w, nullptr, nullptr)) {
        count_top(w, reinterpret_cast<LPARAM>(&count));
    }
    return count.n;
}

// The GDI handle table that a 64-bit process's PEB points to (at 0xF8): 65,536 entries of
// 24 bytes (object, owner, unique, type, flags, user pointer), a live one with a type in its
// byte at 14. Where Wine does not count GDI objects
// through GetGuiResources, this is what it keeps for them.
long gdi_table_count(HANDLE process) {
    PROCESS_BASIC_INFORMATION basic{};
    ULONG got = 0;
    if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &got) !=
            0 ||
        basic.PebBaseAddress == nullptr) {
        return -1;
    }
    void* table = nullptr;
    SIZE_T read = 0;
    if (!ReadProcessMemory(process, reinterpret_cast<const char*>(basic.PebBaseAddress) + 0xF8,
                           &table, sizeof table, &read) ||
        table == nullptr) {
        return -1;
    }
    constexpr size_t ENTRIES = 0x10000, ENTRY_BYTES = 24, TYPE_AT = 14;
    std::vector<unsigned char> entries(ENTRIES * ENTRY_BYTES);
    if (!ReadProcessMemory(process, table, entries.data(), entries.size(), &read) ||
        read != entries.size()) {
        return -1;
    }
    long n = 0;
    for (size_t i = 0; i < ENTRIES; ++i) n += entries[i * ENTRY_BYTES + TYPE_AT] != 0 ? 1 : 0;
    return n;
}

// The handle count of the system's process list, which Wine keeps where GetProcessHandleCount
// answers 0 for another process; -1 when the process is not listed.
long listed_handle_count(DWORD pid) {
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        ULONG needed = 0;
        const NTSTATUS status = NtQuerySystemInformation(
            SystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == 0) break;
        if (buffer.size() >= (64u << 20)) return -1;
        buffer.resize(std::max<size_t>(buffer.size() * 2, needed));
    }
    for (size_t at = 0;;) {
        const auto* info = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buffer.data() + at);
        if (reinterpret_cast<ULONG_PTR>(info->UniqueProcessId) == pid)
            return static_cast<long>(info->HandleCount);
        if (info->NextEntryOffset == 0) return -1;
        at += info->NextEntryOffset;
    }
}

// Live handles counted one by one: every handle value up to the table's size that can be
// duplicated into this process is one (Wine numbers them 4, 8, 12 ...). Where the system's
// list gives only the size of the table (Wine's does), this is the count itself.
long probed_handle_count(HANDLE process, long table_size) {
    long n = 0;
    for (long i = 1; i <= table_size; ++i) {
        HANDLE copy = nullptr;
        if (DuplicateHandle(process, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(i) * 4),
                            GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            CloseHandle(copy);
            ++n;
        }
    }
    return n;
}

int process_figures(const std::wstring& exe) {
    const DWORD pid = process_named(exe);
    if (pid == 0) {
        std::fprintf(stderr, "no process runs that file\n");
        return 1;
    }
    HANDLE process =
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE, FALSE, pid);
    if (process == nullptr) {
        std::fprintf(stderr, "could not open the process (error %lu)\n", GetLastError());
        return 1;
    }
    DWORD handles = 0;
    if (!GetProcessHandleCount(process, &handles)) handles = static_cast<DWORD>(-1);
    std::printf("handles %ld\n", static_cast<long>(handles));
    const long listed = listed_handle_count(pid);
    std::printf("handles_listed %ld\n", listed);
    std::printf("handles_probed %ld\n", probed_handle_count(process, listed > 0 ? listed : 4096));
    std::printf("gdi_objects %lu\n", GetGuiResources(process, GR_GDIOBJECTS));
    std::printf("user_objects %lu\n", GetGuiResources(process, GR_USEROBJECTS));
    std::printf("gdi_table %ld\n", gdi_table_count(process));
    std::printf("windows %ld\n", window_count(pid));
    std::printf("threads %ld\n", thread_count(pid));
    std::printf("private_bytes %lld\n", private_bytes(process));
    CloseHandle(process);
    return 0;
}

}  // namespace

int run(int argc, wchar_t** argv) {
    const std::wstring verb = argc > 1 ? argv[1] : L"";
    if (verb == L"clock" && argc == 2) {
        std::printf("qpc %.6f\n", qpc_seconds());
        return 0;
    }
    if (verb == L"process-figures" && argc == 3) return process_figures(argv[2]);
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
