// Windows side of the application's process plumbing, and the one place where the desktop
// collaborators are chosen.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "kalvoora/app_cli.h"
#include "kalvoora/app_desktop.h"
#include "kalvoora/autostart.h"
#include "kalvoora/base.h"
#include "kalvoora/focus.h"
#include "kalvoora/hotkey.h"
#include "kalvoora/keywindow.h"
#include "kalvoora/paste.h"
#include "kalvoora/shell.h"
#include "kalvoora/tray.h"
#include "kalvoora/win/resource.h"

namespace kalvoora::app {

std::vector<std::string> process_arguments(int, char**) {
    std::vector<std::string> args;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return args;
    for (int i = 1; i < count; ++i) args.push_back(base::narrow(wide[i]));
    LocalFree(wide);
    return args;
}

namespace {
void write_handle(DWORD which, const std::string& text) {
    if (text.empty()) return;
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (GetConsoleMode(h, &mode)) {
        const std::wstring w = base::widen(text);
        DWORD written = 0;
        WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
    } else {
        // Redirected to a file or pipe: UTF-8 bytes.
        DWORD written = 0;
        WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
}
}  // namespace

Desktop make_desktop() {
    Desktop d;
    d.make_tray = [](TrayCallbacks cb) { return tray::make_tray(std::move(cb)); };
    d.make_hotkeys = [](unsigned mods, unsigned vk, HotkeyHandlers h) -> std::unique_ptr<Hotkeys> {
        return std::make_unique<hotkey::HotkeyThread>(mods, vk, std::move(h.on_hotkey), std::move(h.on_esc),
                                                      std::move(h.on_release));
    };
    d.fg = focus::make_foreground_tracker();
    // The clipboard's owner window and its thread are made now, once, not during a paste.
    paste::system_clipboard();
    d.copy_clipboard = [] { return paste::copy_clipboard(); };
    d.paste_text = [](const std::string& text, const PasteOptions& options) {
        paste::paste_text(text, options);
    };
    d.autostart = autostart::make_autostart();
    d.shell = shell::make_shell();
    d.make_key_window = keywindow::make_key_window;
    d.builtin_guide = [] { return win::resource_data(L"IDR_GUIDE"); };
    return d;
}

void print_to_console(const std::string& out, const std::string& err) {
    // Streams handed over by a parent (a pipe or a file) are used as they are; otherwise the
    // parent's console, if it has one. Started from Explorer there is neither: nothing prints.
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) == FILE_TYPE_UNKNOWN) {
        AttachConsole(ATTACH_PARENT_PROCESS);
    }
    write_handle(STD_OUTPUT_HANDLE, out);
    write_handle(STD_ERROR_HANDLE, err);
}

}  // namespace kalvoora::app
