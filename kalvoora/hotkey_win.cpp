// The hotkey thread's queue on Windows: one-to-one forwards to the calling thread's message
// queue, RegisterHotKey and the key state; and the finer timer period while a press is held.
#include "kalvoora/hotkey.h"

#include <windows.h>

#include <timeapi.h>

static_assert(kalvoora::hotkey::MODIFIER_ALT == MOD_ALT &&
              kalvoora::hotkey::MODIFIER_CONTROL == MOD_CONTROL &&
              kalvoora::hotkey::MODIFIER_SHIFT == MOD_SHIFT &&
              kalvoora::hotkey::MODIFIER_WIN == MOD_WIN &&
              kalvoora::hotkey::MODIFIER_NOREPEAT == MOD_NOREPEAT);
static_assert(WM_HOTKEY == kalvoora::hotkey::MSG_HOTKEY && WM_QUIT == kalvoora::hotkey::MSG_QUIT &&
              WM_APP + 1 == kalvoora::hotkey::MSG_ESC_ON);

namespace kalvoora::hotkey {

namespace {
// Stateless: every call acts on the calling thread's queue.
class SystemHotkeyQueue : public HotkeyQueue {
  public:
    void PeekMessageW() override {
        MSG msg;
        ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    }
    unsigned long GetCurrentThreadId() override { return ::GetCurrentThreadId(); }
    Registration RegisterHotKey(int id, unsigned mods, unsigned vk) override {
        if (::RegisterHotKey(nullptr, id, mods, vk)) return {true, 0};
        return {false, ::GetLastError()};
    }
    void UnregisterHotKey(int id) override { ::UnregisterHotKey(nullptr, id); }
    int GetMessageW(Message& out) override {
        MSG msg;
        const BOOL r = ::GetMessageW(&msg, nullptr, 0, 0);
        if (r > 0) {
            out.message = msg.message;
            out.wparam = msg.wParam;
            return 1;
        }
        return r == 0 ? 0 : -1;
    }
    void PostThreadMessageW(unsigned long thread_id, unsigned message) override {
        ::PostThreadMessageW(thread_id, message, 0, 0);
    }
    short GetAsyncKeyState(int vk) override { return ::GetAsyncKeyState(vk); }
};
}  // namespace

HotkeyQueue& system_hotkey_queue() {
    static SystemHotkeyQueue* queue = new SystemHotkeyQueue;
    return *queue;
}

// A 1 ms timer period while a press is held; nothing asks for it at other times.
FineSleeps::FineSleeps() {
    timeBeginPeriod(1);
}

FineSleeps::~FineSleeps() {
    timeEndPeriod(1);
}

}  // namespace kalvoora::hotkey
