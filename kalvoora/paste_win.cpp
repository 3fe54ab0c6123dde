// The paste's Windows side: one-to-one forwards to the clipboard, global memory and SendInput,
// with the UTF-8 <-> UTF-16 conversions. Every decision lives in paste.cpp.
#include "kalvoora/paste.h"

#include <windows.h>

#include "kalvoora/base.h"

namespace kalvoora::paste {

namespace {

class SystemClipboard : public Clipboard {
  public:
    void* CreateWindowExW(const std::string& class_name) override {
        return ::CreateWindowExW(0, base::widen(class_name).c_str(), nullptr, 0, 0, 0, 0, 0,
                                 nullptr, nullptr, nullptr, nullptr);
    }
    void DestroyWindow(void* window) override { ::DestroyWindow(static_cast<HWND>(window)); }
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

void paste_text(const std::string& text, int restore_delay_ms,
                const std::function<void()>& on_pasted) {
    PasteSystem system{system_clipboard(), system_keyboard(), focus::system_windows()};
    paste_text(system, text, restore_delay_ms, on_pasted);
}

}  // namespace kalvoora::paste
