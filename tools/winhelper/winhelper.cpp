// winhelper: small jobs the desktop tests need done from inside Wine.
//
//   winhelper dialog PREFIX SECONDS  waits for a message box whose title starts with PREFIX
//                                    (ASCII: the host's locale may not carry more), prints its
//                                    title and text as UTF-8 and presses OK; status 1 when none
//                                    came
//   winhelper save-key PATH KEY      writes KEY as a key file protected for this Windows user
//   winhelper window-text CLASS      prints, as UTF-8, the text of the Edit control inside the
//                                    first top-level window of CLASS (Notepad's is "Notepad")
//   winhelper controls CLASS         prints the first visible top-level window of CLASS ("window
//                                    X Y W H XID CX CY CW CH": screen rectangle, X window id,
//                                    client area on the screen; status 1 when there is none), then
//                                    one line per child control in creation order: "ID VISIBLE
//                                    ENABLED X Y W H CLASS TEXT" (screen rectangle, text as UTF-8)
//   winhelper clip-put FILE          puts FILE's UTF-8 text on the clipboard, with two more
//                                    formats: one of our own ("Vozari test format": the same
//                                    bytes and a NUL) and "HTML Format" (a fragment holding it)
//   winhelper clip-get               prints the clipboard's text as UTF-8, then the lines
//                                    "custom: N HEX" and "html: N HEX", the size and every byte
//                                    of those two formats' blocks (or "none")
//   winhelper tray-icons             prints one line per icon in Wine's stand-alone
//                                    notification area: "X Y teal=N red=M", its centre on the
//                                    screen and how many of its pixels have the idle and the
//                                    recording colour
//   winhelper click X Y left|right [N]  a click of the real mouse at a screen point; N clicks
//                                    a quarter of the double-click time apart (a double click)
//   winhelper menu-rect SECONDS      waits for an open popup menu and prints its screen
//                                    rectangle "LEFT TOP RIGHT BOTTOM"; status 1 when none came
//   winhelper screen-info            prints "LEFT TOP RIGHT BOTTOM DPI": the work area and the
//                                    pixels per inch of the monitor that holds it
//   winhelper show-pill STATE LEVEL SECONDS
//                                    shows the status pill in STATE (the bars fed LEVEL) for
//                                    SECONDS, then prints "scale S width W height H"
//   winhelper menu-keys SECONDS KEY...  waits for an open popup menu, then presses the keys
//                                    (down, up, right, left, return, escape) one by one, as a
//                                    user picks an item; status 1 when no menu came
//   winhelper hold-file PATH SECONDS    keeps PATH open for SECONDS as a program that is
//                                    editing it does (others may read it, not write, rename or
//                                    delete it), after printing "held"
//   winhelper pill-texts SECONDS FILE   for SECONDS, appends to FILE (UTF-8, one a line) every
//                                    text the status pill shows, and "(hidden)" when it goes
//                                    away: what a screen reader would announce
//   winhelper focus                  prints "FOREGROUND-CLASS | FOCUS-CLASS | TITLE": the window
//                                    that receives the keyboard now, as Windows sees it ("-"
//                                    for none), for a scenario's failure report
//   winhelper uncaught LOG           logs to LOG as the program does, then lets an exception
//                                    escape a thread: the last-resort handler logs it and the
//                                    process ends with a failure status
// and the measuring verbs of figures.cpp.
#include <windows.h>
// After windows.h.
#include <shellscalingapi.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "../../tests/desktop/tray_probe.h"
#include "figures.h"
#include "kalvoora/base.h"
#include "kalvoora/keystore.h"
#include "kalvoora/logsetup.h"
#include "kalvoora/overlay.h"
#include "kalvoora/tray.h"

namespace {

using kalvoora::base::narrow;

// The message text is the box's static control that is not the icon.
std::wstring box_text(HWND box) {
    std::wstring text;
    for (HWND child = FindWindowExW(box, nullptr, L"Static", nullptr); child != nullptr;
         child = FindWindowExW(box, child, L"Static", nullptr)) {
        wchar_t buffer[1024] = {};
        if (GetWindowTextW(child, buffer, 1024) > 0) text = buffer;
    }
    return text;
}

struct Search {
    std::wstring prefix;
    HWND found = nullptr;
};

BOOL CALLBACK match_box(HWND hwnd, LPARAM param) {
    auto* search = reinterpret_cast<Search*>(param);
    wchar_t cls[64] = {}, title[256] = {};
    GetClassNameW(hwnd, cls, 64);
    GetWindowTextW(hwnd, title, 256);
    if (std::wstring(cls) == L"#32770" && std::wstring(title).rfind(search->prefix, 0) == 0) {
        search->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

int answer_dialog(const std::wstring& prefix, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        Search search{prefix};
        EnumWindows(match_box, reinterpret_cast<LPARAM>(&search));
        if (HWND box = search.found) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it fill in
            wchar_t title[256] = {};
            GetWindowTextW(box, title, 256);
            const std::string text = narrow(title) + "\n" + narrow(box_text(box)) + "\n";
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
            PostMessageW(box, WM_COMMAND, IDOK, 0);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "no message box titled %s...\n", narrow(prefix).c_str());
    return 1;
}

std::string class_of(HWND hwnd) {
    wchar_t cls[128] = {};
    if (hwnd == nullptr || GetClassNameW(hwnd, cls, 128) == 0) return "-";
    return narrow(cls);
}

int focus() {
    HWND top = GetForegroundWindow();
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    HWND focused = nullptr;
    if (top != nullptr && GetGUIThreadInfo(GetWindowThreadProcessId(top, nullptr), &info))
        focused = info.hwndFocus;
    wchar_t title[256] = {};
    if (top != nullptr) GetWindowTextW(top, title, 256);
    const std::string line =
        class_of(top) + " | " + class_of(focused) + " | " + narrow(title) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
}

int window_text(const std::wstring& cls) {
    HWND top = FindWindowW(cls.c_str(), nullptr);
    HWND edit = top != nullptr ? FindWindowExW(top, nullptr, L"Edit", nullptr) : nullptr;
    if (edit == nullptr) {
        std::fprintf(stderr, "no Edit control in a window of that class\n");
        return 1;
    }
    const LRESULT n = SendMessageW(edit, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(static_cast<size_t>(n) + 1, L'\0');
    SendMessageW(edit, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<size_t>(n));
    const std::string utf8 = narrow(text);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    return 0;
}

BOOL CALLBACK list_child(HWND child, LPARAM) {
    RECT r{};
    GetWindowRect(child, &r);
    wchar_t cls[64] = {};
    GetClassNameW(child, cls, 64);
    const LRESULT n = SendMessageW(child, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(static_cast<size_t>(n) + 1, L'\0');
    SendMessageW(child, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<size_t>(n));
    for (wchar_t& c : text) {
        if (c == L'\n' || c == L'\r') c = L' ';
    }
    std::printf("%d %d %d %ld %ld %ld %ld %s %s\n", GetDlgCtrlID(child),
                IsWindowVisible(child) ? 1 : 0, IsWindowEnabled(child) ? 1 : 0, r.left, r.top,
                r.right - r.left, r.bottom - r.top, narrow(cls).c_str(), narrow(text).c_str());
    return TRUE;
}

int controls(const std::wstring& cls) {
    HWND top = FindWindowW(cls.c_str(), nullptr);
    if (top == nullptr || !IsWindowVisible(top)) return 1;
    RECT r{};
    GetWindowRect(top, &r);
    const auto xid = reinterpret_cast<uintptr_t>(GetPropW(top, L"__wine_x11_whole_window"));
    RECT c{};
    GetClientRect(top, &c);
    POINT origin{0, 0};
    ClientToScreen(top, &origin);
    std::printf("window %ld %ld %ld %ld %llu %ld %ld %ld %ld\n", r.left, r.top, r.right - r.left,
                r.bottom - r.top, static_cast<unsigned long long>(xid), origin.x, origin.y, c.right,
                c.bottom);
    EnumChildWindows(top, list_child, 0);
    std::fflush(stdout);
    return 0;
}

const wchar_t* const TEST_FORMAT = L"Vozari test format";

bool open_clipboard() {
    for (int i = 0; i < 50; ++i) {
        if (OpenClipboard(nullptr)) return true;
        Sleep(20);
    }
    return false;
}

HGLOBAL block_of(const void* data, size_t n) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, n);
    if (h == nullptr) return nullptr;
    std::memcpy(GlobalLock(h), data, n);
    GlobalUnlock(h);
    return h;
}

int clip_put(const std::wstring& file) {
    const std::string bytes = kalvoora::base::read_file(std::filesystem::path(file));
    const std::wstring text = kalvoora::base::widen(bytes);
    const std::string html = "Version:0.9\r\nStartHTML:-1\r\nEndHTML:-1\r\n<html><body><b>" +
                             bytes + "</b></body></html>";
    if (!open_clipboard()) return 1;
    EmptyClipboard();
    HGLOBAL t = block_of(text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    if (SetClipboardData(CF_UNICODETEXT, t) == nullptr) GlobalFree(t);
    HGLOBAL c = block_of(bytes.data(), bytes.size() + 1);
    if (SetClipboardData(RegisterClipboardFormatW(TEST_FORMAT), c) == nullptr) GlobalFree(c);
    HGLOBAL h = block_of(html.data(), html.size());
    if (SetClipboardData(RegisterClipboardFormatW(L"HTML Format"), h) == nullptr) GlobalFree(h);
    CloseClipboard();
    return 0;
}

// "N HEX": the size and the bytes of a format's whole block, or "none".
std::string block_text(UINT format) {
    HANDLE h = GetClipboardData(format);
    if (h == nullptr) return "none";
    const size_t size = GlobalSize(h);
    std::string out = std::to_string(size) + " ";
    if (const auto* p = static_cast<const unsigned char*>(GlobalLock(h))) {
        for (size_t i = 0; i < size; ++i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", p[i]);
            out += hex;
        }
        GlobalUnlock(h);
    }
    return out;
}

int clip_get() {
    if (!open_clipboard()) return 1;
    std::string out;
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
            out = narrow(p);
            GlobalUnlock(h);
        }
    }
    out += "\ncustom: " + block_text(RegisterClipboardFormatW(TEST_FORMAT));
    out += "\nhtml: " + block_text(RegisterClipboardFormatW(L"HTML Format")) + "\n";
    CloseClipboard();
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

int tray_icons() {
    using namespace kalvoora::testing;
    for (HWND icon : tray_icon_windows()) {
        const auto r = window_rect(icon);
        if (!r) continue;
        const POINT c = centre_of(*r);
        const auto teal = kalvoora::tray::TEAL, red = kalvoora::tray::RED;
        std::printf("%ld %ld teal=%d red=%d\n", c.x, c.y,
                    screen_pixels_like(*r, teal.r, teal.g, teal.b),
                    screen_pixels_like(*r, red.r, red.g, red.b));
    }
    return 0;
}

int menu_rect(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const auto menus = kalvoora::testing::visible_popup_menus();
        if (!menus.empty()) {
            if (const auto r = kalvoora::testing::window_rect(menus.front())) {
                std::printf("%ld %ld %ld %ld\n", r->left, r->top, r->right, r->bottom);
                return 0;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 1;
}

int screen_info() {
    RECT area{};
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) return 1;
    const POINT centre{(area.left + area.right) / 2, (area.top + area.bottom) / 2};
    UINT dpi_x = 0, dpi_y = 0;
    if (FAILED(GetDpiForMonitor(MonitorFromPoint(centre, MONITOR_DEFAULTTOPRIMARY),
                                MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) {
        return 1;
    }
    std::printf("%ld %ld %ld %ld %u\n", area.left, area.top, area.right, area.bottom, dpi_y);
    return 0;
}

// The pill as the program shows it, its loop ended by a timer of its own after `seconds`.
int show_pill(const std::string& state, double level, double seconds) {
    namespace overlay = kalvoora::overlay;
    auto owned = overlay::make_window_view();
    overlay::WindowView* view = owned.get();
    overlay::Overlay pill(overlay::Overlay::Parts{[level] { return level; }, [] { return 75.0; },
                                                  nullptr, std::move(owned), nullptr});
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    pill.on_tick = [&] {
        if (std::chrono::steady_clock::now() >= end) pill.quit();
    };
    pill.next_check = [] { return 0.1; };  // the end is seen also when nothing is shown
    pill.post(state, "", seconds + 1.0);
    pill.run();
    std::printf("scale %.2f width %d height %d\n", view->scale(), view->scene().width,
                view->scene().height);
    return 0;
}

int menu_keys(double seconds, int count, wchar_t** names) {
    if (menu_rect(seconds) != 0) return 1;
    // A menu that has just appeared may not take keys yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const struct {
        const wchar_t* name;
        WORD vk;
    } keys[] = {{L"down", VK_DOWN}, {L"up", VK_UP},         {L"right", VK_RIGHT},
                {L"left", VK_LEFT}, {L"return", VK_RETURN}, {L"escape", VK_ESCAPE}};
    for (int i = 0; i < count; ++i) {
        WORD vk = 0;
        for (const auto& k : keys) {
            if (std::wstring(names[i]) == k.name) vk = k.vk;
        }
        if (vk == 0) throw std::invalid_argument("unknown key " + narrow(names[i]));
        // Each key on its own, with time for the menu to open a submenu in between.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        INPUT in[2] = {};
        for (INPUT& k : in) {
            k.type = INPUT_KEYBOARD;
            k.ki.wVk = vk;
        }
        in[1].ki.dwFlags = KEYEVENTF_KEYUP;
        if (SendInput(2, in, sizeof(INPUT)) != 2) return 1;
    }
    return 0;
}

int hold_file(const std::wstring& path, double seconds) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    std::printf("held\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    CloseHandle(h);
    return 0;
}

int pill_texts(double seconds, const std::wstring& file) {
    FILE* out = _wfopen(file.c_str(), L"ab");
    if (out == nullptr) return 1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string last;
    while (std::chrono::steady_clock::now() < end) {
        HWND pill = FindWindowW(L"VozariPill", nullptr);
        std::string now = "(hidden)";
        if (pill != nullptr && IsWindowVisible(pill)) {
            wchar_t text[512] = {};
            GetWindowTextW(pill, text, 512);
            now = narrow(text);
        }
        if (now != last && !(last.empty() && now == "(hidden)")) {
            const std::string line = now + "\n";
            std::fwrite(line.data(), 1, line.size(), out);
            std::fflush(out);
        }
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    std::fclose(out);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring verb = argc > 1 ? argv[1] : L"";
    try {
        if (const int status = winhelper_figures::run(argc, argv); status >= 0) return status;
        if (verb == L"dialog" && argc == 4)
            return answer_dialog(argv[2], std::stod(narrow(argv[3])));
        if (verb == L"window-text" && argc == 3) return window_text(argv[2]);
        if (verb == L"focus" && argc == 2) return focus();
        if (verb == L"controls" && argc == 3) return controls(argv[2]);
        if (verb == L"clip-put" && argc == 3) return clip_put(argv[2]);
        if (verb == L"clip-get" && argc == 2) return clip_get();
        if (verb == L"tray-icons" && argc == 2) return tray_icons();
        if (verb == L"click" && (argc == 5 || argc == 6)) {
            const POINT at{std::stol(argv[2]), std::stol(argv[3])};
            const int clicks = argc == 6 ? std::stoi(argv[5]) : 1;
            for (int i = 0; i < clicks; ++i) {
                if (i > 0) Sleep(GetDoubleClickTime() / 4);
                if (!kalvoora::testing::click_at(at, std::wstring(argv[4]) == L"right")) return 1;
            }
            return 0;
        }
        if (verb == L"menu-rect" && argc == 3) return menu_rect(std::stod(narrow(argv[2])));
        if (verb == L"screen-info" && argc == 2) return screen_info();
        if (verb == L"show-pill" && argc == 5) {
            return show_pill(narrow(argv[2]), std::stod(narrow(argv[3])),
                             std::stod(narrow(argv[4])));
        }
        if (verb == L"menu-keys" && argc >= 4)
            return menu_keys(std::stod(narrow(argv[2])), argc - 3, argv + 3);
        if (verb == L"hold-file" && argc == 4)
            return hold_file(argv[2], std::stod(narrow(argv[3])));
        if (verb == L"pill-texts" && argc == 4)
            return pill_texts(std::stod(narrow(argv[2])), argv[3]);
        if (verb == L"save-key" && argc == 4) {
            kalvoora::keystore::DpapiKeyStore(std::filesystem::path(argv[2]))
                .save_key(narrow(argv[3]));
            return 0;
        }
        if (verb == L"uncaught" && argc == 3) {
            kalvoora::logsetup::setup_logging(std::filesystem::path(argv[2]));
            std::thread([] {
                throw std::runtime_error("escaped with sk-proj-abcdef123456");
            }).join();
            return 0;  // not reached: the handler ends the process
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "winhelper: %s\n", e.what());
        return 2;
    }
    std::fprintf(
        stderr,
        "usage: winhelper dialog PREFIX SECONDS | save-key PATH KEY | window-text CLASS | "
        "controls CLASS | "
        "clip-put FILE | clip-get | tray-icons | click X Y left|right [N] | menu-rect SECONDS | "
        "screen-info | show-pill STATE LEVEL SECONDS | "
        "menu-keys SECONDS KEY... | hold-file PATH SECONDS | pill-texts SECONDS FILE | "
        "focus | uncaught LOG | %s\n",
        winhelper_figures::USAGE);
    return 2;
}
