// slowpaste: a paste target that reads the clipboard late, as a loaded document, a browser tab
// under load or a remote-desktop window does. A paste into it that puts the user's clipboard
// back too early inserts the user's old text, not the dictated words.
//
//   slowpaste [--read-after-ms N] [--keys KEY[,KEY...]] [--never-read] [--monitor]
//             [--class NAME] [--log FILE] [--exit-after SECONDS]
//
// A top-level window ("Slow paste target", class "VozariSlowPaste") with one Edit control that
// takes the keyboard. The Edit never pastes by itself: a paste key (ctrl+v, shift+insert or
// ctrl+shift+v; --keys picks which of them paste, default ctrl+v; the others do nothing) makes
// the window open the clipboard N ms later (default 900) and insert its CF_UNICODETEXT at the
// caret. --never-read takes the keys and never reads. --monitor makes it a clipboard monitor
// ("Clipboard monitor", class "VozariClipboardMonitor") that reads CF_UNICODETEXT at every
// clipboard update and pastes nothing. The window ends after SECONDS (default 120).
//
// What happens goes to FILE (UTF-8, one event a line): "ready", "key ctrl+v",
// "key ctrl+v ignored", "key ctrl+v never read", "read N ms after the key: TEXT",
// "monitor read: TEXT", "no text on the clipboard", "clipboard busy".
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kalvoora/base.h"

namespace {

using kalvoora::base::narrow;
using kalvoora::base::widen;

const UINT_PTR EXIT_TIMER = 1;
const wchar_t* const EDIT_CLASS = L"Edit";

struct Options {
    int read_after_ms = 900;
    std::set<std::string> keys{"ctrl+v"};
    bool never_read = false;
    bool monitor = false;
    std::wstring cls;
    std::wstring log;
    double exit_after = 120;
};

Options parse(int argc, wchar_t** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        auto value = [&]() -> std::wstring {
            if (i + 1 >= argc) throw std::invalid_argument(narrow(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == L"--read-after-ms") {
            o.read_after_ms = std::stoi(value());
        } else if (arg == L"--keys") {
            o.keys.clear();
            const std::string list = narrow(value());
            size_t from = 0;
            while (from <= list.size()) {
                const size_t comma = std::min(list.find(',', from), list.size());
                const std::string key = list.substr(from, comma - from);
                if (key != "ctrl+v" && key != "shift+insert" && key != "ctrl+shift+v")
                    throw std::invalid_argument("unknown paste key " + key);
                o.keys.insert(key);
                from = comma + 1;
            }
        } else if (arg == L"--never-read") {
            o.never_read = true;
        } else if (arg == L"--monitor") {
            o.monitor = true;
        } else if (arg == L"--class") {
            o.cls = value();
        } else if (arg == L"--log") {
            o.log = value();
        } else if (arg == L"--exit-after") {
            o.exit_after = std::stod(value());
        } else {
            throw std::invalid_argument("unknown option " + narrow(arg));
        }
    }
    if (o.cls.empty()) o.cls = o.monitor ? L"VozariClipboardMonitor" : L"VozariSlowPaste";
    return o;
}

// The paste key a key-down stands for, from the modifiers held now.
std::optional<std::string> paste_key(WPARAM vk) {
    const bool ctrl = GetKeyState(VK_CONTROL) < 0, shift = GetKeyState(VK_SHIFT) < 0;
    if (GetKeyState(VK_MENU) < 0) return std::nullopt;
    if (vk == 'V' && ctrl) return shift ? "ctrl+shift+v" : "ctrl+v";
    if (vk == VK_INSERT && shift && !ctrl) return "shift+insert";
    return std::nullopt;
}

// The Target a window was made for: kept at WM_NCCREATE, read back for every later message.
class Target;
Target* owner_of(HWND hwnd, UINT message, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    return reinterpret_cast<Target*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

class Target {
  public:
    explicit Target(Options options) : options_(std::move(options)) {
        if (!options_.log.empty()) log_ = _wfopen(options_.log.c_str(), L"ab");
    }
    ~Target() {
        if (log_ != nullptr) std::fclose(log_);
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    int run(HINSTANCE instance);

  private:
    static LRESULT CALLBACK top_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    static LRESULT CALLBACK edit_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT on_top(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    void on_paste_key(const std::string& key);
    void on_read_timer(UINT_PTR id);
    std::optional<std::wstring> read_clipboard();
    void say(const std::string& line);

    Options options_;
    FILE* log_ = nullptr;
    HWND top_ = nullptr;
    HWND edit_ = nullptr;
    WNDPROC edit_default_ = nullptr;
    UINT_PTR next_timer_ = EXIT_TIMER + 1;
    std::map<UINT_PTR, std::chrono::steady_clock::time_point> pending_;  // timer -> key time
};

void Target::say(const std::string& line) {
    if (log_ == nullptr) return;
    std::string one = line;
    for (size_t at = one.find_first_of("\r\n"); at != std::string::npos;
         at = one.find_first_of("\r\n", at + 2)) {
        one.replace(at, 1, one[at] == '\r' ? "\\r" : "\\n");
    }
    one += '\n';
    std::fwrite(one.data(), 1, one.size(), log_);
    std::fflush(log_);
}

std::optional<std::wstring> Target::read_clipboard() {
    // Bounded: another program may hold the clipboard for a moment.
    bool open = false;
    for (int i = 0; i < 50 && !open; ++i) {
        open = OpenClipboard(top_) != FALSE;
        if (!open) Sleep(20);
    }
    if (!open) {
        say("clipboard busy");
        return std::nullopt;
    }
    std::optional<std::wstring> text;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
            text = std::wstring(chars, wcsnlen(chars, GlobalSize(data) / sizeof(wchar_t)));
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    if (!text) say("no text on the clipboard");
    return text;
}

void Target::on_paste_key(const std::string& key) {
    if (options_.monitor || options_.keys.count(key) == 0) {
        say("key " + key + " ignored");
        return;
    }
    if (options_.never_read) {
        say("key " + key + " never read");
        return;
    }
    say("key " + key);
    const UINT_PTR id = next_timer_++;
    pending_[id] = std::chrono::steady_clock::now();
    SetTimer(top_, id, static_cast<UINT>(options_.read_after_ms), nullptr);
}

void Target::on_read_timer(UINT_PTR id) {
    KillTimer(top_, id);
    const auto pressed = pending_.find(id);
    if (pressed == pending_.end()) return;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - pressed->second)
                            .count();
    pending_.erase(pressed);
    if (const auto text = read_clipboard()) {
        SendMessageW(edit_, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(text->c_str()));
        say("read " + std::to_string(waited) + " ms after the key: " + narrow(*text));
    }
}

LRESULT CALLBACK Target::edit_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<Target*>(GetWindowLongPtrW(GetParent(hwnd), GWLP_USERDATA));
    try {
        if (message == WM_KEYDOWN) {
            if (const auto key = paste_key(wparam)) {
                self->on_paste_key(*key);
                return 0;
            }
        }
        // The Edit's own paste (Ctrl+V comes as the character 0x16, the menu as WM_PASTE) is
        // taken away: text only ever arrives through the late read.
        if ((message == WM_CHAR && wparam == 0x16) || message == WM_PASTE) return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "slowpaste: %s\n", e.what());
    }
    return CallWindowProcW(self->edit_default_, hwnd, message, wparam, lparam);
}

LRESULT CALLBACK Target::top_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    try {
        if (auto* self = owner_of(hwnd, message, lparam))
            return self->on_top(hwnd, message, wparam, lparam);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "slowpaste: %s\n", e.what());
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT Target::on_top(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_SIZE:
            if (edit_ != nullptr) MoveWindow(edit_, 0, 0, LOWORD(lparam), HIWORD(lparam), TRUE);
            return 0;
        case WM_SETFOCUS:
            if (edit_ != nullptr) SetFocus(edit_);
            return 0;
        case WM_TIMER:
            if (wparam == EXIT_TIMER) {
                DestroyWindow(hwnd);
            } else {
                on_read_timer(wparam);
            }
            return 0;
        case WM_CLIPBOARDUPDATE:
            if (const auto text = read_clipboard()) say("monitor read: " + narrow(*text));
            return 0;
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        case WM_DESTROY:
            if (options_.monitor) RemoveClipboardFormatListener(hwnd);
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(hwnd, message, wparam, lparam);
    }
}

int Target::run(HINSTANCE instance) {
    WNDCLASSW cls{};
    cls.lpfnWndProc = top_proc;
    cls.hInstance = instance;
    cls.lpszClassName = options_.cls.c_str();
    cls.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    if (RegisterClassW(&cls) == 0) return 1;
    const wchar_t* title = options_.monitor ? L"Clipboard monitor" : L"Slow paste target";
    top_ = CreateWindowExW(0, cls.lpszClassName, title, WS_OVERLAPPEDWINDOW, 100, 100, 480, 240,
                           nullptr, nullptr, instance, this);
    if (top_ == nullptr) return 1;
    RECT client{};
    GetClientRect(top_, &client);
    edit_ = CreateWindowExW(0, EDIT_CLASS, L"",
                            WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL, 0,
                            0, client.right, client.bottom, top_, nullptr, instance, nullptr);
    if (edit_ == nullptr) return 1;
    edit_default_ = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(edit_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(edit_proc)));
    if (options_.monitor && !AddClipboardFormatListener(top_)) return 1;
    SetTimer(top_, EXIT_TIMER, static_cast<UINT>(options_.exit_after * 1000), nullptr);
    ShowWindow(top_, SW_SHOW);
    UpdateWindow(top_);
    SetForegroundWindow(top_);
    SetFocus(edit_);
    say("ready");
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    try {
        Target target(parse(argc, argv));
        return target.run(GetModuleHandleW(nullptr));
    } catch (const std::exception& e) {
        std::fprintf(stderr,
                     "slowpaste: %s\nusage: slowpaste [--read-after-ms N] "
                     "[--keys ctrl+v|shift+insert|ctrl+shift+v[,...]] [--never-read] "
                     "[--monitor] [--class NAME] [--log FILE] [--exit-after SECONDS]\n",
                     e.what());
        return 2;
    }
}
