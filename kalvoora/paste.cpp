// The clipboard paste over the Clipboard and Keyboard seams: the tries and waits, the snapshot
// and its filter, the history marks, the text put without its data and rendered for whoever
// asks, the paste keys, the confirmation that the target read the text, and the rules for
// putting the user's clipboard back.
#include "kalvoora/paste.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "kalvoora/logsetup.h"

namespace kalvoora::paste {

namespace {

const logsetup::Logger log{"kalvoora.win"};

constexpr unsigned CF_UNICODETEXT_ID = 13;
constexpr unsigned GMEM_MOVEABLE_FLAG = 2;
constexpr unsigned GMEM_ZEROINIT_FLAG = 0x40;
constexpr unsigned GDI_FORMATS[] = {2, 3, 9, 14, 128, 130, 131, 142};
constexpr unsigned GDI_OBJECT_FIRST = 768;
constexpr unsigned GDI_OBJECT_LAST = 1023;
constexpr int CLIPBOARD_TRIES = 20;
constexpr double CLIPBOARD_RETRY_SECONDS = 0.020;
constexpr double KEYSTROKE_DELAY_SECONDS = 0.030;
constexpr double MODIFIER_POLL_SECONDS = 0.020;
// How often the paste looks whether the target has read the text.
constexpr double READ_POLL_SECONDS = 0.010;
constexpr unsigned short VK_SHIFT_KEY = 16;
constexpr unsigned short VK_CONTROL_KEY = 17;
constexpr unsigned short VK_MENU_KEY = 18;
constexpr unsigned short VK_INSERT_KEY = 45;
constexpr unsigned short VK_V_KEY = 86;
constexpr unsigned short VK_LWIN_KEY = 91;
constexpr unsigned short VK_RWIN_KEY = 92;
constexpr unsigned short MODIFIER_KEYS[] = {VK_CONTROL_KEY, VK_MENU_KEY, VK_SHIFT_KEY, VK_LWIN_KEY,
                                            VK_RWIN_KEY};
constexpr unsigned long KEYEVENTF_EXTENDEDKEY_FLAG = 1;
constexpr unsigned long KEYEVENTF_KEYUP_FLAG = 2;
constexpr unsigned MAPVK_VK_TO_VSC_TYPE = 0;

constexpr const char* NOT_READ_TEXT = "Cua so dich khong doc chu da dan";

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

// The keys each paste-keys name stands for: modifiers pressed in order, the key, and the
// modifiers let go in reverse. Insert is the extended key (not the keypad's 0).
struct PasteKeys {
    const char* name;
    std::vector<unsigned short> modifiers;
    unsigned short key;
    bool extended;
};
const PasteKeys PASTE_KEYS[] = {
    {"ctrl+v", {VK_CONTROL_KEY}, VK_V_KEY, false},
    {"shift+insert", {VK_SHIFT_KEY}, VK_INSERT_KEY, true},
    {"ctrl+shift+v", {VK_CONTROL_KEY, VK_SHIFT_KEY}, VK_V_KEY, false},
};

// Serialises whole pastes: two overlapping ones would each snapshot the other's text.
std::mutex paste_lock;

// Scoped clipboard access with the program's owner window: the clipboard opened (20 tries, 20 ms
// apart) and closed on every way out. No owner window: the access fails at once.
class ClipboardSession {
  public:
    ClipboardSession(Clipboard& clipboard, const base::Sleep& sleep) : clipboard_(clipboard) {
        void* owner = clipboard_.owner_window();
        if (!owner) throw PasteError(std::errc::no_such_device, "Khong co cua so giu clipboard");
        for (int i = 0; i < CLIPBOARD_TRIES; ++i) {
            if (clipboard_.OpenClipboard(owner)) return;
            sleep(CLIPBOARD_RETRY_SECONDS);
        }
        throw PasteError(std::errc::device_or_resource_busy, "Khong mo duoc clipboard");
    }
    ~ClipboardSession() { clipboard_.CloseClipboard(); }
    ClipboardSession(const ClipboardSession&) = delete;
    ClipboardSession& operator=(const ClipboardSession&) = delete;

  private:
    Clipboard& clipboard_;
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

// A movable block of `size` bytes (at least the bytes given) that we own until the clipboard
// takes it. It is allocated zeroed, so that bytes past the ones copied are 0, not whatever the
// memory held before.
class OwnedBlock {
  public:
    OwnedBlock(Clipboard& clipboard, std::string_view bytes, std::size_t size = 0)
        : clipboard_(&clipboard) {
        block_ = clipboard.GlobalAlloc(GMEM_MOVEABLE_FLAG | GMEM_ZEROINIT_FLAG,
                                       std::max(size, bytes.size()));
        if (!block_) throw GlobalAllocError();
        if (bytes.empty()) return;  // nothing to copy; an empty block cannot even be locked
        bool copied = false;
        {
            LockedBlock locked(clipboard, block_);
            if (locked.data()) {
                std::copy(bytes.begin(), bytes.end(), locked.data());
                copied = true;
            }
        }
        if (!copied) {
            clipboard.GlobalFree(block_);
            throw GlobalAllocError();
        }
    }
    OwnedBlock() = default;
    ~OwnedBlock() { reset(); }
    OwnedBlock(OwnedBlock&& other) noexcept
        : clipboard_(other.clipboard_), block_(std::exchange(other.block_, nullptr)) {}
    OwnedBlock& operator=(OwnedBlock&& other) noexcept {
        if (this != &other) {
            reset();
            clipboard_ = other.clipboard_;
            block_ = std::exchange(other.block_, nullptr);
        }
        return *this;
    }
    void* get() const { return block_; }
    void release() { block_ = nullptr; }
    void reset() {
        if (block_) clipboard_->GlobalFree(std::exchange(block_, nullptr));
    }

  private:
    Clipboard* clipboard_ = nullptr;
    void* block_ = nullptr;
};

// Puts one format on the open clipboard; a block the clipboard refuses is freed, unreported. An
// empty format goes back empty; where the clipboard takes no empty block, as one zero byte.
void set_format(Clipboard& clipboard, unsigned format, std::string_view bytes) {
    OwnedBlock block(clipboard, bytes);
    if (clipboard.SetClipboardData(format, block.get())) {
        block.release();
        return;
    }
    if (!bytes.empty()) return;
    block.reset();
    OwnedBlock one_byte(clipboard, bytes, 1);
    if (clipboard.SetClipboardData(format, one_byte.get())) one_byte.release();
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

// The whole block behind a format's handle, or nullopt when it cannot be read. An empty block
// cannot be locked: it reads as empty.
std::optional<std::string> read_format(Clipboard& clipboard, unsigned format) {
    void* handle = clipboard.GetClipboardData(format);
    if (!handle) return std::nullopt;
    const std::size_t size = clipboard.GlobalSize(handle);
    if (size == 0) return std::string();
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

// Scan codes by virtual-key code, mapped ahead of the keys that use them.
using ScanCodes = std::map<unsigned short, unsigned short>;

KeyInput key_record(Keyboard& keyboard, unsigned short vk, bool release, bool extended,
                    const ScanCodes& mapped) {
    KeyInput input;
    input.vk = vk;
    const auto it = mapped.find(vk);
    input.scan =
        it != mapped.end()
            ? it->second
            : static_cast<unsigned short>(keyboard.MapVirtualKeyW(vk, MAPVK_VK_TO_VSC_TYPE));
    input.flags =
        (release ? KEYEVENTF_KEYUP_FLAG : 0) | (extended ? KEYEVENTF_EXTENDEDKEY_FLAG : 0);
    return input;
}

const PasteKeys& paste_keys_named(const std::string& name) {
    for (const PasteKeys& keys : PASTE_KEYS) {
        if (name == keys.name) return keys;
    }
    return PASTE_KEYS[0];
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

// What the owner window's thread and the paste share about the text now on the clipboard
// without its data. The lock is held while the text is rendered (so a paste never frees the
// block under a render) and never while the paste itself calls the clipboard: emptying it
// sends our owner window a message whose handler takes the lock.
class DelayedText {
  public:
    // What the paste has learnt since its keys went out.
    struct Reads {
        std::optional<double> delivered_at;  // the first read by another program after the keys
        bool read_before = false;            // read before the keys: later reads cannot be seen
        bool owner_gone = false;             // rendered because the owner window was going
    };

    // The receiver of the owner window's messages: this object, over this system's seams.
    void listen(PasteSystem& system) {
        std::lock_guard<std::mutex> g(lock_);
        clipboard_ = &system.clipboard;
        windows_ = &system.windows;
        clock_ = system.clock;
        sleep_ = system.sleep;
        if (listening_) return;
        listening_ = true;
        std::weak_ptr<DelayedText> self = system.delayed;
        system.clipboard.on_owner_messages([self](OwnerMessage message, unsigned format) {
            if (auto delayed = self.lock()) delayed->on_owner_message(message, format);
        });
    }

    // A new text is about to go on the clipboard without its data; the one before is dropped.
    void begin(OwnedBlock block) {
        std::lock_guard<std::mutex> g(lock_);
        block_ = std::move(block);
        pending_ = true;
        keys_sent_at_.reset();
        reads_ = Reads{};
    }
    void keys_sent(double at) {
        std::lock_guard<std::mutex> g(lock_);
        keys_sent_at_ = at;
    }
    Reads reads() const {
        std::lock_guard<std::mutex> g(lock_);
        return reads_;
    }
    // The text is no longer on the clipboard (the clipboard was emptied since): its block goes.
    void drop() {
        std::lock_guard<std::mutex> g(lock_);
        pending_ = false;
        block_.reset();
    }
    // Hands the text to the clipboard now (inside a render, or with the clipboard open).
    bool render(Clipboard& clipboard) {
        std::lock_guard<std::mutex> g(lock_);
        return render_locked(clipboard);
    }

  private:
    bool render_locked(Clipboard& clipboard) {
        if (!pending_ || !block_.get()) return false;
        if (!clipboard.SetClipboardData(CF_UNICODETEXT_ID, block_.get())) return false;
        block_.release();
        pending_ = false;
        return true;
    }

    void on_owner_message(OwnerMessage message, unsigned format) {
        Clipboard* clipboard;
        focus::Windows* windows;
        {
            std::lock_guard<std::mutex> g(lock_);
            clipboard = clipboard_;
            windows = windows_;
        }
        if (!clipboard || !windows) return;
        if (message == OwnerMessage::render_all_formats) {
            render_for_departing_owner(*clipboard);
            return;
        }
        if (format != CF_UNICODETEXT_ID) return;
        // Who asks: the window that opened the clipboard, when the reader gave one. A reader
        // that opened it without a window is not known; after the keys it is counted as the
        // target (this program never reads that way), before them as a monitor.
        void* opener = clipboard->GetOpenClipboardWindow();
        const bool ours =
            opener && (opener == clipboard->owner_window() ||
                       windows->GetWindowThreadProcessId(opener) == windows->own_process_id());
        std::lock_guard<std::mutex> g(lock_);
        if (!render_locked(*clipboard)) return;
        if (ours) return;  // our own snapshot or check: not a delivery
        if (!keys_sent_at_) {
            reads_.read_before = true;
        } else if (!reads_.delivered_at) {
            reads_.delivered_at = clock_();
        }
    }

    // The owner window is being destroyed with the text still unrendered: render it so that it
    // outlives the window. Nothing tells who reads it afterwards.
    void render_for_departing_owner(Clipboard& clipboard) {
        base::Sleep sleep;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!pending_) return;
            sleep = sleep_;
        }
        try {
            ClipboardSession session(clipboard, sleep);
            std::lock_guard<std::mutex> g(lock_);
            if (clipboard.GetClipboardOwner() == clipboard.owner_window()) render_locked(clipboard);
            reads_.owner_gone = true;
        } catch (...) {
            std::lock_guard<std::mutex> g(lock_);
            reads_.owner_gone = true;
        }
    }

    mutable std::mutex lock_;
    Clipboard* clipboard_ = nullptr;
    focus::Windows* windows_ = nullptr;
    base::Clock clock_;
    base::Sleep sleep_;
    bool listening_ = false;
    bool pending_ = false;
    OwnedBlock block_;
    std::optional<double> keys_sent_at_;
    Reads reads_;
};

std::shared_ptr<DelayedText> make_delayed_text() {
    return std::make_shared<DelayedText>();
}

PasteError::PasteError(std::errc code, const char* text)
    : std::system_error(std::make_error_code(code), text), text_(text) {}

NotDelivered::NotDelivered() : PasteError(std::errc::timed_out, NOT_READ_TEXT) {}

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

namespace {

bool send_keys_mapped(Keyboard& keyboard, const std::string& name, const ScanCodes& mapped) {
    const PasteKeys& keys = paste_keys_named(name);
    std::vector<KeyInput> inputs;
    for (unsigned short vk : keys.modifiers)
        inputs.push_back(key_record(keyboard, vk, false, false, mapped));
    inputs.push_back(key_record(keyboard, keys.key, false, keys.extended, mapped));
    inputs.push_back(key_record(keyboard, keys.key, true, keys.extended, mapped));
    for (auto vk = keys.modifiers.rbegin(); vk != keys.modifiers.rend(); ++vk)
        inputs.push_back(key_record(keyboard, *vk, true, false, mapped));
    return keyboard.SendInput(inputs) == inputs.size();
}

// The scan codes of every key of the built-in paste keys (whichever the target turns out to
// take), each mapped once.
ScanCodes paste_scan_codes(Keyboard& keyboard) {
    ScanCodes mapped;
    for (const PasteKeys& keys : PASTE_KEYS) {
        for (unsigned short vk : keys.modifiers) mapped.emplace(vk, 0);
        mapped.emplace(keys.key, 0);
    }
    for (auto& [vk, scan] : mapped)
        scan = static_cast<unsigned short>(keyboard.MapVirtualKeyW(vk, MAPVK_VK_TO_VSC_TYPE));
    return mapped;
}

}  // namespace

bool send_paste_keys(Keyboard& keyboard, const std::string& name) {
    return send_keys_mapped(keyboard, name, {});
}

bool send_ctrl_v(Keyboard& keyboard) {
    return send_paste_keys(keyboard, "ctrl+v");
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

namespace {

// One paste from the moment its text is ready.
class Paste {
  public:
    Paste(PasteSystem& system, const std::string& text, const app::PasteOptions& options)
        : system_(system),
          clipboard_(system.clipboard),
          delayed_(*system.delayed),
          bytes_(unicode_text_bytes(text)),
          options_(options) {}

    void run() {
        if (!clipboard_.owner_window()) {
            // Without its own owner window the program could neither render the text nor put
            // the user's clipboard back: nothing is touched.
            throw PasteError(std::errc::no_such_device, "Khong co cua so giu clipboard");
        }
        delayed_.listen(system_);
        if (!wait_modifiers_released(system_.keyboard, system_.clock, system_.sleep)) {
            log.warning("Phim Ctrl/Alt/Shift/Win van dang giu, van dan");
        }
        take_snapshot();
        put_text();
        // A copy made after this (by the user or a program) is newer than what we would restore.
        ours_ = clipboard_.GetClipboardSequenceNumber();
        // The keys' scan codes are mapped within the wait, not after it: under Wine mapping the
        // four of them took 15 to 19 ms, all of it between the wait and Ctrl+V.
        const double put_at = system_.clock();
        mapped_ = paste_scan_codes(system_.keyboard);
        const double left = KEYSTROKE_DELAY_SECONDS - (system_.clock() - put_at);
        if (left > 0) system_.sleep(left);

        const bool sent = send_keys();
        if (options_.on_pasted) {
            try {
                options_.on_pasted();
            } catch (...) {
            }
        }
        const double delay = std::max(0, options_.restore_delay_ms) / 1000.0;
        if (!sent) {
            sleep_until(sent_at_ + delay);
            fail("SendInput bi chan",
                 [] { throw PasteError(std::errc::permission_denied, "SendInput bi chan"); });
        }
        const DelayedText::Reads reads = wait_for_read();
        if (reads.delivered_at) {
            sleep_until(*reads.delivered_at + delay);
            finish();
            return;
        }
        if (reads.read_before || reads.owner_gone) {
            log.info(reads.read_before
                         ? "Khong xac nhan duoc viec dan (clipboard da duoc doc truoc)"
                         : "Khong xac nhan duoc viec dan (cua so giu clipboard da dong)");
            sleep_until(sent_at_ + delay);
            finish();
            return;
        }
        log.warning("%s", NOT_READ_TEXT);
        fail(NOT_READ_TEXT, [] { throw NotDelivered(); });
    }

  private:
    // The user's clipboard: the early copy while nothing was copied since, else copied now.
    void take_snapshot() {
        const auto* early = dynamic_cast<const EarlyCopy*>(options_.copied.get());
        if (early && early->snapshot && early->sequence != 0) {
            const unsigned long now = clipboard_.GetClipboardSequenceNumber();
            if (now == early->sequence) {
                snapshot_ = &*early->snapshot;
                return;
            }
            if (now != 0) log.info("Clipboard da doi tu luc chup -> chup lai");
        }
        try {
            own_snapshot_ = clipboard_snapshot(clipboard_, system_.sleep);
            snapshot_ = &*own_snapshot_;
        } catch (...) {
            log.warning("Khong chup duoc clipboard cu: %s",
                        failure_text(std::current_exception()).c_str());
        }
    }

    // The text goes on the clipboard without its data, with the history marks. Its block is
    // made first, so that without memory the user's clipboard is never emptied; when the
    // clipboard takes nothing after it was emptied, the user's clipboard goes back before the
    // error is raised.
    void put_text() {
        OwnedBlock block(clipboard_, bytes_);
        ClipboardSession session(clipboard_, system_.sleep);
        clipboard_.EmptyClipboard();
        delayed_.begin(std::move(block));
        clipboard_.SetClipboardData(CF_UNICODETEXT_ID, nullptr);
        if (!clipboard_.IsClipboardFormatAvailable(CF_UNICODETEXT_ID)) {
            delayed_.drop();
            if (snapshot_) restore_open_clipboard(clipboard_, *snapshot_);
            throw PasteError(std::errc::io_error, "SetClipboardData tu choi chu");
        }
        exclude_from_history(clipboard_);
    }

    // The target's paste keys, by the image name of the program in front.
    bool send_keys() {
        void* target = system_.windows.GetForegroundWindow();
        const std::string image = focus::image_name(system_.windows, target);
        std::string keys = "ctrl+v";
        if (const auto it = options_.keys_by_image.find(image);
            it != options_.keys_by_image.end()) {
            keys = it->second;
            log.info("Phim dan cho %s: %s", image.c_str(), keys.c_str());
        }
        sent_at_ = system_.clock();
        if (focus::foreground_is_elevated(system_.windows)) {
            log.warning("Cua so dich chay voi quyen cao hon, khong gui phim dan");
            return false;
        }
        // Reads from here on are the target's; the mark goes first, since the target may read
        // before SendInput has returned.
        delayed_.keys_sent(sent_at_);
        return send_keys_mapped(system_.keyboard, keys, mapped_);
    }

    // Until the first read by another program, a read that hides the later ones, or the bound.
    DelayedText::Reads wait_for_read() {
        const double bound = sent_at_ + std::max(0, options_.confirm_ms) / 1000.0;
        for (;;) {
            const DelayedText::Reads reads = delayed_.reads();
            if (reads.delivered_at || reads.read_before || reads.owner_gone) return reads;
            const double left = bound - system_.clock();
            if (left <= 0) return reads;
            system_.sleep(std::min(READ_POLL_SECONDS, left));
        }
    }

    void sleep_until(double at) {
        const double left = at - system_.clock();
        if (left > 0) system_.sleep(left);
    }

    // The clipboard after a paste that went out: the user's contents back, or, with no snapshot,
    // the text kept with its data so that it outlives the owner window.
    void finish() {
        if (snapshot_) {
            put_back();
        } else {
            keep_text();
        }
    }

    // A failed paste: the user's clipboard back, or the text left there when asked for.
    template <class Raise>
    [[noreturn]] void fail(const char* reason, Raise raise) {
        if (options_.keep_text_on_failure && options_.keep_text_on_failure() && keep_text()) {
            log.warning("Chu da dan de lai trong clipboard");
            throw app::PasteFailedTextKept(reason);
        }
        finish();
        raise();
        throw PasteError(std::errc::io_error, reason);  // not reached
    }

    // Whether the clipboard still holds our text: nothing changed it since it was put, or what
    // changed it put our text back (a clipboard sync tool).
    bool still_ours() {
        const unsigned long now = clipboard_.GetClipboardSequenceNumber();
        if (ours_ == 0 || now == 0 || now == ours_) return true;
        const auto current = read_format(clipboard_, CF_UNICODETEXT_ID);
        return current && text_before_nul(*current) == text_before_nul(bytes_);
    }

    void put_back() {
        try {
            ClipboardSession session(clipboard_, system_.sleep);
            if (still_ours()) {
                restore_open_clipboard(clipboard_, *snapshot_);
            } else {
                log.info("Clipboard da doi, khong tra lai");
            }
            delayed_.drop();
        } catch (...) {
            // Our text may still be on the clipboard without its data: the owner window goes on
            // rendering it for whoever asks.
            log.warning("Khong tra lai duoc clipboard cu: %s",
                        failure_text(std::current_exception()).c_str());
        }
    }

    // Leaves our text on the clipboard with its data; false when the clipboard no longer holds
    // it (something newer was copied) or could not be had.
    bool keep_text() {
        try {
            ClipboardSession session(clipboard_, system_.sleep);
            if (!still_ours()) {
                delayed_.drop();
                return false;
            }
            delayed_.render(clipboard_);  // already rendered when a reader came
            return true;
        } catch (...) {
            log.warning("Khong giu duoc chu trong clipboard: %s",
                        failure_text(std::current_exception()).c_str());
            return false;
        }
    }

    PasteSystem& system_;
    Clipboard& clipboard_;
    DelayedText& delayed_;
    const std::string bytes_;
    const app::PasteOptions& options_;
    std::optional<ClipboardSnapshot> own_snapshot_;
    const ClipboardSnapshot* snapshot_ = nullptr;  // the user's clipboard, when it was copied
    unsigned long ours_ = 0;
    ScanCodes mapped_;  // the paste keys' scan codes
    double sent_at_ = 0;
};

}  // namespace

void paste_text(PasteSystem& system, const std::string& text, const app::PasteOptions& options) {
    std::lock_guard<std::mutex> one_paste(paste_lock);
    Paste(system, text, options).run();
}

std::shared_ptr<const app::ClipboardCopy> copy_clipboard(PasteSystem& system) {
    auto copy = std::make_shared<EarlyCopy>();
    std::lock_guard<std::mutex> no_paste(paste_lock);   // never a paste's own text
    if (!system.clipboard.owner_window()) return copy;  // the paste fails on its own
    // Read first: a copy made between the two shows as a change, and is copied again.
    copy->sequence = system.clipboard.GetClipboardSequenceNumber();
    try {
        copy->snapshot = clipboard_snapshot(system.clipboard, system.sleep);
    } catch (...) {
        log.warning("Khong chup duoc clipboard cu: %s",
                    failure_text(std::current_exception()).c_str());
    }
    return copy;
}

}  // namespace kalvoora::paste
