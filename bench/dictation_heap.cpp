// The heap over many dictations through the real controller and pipeline, with fakes around them
// (a microphone the harness feeds, a transport that answers as Gemini does, a paste that always
// lands, an overlay that draws nothing): a figure per sample period, to tell a structure that
// keeps something for every dictation from the platform's heap. Like the day of use: hold and
// tap-tap by turns, a recording thrown away by Esc every 6th, a repaste after every 10th, and a
// 503 on every 20th request (answered again at once). It prints the live allocations (counted by
// the replaced operator new) and the bytes in use every period: mallinfo2 natively, the private
// bytes (the commit charge) on Windows, where it runs under Wine as bench_dictation_heap.exe and
// can put the program's own overlay window, foreground tracker and clipboard paste in place of
// the fakes (see main). With the real paste it also counts the clipboard's blocks of global
// memory: made, freed, handed to the clipboard, and still held by it.
// The dictations come back to back, far faster than a user's: under a heavy load of the machine
// the real overlay's GUI thread may fall behind, and its queue of posts grows for a while.
// The replaced operator new and delete below pair malloc and free, which GCC sees, once inlined,
// as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <psapi.h>
#else
#include <malloc.h>
#endif

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../tests/unit/app_fakes.h"
#include "kalvoora/app.h"
#include "kalvoora/base.h"
#include "kalvoora/config.h"
#include "kalvoora/logsetup.h"
#include "kalvoora/net.h"
#ifdef _WIN32
#include "kalvoora/focus.h"
#include "kalvoora/paste.h"
#endif

namespace {
std::atomic<long long> live_blocks{0};
}  // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    live_blocks.fetch_add(1, std::memory_order_relaxed);
    return p;
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* p) noexcept {
    if (!p) return;
    live_blocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

using namespace kalvoora;

audio::Samples speech(double seconds) {
    audio::Samples s(static_cast<std::size_t>(seconds * audio::SAMPLE_RATE));
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / audio::SAMPLE_RATE;
        const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t);
        s[i] =
            static_cast<std::int16_t>(5000 * envelope * std::sin(2 * std::numbers::pi * 220 * t));
    }
    return s;
}

std::string gemini_answer(const std::string& raw, const std::string& clean) {
    const config::Json inner{{"nguyen_van", raw}, {"viet_gon", clean}};
    const config::Json body = {
        {"candidates",
         config::Json::array(
             {{{"content", {{"parts", config::Json::array({{{"text", inner.dump()}}})}}}}})}};
    return body.dump();
}

// Answers as Gemini does, with a 503 on every 20th request; the text differs each time.
class Service : public net::Transport {
  public:
    net::Response send(const net::Request&) override {
        const long n = ++requests;
        if (n % 20 == 0)
            return net::Response{503, {}, R"({"error": {"code": 503, "status": "UNAVAILABLE"}})"};
        const std::string words = "xin chào hôm nay trời đẹp quá lần " + std::to_string(n);
        return net::Response{
            200,
            {},
            gemini_answer(words, "Xin chào, hôm nay trời đẹp quá lần " + std::to_string(n) + ".")};
    }
    std::atomic<long> requests{0};
};

class Copy : public app::ClipboardCopy {};

std::size_t bytes_in_use() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(),
                              reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters))
        return 0;
    // Wine fills only the second of Windows' two figures of the commit charge.
    return counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
#else
    return mallinfo2().uordblks;
#endif
}

#ifdef _WIN32
// The target of the real paste: reads the text each time the clipboard changes, without a window,
// as a program that pastes would (the paste counts that as its delivery).
class Reader {
  public:
    Reader()
        : thread_([this] {
              DWORD seen = GetClipboardSequenceNumber();
              while (!stop_) {
                  const DWORD now = GetClipboardSequenceNumber();
                  if (now != seen && OpenClipboard(nullptr)) {
                      seen = now;
                      GetClipboardData(CF_UNICODETEXT);
                      CloseClipboard();
                  }
                  Sleep(2);
              }
          }) {}
    ~Reader() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
#endif

#ifdef _WIN32
// The system clipboard, with the blocks of global memory counted: those the paste made, freed, and
// handed to the clipboard; of the ones handed over, how many the system still holds.
class CountedClipboard : public paste::Clipboard {
  public:
    void* owner_window() override { return real.owner_window(); }
    void on_owner_messages(paste::OwnerMessages receiver) override {
        real.on_owner_messages(std::move(receiver));
    }
    bool OpenClipboard(void* owner) override { return real.OpenClipboard(owner); }
    void CloseClipboard() override { real.CloseClipboard(); }
    void EmptyClipboard() override { real.EmptyClipboard(); }
    unsigned EnumClipboardFormats(unsigned previous) override {
        return real.EnumClipboardFormats(previous);
    }
    void* GetClipboardData(unsigned format) override { return real.GetClipboardData(format); }
    void* SetClipboardData(unsigned format, void* block) override {
        void* taken = real.SetClipboardData(format, block);
        if (taken && block) {
            std::lock_guard<std::mutex> g(lock);
            handed.push_back(block);
        }
        return taken;
    }
    bool IsClipboardFormatAvailable(unsigned format) override {
        return real.IsClipboardFormatAvailable(format);
    }
    void* GetOpenClipboardWindow() override { return real.GetOpenClipboardWindow(); }
    void* GetClipboardOwner() override { return real.GetClipboardOwner(); }
    unsigned RegisterClipboardFormatW(const std::string& name) override {
        return real.RegisterClipboardFormatW(name);
    }
    unsigned long GetClipboardSequenceNumber() override {
        return real.GetClipboardSequenceNumber();
    }
    void* GlobalAlloc(unsigned flags, std::size_t bytes) override {
        ++made;
        return real.GlobalAlloc(flags, bytes);
    }
    void GlobalFree(void* block) override {
        ++freed;
        real.GlobalFree(block);
    }
    std::size_t GlobalSize(void* block) override { return real.GlobalSize(block); }
    void* GlobalLock(void* block) override { return real.GlobalLock(block); }
    void GlobalUnlock(void* block) override { real.GlobalUnlock(block); }
    // Of the blocks handed over, those whose handle is still valid.
    long held() {
        std::lock_guard<std::mutex> g(lock);
        long n = 0;
        for (void* block : handed) {
            if (::GlobalFlags(static_cast<HGLOBAL>(block)) != GMEM_INVALID_HANDLE) ++n;
        }
        return n;
    }
    paste::Clipboard& real = paste::system_clipboard();
    std::atomic<long> made{0}, freed{0};
    std::mutex lock;
    std::vector<void*> handed;
};
#endif

}  // namespace

// Arguments: dictations, period, and on Windows which of the program's own pieces replace the
// fakes: "overlay" (the pill's window and the GUI loop), "focus" (the foreground tracker),
// "paste" (the clipboard paste), joined as in "overlay+paste", or "real" for all three (run it
// in a rig: they need the display).
int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int period = argc > 2 ? std::atoi(argv[2]) : 100;
    const std::string_view pieces = argc > 3 ? argv[3] : "";
    const auto uses = [pieces](std::string_view piece) {
        return pieces == "real" || pieces.find(piece) != std::string_view::npos;
    };
    const bool real_overlay = uses("overlay");
    const auto dir = std::filesystem::temp_directory_path() /
                     ("vozari-dictation-heap-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    base::write_file(
        dir / "config.json",
        R"({"first_success_done": true, "mode": "nguyen_van", "clipboard_restore_delay_ms": 20})");
    logsetup::setup_logging(dir / "vozari.log");

    testing::ManualLoop* loop = nullptr;
    if (!real_overlay) {
        app::App::overlay_parts_for_tests = [&loop] {
            auto manual = std::make_unique<testing::ManualLoop>();
            loop = manual.get();
            overlay::Overlay::Parts parts;
            parts.loop = std::move(manual);
            parts.view = overlay::make_headless_view();
            return parts;
        };
    }
    auto mic = std::make_shared<testing::FakeMic>();
    auto service = std::make_shared<Service>();
    std::atomic<long> pasted{0};
    app::Desktop desktop;
#ifdef _WIN32
    std::unique_ptr<Reader> reader;
    std::unique_ptr<CountedClipboard> clipboard;
    std::unique_ptr<paste::PasteSystem> system;
    if (uses("focus")) desktop.fg = focus::make_foreground_tracker();
    if (uses("paste")) {
        clipboard = std::make_unique<CountedClipboard>();
        system = std::make_unique<paste::PasteSystem>(
            paste::PasteSystem{*clipboard, paste::system_keyboard(), focus::system_windows()});
        desktop.copy_clipboard = [&system] { return paste::copy_clipboard(*system); };
        desktop.paste_text = [&pasted, &system](const std::string& text,
                                                const app::PasteOptions& options) {
            paste::paste_text(*system, text, options);
            ++pasted;
        };
        reader = std::make_unique<Reader>();
    }
#endif
    if (!desktop.paste_text) {
        desktop.paste_text = [&pasted](const std::string&, const app::PasteOptions& options) {
            if (options.on_pasted) options.on_pasted();
            ++pasted;
        };
        desktop.copy_clipboard = [] { return std::make_shared<const Copy>(); };
    }
    app::Services services;
    services.transport = service;
    services.device = mic;
    services.sleep = [](double) {};
    services.make_key_source = [](const paths::Layout&, const std::string& id) {
        return std::make_unique<testing::MemoryKey>(
            id == "gemini" ? std::optional<std::string>("AIzaHeapHarnessKey00000000000000000000")
                           : std::nullopt);
    };
    auto app = std::make_unique<app::App>(paths::Layout{dir, false}, std::nullopt,
                                          std::move(desktop), std::move(services));
    app::App::overlay_parts_for_tests = nullptr;

    // With the fakes, what the other threads posted and the timers due, applied as the GUI
    // thread would; a bounded number, since a shown pill's timers arm themselves again. With the
    // real overlay its loop runs on this thread and the dictations come from another, as the
    // hotkey thread's do.
    const auto drain = [&loop] {
        for (int i = 0; loop && i < 64 && loop->fire(); ++i) {
        }
    };
    const audio::Samples words = speech(1.5);
    int status = 0;
    const auto dictations = [&] {
        std::printf("%10s %10s %14s %14s %10s %10s\n", "dictation", "pasted", "live blocks",
                    "bytes in use", "requests", "history");
        for (int i = 1; i <= rounds; ++i) {
            app->on_hotkey();
            mic->feed(words);
            if (i % 6 == 0) {
                app->on_esc();
            } else if (i % 2 == 0) {
                app->on_hotkey_release(1.0);  // held
            } else {
                app->on_hotkey_release(0.1);  // tapped: the next press stops
                app->on_hotkey();
            }
            if (!app->wait_for_jobs(20)) {
                std::fprintf(stderr, "dictation %d did not end\n", i);
                status = 1;
                return;
            }
            drain();
            if (i % 10 == 0) {
                app->repaste();
                app->wait_for_jobs(20);
                drain();
            }
            if (i % period == 0) {
                std::error_code ec;
                const auto history = std::filesystem::file_size(app->history_path, ec);
                std::printf("%10d %10ld %14lld %14zu %10ld %10lld\n", i, pasted.load(),
                            live_blocks.load(), bytes_in_use(), service->requests.load(),
                            ec ? -1LL : static_cast<long long>(history));
#ifdef _WIN32
                if (clipboard)
                    std::printf(
                        "    clipboard blocks: made %ld, freed %ld, handed over %zu, still held "
                        "%ld\n",
                        clipboard->made.load(), clipboard->freed.load(), clipboard->handed.size(),
                        clipboard->held());
#endif
                std::fflush(stdout);
            }
        }
    };
    if (real_overlay) {
        std::thread driver([&] {
            // Past the start's own pill.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            dictations();
            app->quit();
        });
        app->start();
        driver.join();
    } else {
        dictations();
    }
    app->wait_for_jobs(20);
    app.reset();
#ifdef _WIN32
    reader.reset();
#endif
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
