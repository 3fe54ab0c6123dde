// The clipboard paste: the user's clipboard copied, our text put on it and pasted with the
// target's paste keys into the window with the focus, the target's read of the text confirmed,
// and the user's clipboard put back. The clipboard and the keyboard sit behind the Clipboard and
// Keyboard seams (paste_win.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kalvoora/app_desktop.h"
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

// The target did not read the text within the bound: "Cua so dich khong doc chu da dan".
class NotDelivered : public PasteError {
  public:
    NotDelivered();
};

// Clipboard memory could not be had; its text is "GlobalAlloc".
class GlobalAllocError : public std::bad_alloc {
  public:
    const char* what() const noexcept override { return "GlobalAlloc"; }
};

// One clipboard format as read: its id and the whole memory block behind its handle.
using ClipboardSnapshot = std::vector<std::pair<unsigned, std::string>>;

// What the clipboard's owner window is asked by the system, on the owner's thread.
enum class OwnerMessage {
    render_format,       // WM_RENDERFORMAT: a reader wants a format put without its data
    render_all_formats,  // WM_RENDERALLFORMATS: the owner window is about to be destroyed
};
using OwnerMessages = std::function<void(OwnerMessage message, unsigned format)>;

// The clipboard, its global memory and its owner window, as the system offers them. Handles
// are opaque; null means none. Text is UTF-8.
class Clipboard {
  public:
    virtual ~Clipboard() = default;
    // The window every clipboard access of the program opens with and that owns what the
    // program puts: made once, at start-up, message-only (HWND_MESSAGE), on a thread of its own
    // that dispatches its messages for as long as the process lives. Null when it could not be
    // made (or is gone).
    virtual void* owner_window() = 0;
    // Where the owner window's render requests go; one receiver, a later call replaces it.
    virtual void on_owner_messages(OwnerMessages receiver) = 0;
    [[nodiscard]] virtual bool OpenClipboard(void* owner) = 0;
    virtual void CloseClipboard() = 0;
    virtual void EmptyClipboard() = 0;
    virtual unsigned EnumClipboardFormats(unsigned previous) = 0;  // 0 at the end or on error
    virtual void* GetClipboardData(unsigned format) = 0;
    // Null: refused. A format put without data (block null, rendered when a reader asks for
    // it) also gives null: IsClipboardFormatAvailable tells whether it was taken.
    virtual void* SetClipboardData(unsigned format, void* block) = 0;
    [[nodiscard]] virtual bool IsClipboardFormatAvailable(unsigned format) = 0;
    virtual void* GetOpenClipboardWindow() = 0;  // the window of whoever has it open; null: none
    virtual void* GetClipboardOwner() = 0;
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
    unsigned long flags = 0;  // 0 press; KEYEVENTF_KEYUP (2) release; KEYEVENTF_EXTENDEDKEY (1)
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

// Our text on the clipboard without its data, and who has read it: shared by the pastes of one
// system and by the owner window's thread, which renders the text when a reader asks.
class DelayedText;
std::shared_ptr<DelayedText> make_delayed_text();

// What a paste goes through; the clock is monotonic seconds.
struct PasteSystem {
    Clipboard& clipboard;
    Keyboard& keyboard;
    focus::Windows& windows;
    base::Clock clock = base::monotonic_seconds;
    base::Sleep sleep = base::sleep_seconds;
    std::shared_ptr<DelayedText> delayed = make_delayed_text();
};

inline constexpr int DEFAULT_RESTORE_DELAY_MS = 300;
inline constexpr int DEFAULT_CONFIRM_MS = 3000;

// Every copyable format in enumeration order. Throws std::system_error when the clipboard
// cannot be opened or has no owner window.
ClipboardSnapshot clipboard_snapshot(Clipboard& clipboard, const base::Sleep& sleep);
// The text alone (UTF-16, NUL-terminated), marked to stay out of the clipboard history and
// the cloud clipboard. Throws std::system_error (clipboard busy) or std::bad_alloc.
void clipboard_set_text(Clipboard& clipboard, const base::Sleep& sleep, const std::string& text);
// The snapshot back in its order; a format that cannot be put is left out. Throws
// std::system_error only when the clipboard cannot be opened.
void clipboard_restore(Clipboard& clipboard, const base::Sleep& sleep,
                       const ClipboardSnapshot& snapshot);
// The records of a paste-keys name ("ctrl+v", "shift+insert", "ctrl+shift+v"; any other name is
// Ctrl+V), sent in one call; true when all of them were inserted.
[[nodiscard]] bool send_paste_keys(Keyboard& keyboard, const std::string& keys);
// Ctrl down, V down, V up, Ctrl up in one call; true when all four were inserted.
[[nodiscard]] bool send_ctrl_v(Keyboard& keyboard);
// Whether Ctrl, Alt, Shift or either Win key is down.
[[nodiscard]] bool modifiers_down(Keyboard& keyboard);
// True when every modifier was up before `timeout_seconds` passed (tested every 20 ms).
[[nodiscard]] bool wait_modifiers_released(Keyboard& keyboard, const base::Clock& clock,
                                           const base::Sleep& sleep, double timeout_seconds = 5.0);

// The user's clipboard copied ahead of a paste, and the clipboard's sequence number just before
// (0: unknown). No snapshot: it could not be copied.
struct EarlyCopy : app::ClipboardCopy {
    std::optional<ClipboardSnapshot> snapshot;
    unsigned long sequence = 0;
};
// Copies the user's clipboard for a paste to come; never during a paste. A failure is logged
// and leaves the copy to the paste.
std::shared_ptr<const app::ClipboardCopy> copy_clipboard(PasteSystem& system);

// Pastes `text` into the window with the keyboard focus. The text goes on the clipboard without
// its data, so that the read that fetches it shows who took it: another program's read after
// the paste keys is the delivery, and the user's clipboard comes back `restore_delay_ms` after
// it (unless something newer was copied meanwhile). The user's clipboard is the copy of
// `options.copied` when the clipboard's sequence number has not changed since, else copied
// now. One paste at a time in the process.
// `on_pasted` runs right after the keys were sent; what it throws is ignored. Throws
// NotDelivered when no read came within `confirm_ms`, PasteError when the keys were refused or
// not sent (a target with higher rights) or the clipboard could not be had, GlobalAllocError
// when there was no memory for the text; when `keep_text_on_failure` answers true, a failure
// after the keys leaves the text on the clipboard and throws app::PasteFailedTextKept instead.
void paste_text(PasteSystem& system, const std::string& text, const app::PasteOptions& options);

// Windows build only: the system's own clipboard (its owner window and thread are made on the
// first call: call it at start-up) and keyboard, and paste_text over them and
// focus::system_windows().
Clipboard& system_clipboard();
Keyboard& system_keyboard();
void paste_text(const std::string& text, const app::PasteOptions& options);
std::shared_ptr<const app::ClipboardCopy> copy_clipboard();

}  // namespace kalvoora::paste
