// The clipboard paste: the user's clipboard copied, our text put on it and pasted with Ctrl+V
// into the window with the focus, and the user's clipboard put back. The clipboard and the
// keyboard sit behind the Clipboard and Keyboard seams (paste_win.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kalvoora/base.h"
#include "kalvoora/focus.h"

namespace kalvoora::paste {

// A failure of the paste whose text is the whole message ("Khong mo duoc clipboard",
// "SendInput bi chan").
class PasteError : public std::system_error {
  public:
    PasteError(std::errc code, const char* text);
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
};

// Clipboard memory could not be had; its text is "GlobalAlloc".
class GlobalAllocError : public std::bad_alloc {
  public:
    const char* what() const noexcept override { return "GlobalAlloc"; }
};

// One clipboard format as read: its id and the whole memory block behind its handle.
using ClipboardSnapshot = std::vector<std::pair<unsigned, std::string>>;

// The clipboard, its global memory and the owner window, as the system offers them. Handles are
// opaque; null means none. Text is UTF-8.
class Clipboard {
  public:
    virtual ~Clipboard() = default;
    // Extended style 0, no title, style 0, position and size 0, no parent, menu, instance or
    // parameter: a hidden top-level window of that class.
    virtual void* CreateWindowExW(const std::string& class_name) = 0;
    virtual void DestroyWindow(void* window) = 0;
    [[nodiscard]] virtual bool OpenClipboard(void* owner) = 0;
    virtual void CloseClipboard() = 0;
    virtual void EmptyClipboard() = 0;
    virtual unsigned EnumClipboardFormats(unsigned previous) = 0;  // 0 at the end or on error
    virtual void* GetClipboardData(unsigned format) = 0;
    virtual void* SetClipboardData(unsigned format, void* block) = 0;  // null: refused
    virtual unsigned RegisterClipboardFormatW(const std::string& name) = 0;
    virtual unsigned long GetClipboardSequenceNumber() = 0;  // 0 when unavailable
    virtual void* GlobalAlloc(unsigned flags, std::size_t bytes) = 0;
    virtual void GlobalFree(void* block) = 0;
    virtual std::size_t GlobalSize(void* block) = 0;
    virtual void* GlobalLock(void* block) = 0;
    virtual void GlobalUnlock(void* block) = 0;
};

// One keyboard event as the system's INPUT record of type INPUT_KEYBOARD holds it.
struct KeyInput {
    unsigned short vk = 0;
    unsigned short scan = 0;
    unsigned long flags = 0;  // 0 press, KEYEVENTF_KEYUP (2) release
    unsigned long time = 0;
    std::uintptr_t extra_info = 0;
};

class Keyboard {
  public:
    virtual ~Keyboard() = default;
    virtual unsigned MapVirtualKeyW(unsigned code, unsigned map_type) = 0;
    // All records in one call, each passed with the size of the system's INPUT; the number of
    // events inserted.
    virtual unsigned SendInput(const std::vector<KeyInput>& inputs) = 0;
    virtual short GetAsyncKeyState(int vk) = 0;
};

// What a paste goes through; the clock is monotonic seconds.
struct PasteSystem {
    Clipboard& clipboard;
    Keyboard& keyboard;
    focus::Windows& windows;
    base::Clock clock = base::monotonic_seconds;
    base::Sleep sleep = base::sleep_seconds;
};

inline constexpr int DEFAULT_RESTORE_DELAY_MS = 300;

// Every copyable format in enumeration order. Throws std::system_error when the clipboard
// cannot be opened.
ClipboardSnapshot clipboard_snapshot(Clipboard& clipboard, const base::Sleep& sleep);
// The text alone (UTF-16, NUL-terminated), marked to stay out of the clipboard history and
// the cloud clipboard. Throws std::system_error (clipboard busy) or std::bad_alloc.
void clipboard_set_text(Clipboard& clipboard, const base::Sleep& sleep, const std::string& text);
// The snapshot back in its order; a format that cannot be put is left out. Throws
// std::system_error only when the clipboard cannot be opened.
void clipboard_restore(Clipboard& clipboard, const base::Sleep& sleep,
                       const ClipboardSnapshot& snapshot);
// Ctrl down, V down, V up, Ctrl up in one call; true when all four were inserted.
[[nodiscard]] bool send_ctrl_v(Keyboard& keyboard);
// Whether Ctrl, Alt, Shift or either Win key is down.
[[nodiscard]] bool modifiers_down(Keyboard& keyboard);
// True when every modifier was up before `timeout_seconds` passed (tested every 20 ms).
[[nodiscard]] bool wait_modifiers_released(Keyboard& keyboard, const base::Clock& clock,
                                           const base::Sleep& sleep, double timeout_seconds = 5.0);

// Pastes `text` into the window with the keyboard focus through the clipboard and puts the
// user's clipboard back `restore_delay_ms` later, unless something newer was copied
// meanwhile. One paste at a time in the process. `on_pasted` runs right after Ctrl+V; what it
// throws is ignored. Throws std::system_error when the keystrokes were refused or not sent (a
// target running with higher rights), or what setting the text threw.
void paste_text(PasteSystem& system, const std::string& text,
                int restore_delay_ms = DEFAULT_RESTORE_DELAY_MS,
                const std::function<void()>& on_pasted = {});

// Windows build only: the system's own clipboard and keyboard, and paste_text over them and
// focus::system_windows().
Clipboard& system_clipboard();
Keyboard& system_keyboard();
void paste_text(const std::string& text, int restore_delay_ms = DEFAULT_RESTORE_DELAY_MS,
                const std::function<void()>& on_pasted = {});

}  // namespace kalvoora::paste
