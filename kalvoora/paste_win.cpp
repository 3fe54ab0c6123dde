// The paste's Windows side: the clipboard's owner window on a thread of its own, and one-to-one
// forwards to the clipboard, global memory and SendInput, with the UTF-8 <-> UTF-16
// conversions. Every decision lives in paste.cpp.
#include "kalvoora/paste.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "kalvoora/base.h"
#include "kalvoora/logsetup.h"
#include "kalvoora/win/window.h"

namespace kalvoora::paste {

namespace {

constexpr const wchar_t* OWNER_CLASS = L"VozariClipboardOwner";
// The owner window is made before the first paste can need it; a start-up that cannot make it
// in this time goes on without one (every paste then fails at once).
constexpr auto OWNER_START_LIMIT = std::chrono::seconds(10);

class SystemClipboard : public Clipboard, win::WindowHandler {
  public:
    // The owner window is message-only (no one can see, activate or enumerate it) and lives on a
    // thread that does nothing but dispatch its messages, whenever they come, for the life of
    // the process. Other programs' OpenClipboard waits on the owner's messages under Wine, and
    // a reader of our text waits until the owner has rendered it.
    SystemClipboard()
        : WindowHandler(logsetup::Logger{"kalvoora.win"}, "Loi trong cua so giu clipboard") {
        thread_ = base::start_thread("clipboard", [this] { run(); });
        std::unique_lock<std::mutex> g(lock_);
        started_.wait_for(g, OWNER_START_LIMIT, [this] { return start_done_; });
    }

    void* owner_window() override {
        std::lock_guard<std::mutex> g(lock_);
        return owner_;
    }
    void on_owner_messages(OwnerMessages receiver) override {
        std::lock_guard<std::mutex> g(lock_);
        receiver_ = std::move(receiver);
    }
    bool OpenClipboard(void* owner) override {
        return ::OpenClipboard(static_cast<HWND>(owner)) != 0;
    }
    void CloseClipboard() override { ::CloseClipboard(); }
    void EmptyClipboard() override { ::EmptyClipboard(); }
    unsigned EnumClipboardFormats(unsigned previous) override {
        return ::EnumClipboardFormats(previous);
    }
    void* GetClipboardData(unsigned format) override { return ::GetClipboardData(format); }
    void* SetClipboardData(unsigned format, void* block) override {
        return ::SetClipboardData(format, static_cast<HANDLE>(block));
    }
    bool IsClipboardFormatAvailable(unsigned format) override {
        return ::IsClipboardFormatAvailable(format) != 0;
    }
    void* GetOpenClipboardWindow() override { return ::GetOpenClipboardWindow(); }
    void* GetClipboardOwner() override { return ::GetClipboardOwner(); }
    unsigned RegisterClipboardFormatW(const std::string& name) override {
        return ::RegisterClipboardFormatW(base::widen(name).c_str());
    }
    unsigned long GetClipboardSequenceNumber() override { return ::GetClipboardSequenceNumber(); }
    void* GlobalAlloc(unsigned flags, std::size_t bytes) override {
        return ::GlobalAlloc(flags, bytes);
    }
    void GlobalFree(void* block) override { ::GlobalFree(static_cast<HGLOBAL>(block)); }
    std::size_t GlobalSize(void* block) override {
        return ::GlobalSize(static_cast<HGLOBAL>(block));
    }
    void* GlobalLock(void* block) override { return ::GlobalLock(static_cast<HGLOBAL>(block)); }
    void GlobalUnlock(void* block) override { ::GlobalUnlock(static_cast<HGLOBAL>(block)); }

  private:
    std::optional<LRESULT> on_message(HWND, UINT message, WPARAM wparam, LPARAM) override {
        if (message != WM_RENDERFORMAT && message != WM_RENDERALLFORMATS) return std::nullopt;
        tell(message == WM_RENDERFORMAT ? OwnerMessage::render_format
                                        : OwnerMessage::render_all_formats,
             static_cast<unsigned>(wparam));
        return 0;
    }

    void tell(OwnerMessage message, unsigned format) {
        OwnerMessages receiver;
        {
            std::lock_guard<std::mutex> g(lock_);
            receiver = receiver_;
        }
        if (receiver) receiver(message, format);
    }

    void run() {
        win::WindowHandle owned;
        try {
            owned = win::create_window({OWNER_CLASS}, *this,
                                       {.style = 0, .title = {}, .parent = HWND_MESSAGE});
        } catch (const std::exception&) {  // every paste then fails at once, as it must
        }
        HWND window = owned.get();
        {
            std::lock_guard<std::mutex> g(lock_);
            owner_ = window;
            start_done_ = true;
        }
        started_.notify_all();
        if (!window) return;
        MSG msg;
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        std::lock_guard<std::mutex> g(lock_);
        owner_ = nullptr;
    }

    std::mutex lock_;
    std::condition_variable started_;
    bool start_done_ = false;
    HWND owner_ = nullptr;
    OwnerMessages receiver_;
    std::thread thread_;
};

static_assert(sizeof(INPUT) == 40, "the INPUT record of 64-bit Windows");

class SystemKeyboard : public Keyboard {
  public:
    unsigned MapVirtualKeyW(unsigned code, unsigned map_type) override {
        return ::MapVirtualKeyW(code, map_type);
    }
    unsigned SendInput(const std::vector<KeyInput>& inputs) override {
        std::vector<INPUT> records(inputs.size());
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            records[i].type = INPUT_KEYBOARD;
            records[i].ki.wVk = inputs[i].vk;
            records[i].ki.wScan = inputs[i].scan;
            records[i].ki.dwFlags = inputs[i].flags;
            records[i].ki.time = inputs[i].time;
            records[i].ki.dwExtraInfo = inputs[i].extra_info;
        }
        return ::SendInput(static_cast<UINT>(records.size()), records.data(), sizeof(INPUT));
    }
    short GetAsyncKeyState(int vk) override { return ::GetAsyncKeyState(vk); }
};

}  // namespace

Clipboard& system_clipboard() {
    static SystemClipboard* clipboard = new SystemClipboard;
    return *clipboard;
}

Keyboard& system_keyboard() {
    static SystemKeyboard* keyboard = new SystemKeyboard;
    return *keyboard;
}

namespace {

// One system for the life of the process: its delayed text outlives each paste.
PasteSystem& system_paste() {
    static PasteSystem* system =
        new PasteSystem{system_clipboard(), system_keyboard(), focus::system_windows()};
    return *system;
}

}  // namespace

void paste_text(const std::string& text, const app::PasteOptions& options) {
    paste_text(system_paste(), text, options);
}

std::shared_ptr<const app::ClipboardCopy> copy_clipboard() {
    return copy_clipboard(system_paste());
}

}  // namespace kalvoora::paste
