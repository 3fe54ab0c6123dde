// The clipboard paste over the Clipboard and Keyboard seams: the tries and waits, the snapshot
// and its filter, the history marks, the keystrokes and the rules for putting the user's
// clipboard back.
#include "kalvoora/paste.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>

#include "kalvoora/logsetup.h"

namespace kalvoora::paste {

namespace {

const logsetup::Logger log{"kalvoora.win"};

constexpr unsigned CF_UNICODETEXT_ID = 13;
constexpr unsigned GMEM_MOVEABLE_FLAG = 2;
constexpr unsigned GDI_FORMATS[] = {2, 3, 9, 14, 128, 130, 131, 142};
constexpr unsigned GDI_OBJECT_FIRST = 768;
constexpr unsigned GDI_OBJECT_LAST = 1023;
constexpr int CLIPBOARD_TRIES = 20;
constexpr double CLIPBOARD_RETRY_SECONDS = 0.020;
constexpr double KEYSTROKE_DELAY_SECONDS = 0.030;
constexpr double MODIFIER_POLL_SECONDS = 0.020;
constexpr unsigned short VK_SHIFT_KEY = 16;
constexpr unsigned short VK_CONTROL_KEY = 17;
constexpr unsigned short VK_MENU_KEY = 18;
constexpr unsigned short VK_V_KEY = 86;
constexpr unsigned short VK_LWIN_KEY = 91;
constexpr unsigned short VK_RWIN_KEY = 92;
constexpr unsigned short MODIFIER_KEYS[] = {VK_CONTROL_KEY, VK_MENU_KEY, VK_SHIFT_KEY, VK_LWIN_KEY,
                                            VK_RWIN_KEY};
constexpr unsigned long KEYEVENTF_KEYUP_FLAG = 2;
constexpr unsigned MAPVK_VK_TO_VSC_TYPE = 0;

struct Exclusion {
    const char* name;
    std::string_view bytes;
};
using namespace std::string_view_literals;
const Exclusion EXCLUSIONS[] = {
    {"ExcludeClipboardContentFromMonitorProcessing", "\0"sv},
    {"CanIncludeInClipboardHistory", "\0\0\0\0"sv},
    {"CanUploadToCloudClipboard", "\0\0\0\0"sv},
};

// Serialises whole pastes: two overlapping ones would each snapshot the other's text.
std::mutex paste_lock;

// Scoped clipboard access: a hidden owner window of this thread, the clipboard opened with it
// (20 tries, 20 ms apart), closed and destroyed on every way out.
class ClipboardSession {
  public:
    ClipboardSession(Clipboard& clipboard, const base::Sleep& sleep) : clipboard_(clipboard) {
        owner_ = clipboard_.CreateWindowExW("STATIC");
        for (int i = 0; i < CLIPBOARD_TRIES; ++i) {
            if (clipboard_.OpenClipboard(owner_)) return;
            sleep(CLIPBOARD_RETRY_SECONDS);
        }
        if (owner_) clipboard_.DestroyWindow(owner_);
        throw PasteError(std::errc::device_or_resource_busy, "Khong mo duoc clipboard");
    }
    ~ClipboardSession() {
        clipboard_.CloseClipboard();
        if (owner_) clipboard_.DestroyWindow(owner_);
    }
    ClipboardSession(const ClipboardSession&) = delete;
    ClipboardSession& operator=(const ClipboardSession&) = delete;

  private:
    Clipboard& clipboard_;
    void* owner_ = nullptr;
};

// A locked block, unlocked on every way out.
class LockedBlock {
  public:
    LockedBlock(Clipboard& clipboard, void* block)
        : clipboard_(clipboard), block_(block), data_(clipboard.GlobalLock(block)) {}
    ~LockedBlock() {
        if (data_) clipboard_.GlobalUnlock(block_);
    }
    LockedBlock(const LockedBlock&) = delete;
    LockedBlock& operator=(const LockedBlock&) = delete;
    char* data() const { return static_cast<char*>(data_); }

  private:
    Clipboard& clipboard_;
    void* block_;
    void* data_;
};

// A movable block we own until the clipboard takes it.
class OwnedBlock {
  public:
    OwnedBlock(Clipboard& clipboard, std::string_view bytes) : clipboard_(clipboard) {
        block_ = clipboard_.GlobalAlloc(GMEM_MOVEABLE_FLAG, std::max<std::size_t>(1, bytes.size()));
        if (!block_) throw GlobalAllocError();
        bool copied = false;
        {
            LockedBlock locked(clipboard_, block_);
            if (locked.data()) {
                std::copy(bytes.begin(), bytes.end(), locked.data());
                copied = true;
            }
        }
        if (!copied) {
            clipboard_.GlobalFree(block_);
            throw GlobalAllocError();
        }
    }
    ~OwnedBlock() {
        if (block_) clipboard_.GlobalFree(block_);
    }
    OwnedBlock(const OwnedBlock&) = delete;
    OwnedBlock& operator=(const OwnedBlock&) = delete;
    void* get() const { return block_; }
    void release() { block_ = nullptr; }

  private:
    Clipboard& clipboard_;
    void* block_ = nullptr;
};

// Puts one format on the open clipboard; a block the clipboard refuses is freed, unreported.
void set_format(Clipboard& clipboard, unsigned format, std::string_view bytes) {
    OwnedBlock block(clipboard, bytes);
    if (clipboard.SetClipboardData(format, block.get())) block.release();
}

// Keeps the pasted text out of the clipboard history and the cloud clipboard; any failure
// leaves the remaining marks out.
void exclude_from_history(Clipboard& clipboard) noexcept {
    try {
        unsigned formats[std::size(EXCLUSIONS)];
        for (std::size_t i = 0; i < std::size(EXCLUSIONS); ++i) {
            formats[i] = clipboard.RegisterClipboardFormatW(EXCLUSIONS[i].name);
        }
        for (std::size_t i = 0; i < std::size(EXCLUSIONS); ++i) {
            set_format(clipboard, formats[i], EXCLUSIONS[i].bytes);
        }
    } catch (...) {
    }
}

bool is_gdi_format(unsigned format) {
    if (format >= GDI_OBJECT_FIRST && format <= GDI_OBJECT_LAST) return true;
    return std::find(std::begin(GDI_FORMATS), std::end(GDI_FORMATS), format) !=
           std::end(GDI_FORMATS);
}

// The whole block behind a format's handle, or nullopt when it cannot be read.
std::optional<std::string> read_format(Clipboard& clipboard, unsigned format) {
    void* handle = clipboard.GetClipboardData(format);
    if (!handle) return std::nullopt;
    const std::size_t size = clipboard.GlobalSize(handle);
    LockedBlock locked(clipboard, handle);
    if (!locked.data()) return std::nullopt;
    return std::string(locked.data(), size);
}

// UTF-16LE bytes of the text followed by one NUL code unit.
std::string unicode_text_bytes(const std::string& text) {
    const std::wstring wide = base::widen(text);
    std::string bytes;
    bytes.reserve(wide.size() * 2 + 2);
    auto put_unit = [&bytes](unsigned unit) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>((unit >> 8) & 0xFF));
    };
    for (wchar_t c : wide) {
        const auto cp = static_cast<std::uint32_t>(c);
        if (cp > 0xFFFF) {  // a 32-bit wchar_t: write the surrogate pair
            const std::uint32_t v = cp - 0x10000;
            put_unit(0xD800 + (v >> 10));
            put_unit(0xDC00 + (v & 0x3FF));
        } else {
            put_unit(cp);
        }
    }
    put_unit(0);
    return bytes;
}

// The UTF-16 bytes of a CF_UNICODETEXT block up to its first NUL code unit.
std::string_view text_before_nul(std::string_view block) {
    for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
        if (block[i] == 0 && block[i + 1] == 0) return block.substr(0, i);
    }
    return block.substr(0, block.size() - block.size() % 2);
}

void restore_open_clipboard(Clipboard& clipboard, const ClipboardSnapshot& snapshot) {
    clipboard.EmptyClipboard();
    for (const auto& [format, bytes] : snapshot) {
        try {
            set_format(clipboard, format, bytes);
        } catch (...) {  // this format stays out; the next one goes on
        }
    }
}

KeyInput key_record(Keyboard& keyboard, unsigned short vk, bool release) {
    KeyInput input;
    input.vk = vk;
    input.scan = static_cast<unsigned short>(keyboard.MapVirtualKeyW(vk, MAPVK_VK_TO_VSC_TYPE));
    input.flags = release ? KEYEVENTF_KEYUP_FLAG : 0;
    return input;
}

std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "?";
    }
}

}  // namespace

PasteError::PasteError(std::errc code, const char* text)
    : std::system_error(std::make_error_code(code), text), text_(text) {}

ClipboardSnapshot clipboard_snapshot(Clipboard& clipboard, const base::Sleep& sleep) {
    ClipboardSession session(clipboard, sleep);
    ClipboardSnapshot snapshot;
    for (unsigned format = clipboard.EnumClipboardFormats(0); format != 0;
         format = clipboard.EnumClipboardFormats(format)) {
        if (is_gdi_format(format)) continue;
        if (auto bytes = read_format(clipboard, format)) snapshot.emplace_back(format, *bytes);
    }
    return snapshot;
}

void clipboard_set_text(Clipboard& clipboard, const base::Sleep& sleep, const std::string& text) {
    const std::string bytes = unicode_text_bytes(text);
    ClipboardSession session(clipboard, sleep);
    clipboard.EmptyClipboard();
    set_format(clipboard, CF_UNICODETEXT_ID, bytes);
    exclude_from_history(clipboard);
}

void clipboard_restore(Clipboard& clipboard, const base::Sleep& sleep,
                       const ClipboardSnapshot& snapshot) {
    ClipboardSession session(clipboard, sleep);
    restore_open_clipboard(clipboard, snapshot);
}

bool send_ctrl_v(Keyboard& keyboard) {
    const std::vector<KeyInput> inputs = {
        key_record(keyboard, VK_CONTROL_KEY, false), key_record(keyboard, VK_V_KEY, false),
        key_record(keyboard, VK_V_KEY, true), key_record(keyboard, VK_CONTROL_KEY, true)};
    return keyboard.SendInput(inputs) == inputs.size();
}

bool modifiers_down(Keyboard& keyboard) {
    for (unsigned short vk : MODIFIER_KEYS) {
        if (static_cast<unsigned short>(keyboard.GetAsyncKeyState(vk)) & 0x8000) return true;
    }
    return false;
}

bool wait_modifiers_released(Keyboard& keyboard, const base::Clock& clock, const base::Sleep& sleep,
                             double timeout_seconds) {
    const double deadline = clock() + timeout_seconds;
    while (clock() < deadline) {
        if (!modifiers_down(keyboard)) return true;
        sleep(MODIFIER_POLL_SECONDS);
    }
    return false;
}

void paste_text(PasteSystem& system, const std::string& text, int restore_delay_ms,
                const std::function<void()>& on_pasted) {
    std::lock_guard<std::mutex> one_paste(paste_lock);
    Clipboard& clipboard = system.clipboard;
    if (!wait_modifiers_released(system.keyboard, system.clock, system.sleep)) {
        log.warning("Phim Ctrl/Alt/Shift/Win van dang giu, van dan");
    }
    std::optional<ClipboardSnapshot> snapshot;
    try {
        snapshot = clipboard_snapshot(clipboard, system.sleep);
    } catch (...) {
        log.warning("Khong chup duoc clipboard cu: %s",
                    failure_text(std::current_exception()).c_str());
    }
    clipboard_set_text(clipboard, system.sleep, text);
    // A copy made after this (by the user or a program) is newer than what we would restore.
    const unsigned long ours = clipboard.GetClipboardSequenceNumber();
    system.sleep(KEYSTROKE_DELAY_SECONDS);

    bool sent = false;
    if (focus::foreground_is_elevated(system.windows)) {
        log.warning("Cua so dich chay voi quyen cao hon, khong gui Ctrl+V");
    } else {
        sent = send_ctrl_v(system.keyboard);
    }
    if (on_pasted) {
        try {
            on_pasted();
        } catch (...) {
        }
    }
    system.sleep(std::max(0, restore_delay_ms) / 1000.0);

    if (snapshot) {
        try {
            ClipboardSession session(clipboard, system.sleep);
            const unsigned long now = clipboard.GetClipboardSequenceNumber();
            bool still_ours = ours == 0 || now == 0 || now == ours;
            if (!still_ours) {
                // A clipboard sync tool may put the same text back: that is still ours.
                const auto current = read_format(clipboard, CF_UNICODETEXT_ID);
                const std::string expected = unicode_text_bytes(text);
                still_ours = current && text_before_nul(*current) == text_before_nul(expected);
            }
            if (still_ours) {
                restore_open_clipboard(clipboard, *snapshot);
            } else {
                log.info("Clipboard da doi, khong tra lai");
            }
        } catch (...) {
            log.warning("Khong tra lai duoc clipboard cu: %s",
                        failure_text(std::current_exception()).c_str());
        }
    }
    if (!sent) throw PasteError(std::errc::permission_denied, "SendInput bi chan");
}

}  // namespace kalvoora::paste
