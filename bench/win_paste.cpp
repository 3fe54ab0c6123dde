// What a paste costs beyond its fixed waits (30 ms before the keystrokes, the restore delay),
// on the system's clipboard holding 1 MB: the snapshot, setting the text, the restore, and the
// whole paste with the waits taken out, keystrokes that go nowhere and no wait for a read. Google
// Benchmark is not built for Windows, so this prints its own figures (median and fastest of the
// rounds).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kalvoora/focus.h"
#include "kalvoora/paste.h"

namespace paste = kalvoora::paste;

namespace {

constexpr int ROUNDS = 25;
constexpr std::size_t MEGABYTE = 1 << 20;

// Accepts the keystrokes without sending them, so the benchmark types into nothing.
class SilentKeyboard : public paste::Keyboard {
  public:
    unsigned MapVirtualKeyW(unsigned code, unsigned map_type) override {
        return paste::system_keyboard().MapVirtualKeyW(code, map_type);
    }
    unsigned SendInput(const std::vector<paste::KeyInput>& inputs) override {
        return static_cast<unsigned>(inputs.size());
    }
    short GetAsyncKeyState(int vk) override {
        return paste::system_keyboard().GetAsyncKeyState(vk);
    }
};

void no_sleep(double) {}

// The user's clipboard: 1 MB in a format of its own and 64 KB of text.
bool fill_clipboard() {
    const unsigned custom = RegisterClipboardFormatW(L"Vozari Bench 1MB");
    if (!OpenClipboard(nullptr)) return false;
    EmptyClipboard();
    auto put = [](unsigned format, std::size_t size, char fill) {
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
        if (!block) return;
        std::fill_n(static_cast<char*>(GlobalLock(block)), size, fill);
        GlobalUnlock(block);
        if (!SetClipboardData(format, block)) GlobalFree(block);
    };
    put(custom, MEGABYTE, '\x5A');
    put(CF_UNICODETEXT, 64 * 1024, '\0');
    CloseClipboard();
    return true;
}

void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-34s median %8.3f ms   fastest %8.3f ms   (%d rounds)\n", what, ms[ms.size() / 2],
                ms.front(), static_cast<int>(ms.size()));
}

std::vector<double> rounds(const std::function<void()>& body) {
    std::vector<double> ms;
    for (int i = 0; i < ROUNDS; ++i) {
        const auto start = std::chrono::steady_clock::now();
        body();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    return ms;
}

}  // namespace

int main() {
    if (!fill_clipboard()) {
        std::fprintf(stderr, "the clipboard could not be opened\n");
        return 1;
    }
    paste::Clipboard& clipboard = paste::system_clipboard();
    const kalvoora::base::Sleep sleep = no_sleep;
    const std::string text = "Xin chào, tiếng Việt có dấu. Đây là một câu được đọc chính tả.";

    paste::ClipboardSnapshot snapshot = paste::clipboard_snapshot(clipboard, sleep);
    std::size_t bytes = 0;
    for (const auto& [format, contents] : snapshot) bytes += contents.size();
    std::printf("snapshot of %zu formats, %zu bytes\n", snapshot.size(), bytes);

    report("clipboard_snapshot (1 MB)",
           rounds([&] { snapshot = paste::clipboard_snapshot(clipboard, sleep); }));
    report("clipboard_set_text",
           rounds([&] { paste::clipboard_set_text(clipboard, sleep, text); }));
    report("clipboard_restore (1 MB)",
           rounds([&] { paste::clipboard_restore(clipboard, sleep, snapshot); }));

    // Keys that go nowhere are never read: with no time for a read, the paste is the whole
    // sequence up to its report that the text was not taken.
    SilentKeyboard keyboard;
    paste::PasteSystem system{clipboard, keyboard, kalvoora::focus::system_windows(),
                              kalvoora::base::monotonic_seconds, no_sleep};
    kalvoora::app::PasteOptions options;
    options.confirm_ms = 0;
    report("paste_text without its waits", rounds([&] {
               try {
                   paste::paste_text(system, text, options);
               } catch (const paste::NotDelivered&) {
               }
           }));

    // The paste must have left the user's 1 MB where it was.
    const paste::ClipboardSnapshot after = paste::clipboard_snapshot(clipboard, sleep);
    const bool intact = after == snapshot;
    std::printf("clipboard given back intact: %s\n", intact ? "yes" : "NO");
    return intact ? 0 : 1;
}
