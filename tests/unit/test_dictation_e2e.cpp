// The dictation core with its real units wired together: a spoken phrase goes through the
// recorder, the audio checks, recognition (over a transport scripted as the service answers),
// the guards, the history and a paste that records the text. And a storm of events from many
// threads against the same App.
#include <gtest/gtest.h>

#include <random>

#include "kalvoora/app.h"
#include "kalvoora/base.h"
#include "kalvoora/gemini.h"
#include "kalvoora/history.h"
#include "tests/unit/app_fakes.h"
#include "tests/unit/fake_transport.h"
#include "tests/unit/test_support.h"

namespace kalvoora::app {
namespace {

using namespace kalvoora::testing;
using logsetup::Level;

audio::Samples spoken_phrase() {
    const std::string raw = base::read_file(base::to_path(VOZARI_TEST_DATA "/xin-chao-16k.s16"));
    audio::Samples s(raw.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * i]) |
                                    (static_cast<uint8_t>(raw[2 * i + 1]) << 8));
    }
    return s;
}

// The base64 payload of a Gemini request decoded far enough to read the WAV header sizes.
uint32_t wav_data_size(const std::string& request_body) {
    const config::Json body = config::Json::parse(request_body);
    const std::string b64 = body["contents"][0]["parts"][0]["inlineData"]["data"];
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < 64 && i < b64.size(); ++i) {
        acc = (acc << 6) | static_cast<uint32_t>(alphabet.find(b64[i]));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 4), "WAVE");
    return static_cast<uint8_t>(bytes[40]) | static_cast<uint8_t>(bytes[41]) << 8 |
           static_cast<uint8_t>(bytes[42]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[43])) << 24;
}

constexpr const char* E2E_KEY = "AIzaE2eKey000001";

struct Wired {
    TempDir dir;
    LogCapture logs;
    SecretScan secrets{dir.path(), &logs};  // runs after the App has gone
    std::shared_ptr<FakeTransport> http = std::make_shared<FakeTransport>();
    std::shared_ptr<FakeMic> mic = std::make_shared<FakeMic>();
    ManualLoop* loop = nullptr;
    ShownView* view = nullptr;
    std::mutex lock;
    std::vector<std::string> pasted;
    std::unique_ptr<App> app;

    explicit Wired(config::Json settings) {
        secrets.key(E2E_KEY);
        base::write_file(dir / "config.json", settings.dump());
        use_test_overlay(loop, view);
        Desktop desktop;
        desktop.paste_text = [this](const std::string& text, const PasteOptions& options) {
            if (options.on_pasted) options.on_pasted();
            std::lock_guard<std::mutex> g(lock);
            pasted.push_back(text);
        };
        desktop.make_tray = [](TrayCallbacks) { return std::make_unique<FakeTray>(); };
        desktop.make_hotkeys = [](unsigned, unsigned, HotkeyHandlers) { return std::make_unique<FakeHotkeys>(); };
        Services services;
        services.transport = http;
        services.device = mic;
        services.sleep = [](double) {};
        services.make_key_source = [](const paths::Layout&, const std::string& id) {
            return std::make_unique<MemoryKey>(id == "gemini" ? std::optional<std::string>(E2E_KEY)
                                                              : std::nullopt);
        };
        app = std::make_unique<App>(paths::Layout{dir.path(), false}, std::nullopt, std::move(desktop),
                                    std::move(services));
        App::overlay_parts_for_tests = nullptr;
    }
    ~Wired() {
        if (app) {
            EXPECT_TRUE(app->wait_for_jobs(30));
        }
    }
};

TEST(DictationEndToEnd, SpokenPhraseBecomesPastedTextAndHistory) {
    Wired w(config::Json{{"first_success_done", true}});
    const audio::Samples phrase = spoken_phrase();
    ASSERT_GT(phrase.size(), 16000u);
    w.http->on([&](const net::Request& r) {
        EXPECT_NE(r.url.find(":generateContent"), std::string::npos);
        EXPECT_EQ(wav_data_size(r.body), phrase.size() * 2) << "the whole recording, as WAV";
        const config::Json reply = {{"nguyen_van", "xin chào tôi đang thử đọc chính tả bằng giọng nói"},
                                    {"viet_gon", "Xin chào, tôi đang thử đọc chính tả bằng giọng nói."}};
        const config::Json body = {{"candidates", config::Json::array({{{"content", {{"parts", config::Json::array({{{"text", reply.dump()}}})}}}}})}};
        return net::Response{200, {}, body.dump()};
    });
    w.app->on_hotkey();
    w.mic->feed(phrase);
    w.app->on_hotkey_release(phrase.size() / 16000.0);  // held for the whole phrase
    ASSERT_TRUE(w.app->wait_for_jobs(30));
    for (int i = 0; i < 3; ++i) w.loop->fire();
    EXPECT_EQ(w.pasted, std::vector<std::string>{"Xin chào, tôi đang thử đọc chính tả bằng giọng nói."});
    EXPECT_EQ(history::last_text(w.app->history_path), w.pasted[0]);
    EXPECT_NE(base::read_file(w.app->history_path).find("Viết gọn · Gemini"), std::string::npos);
    EXPECT_EQ(w.view->events().back(), "done|Đã dán ✓");
}

// Every save of config.json, read back by the thread that made it while the others go on:
// always a whole settings object with values that were set. Under Wine the file now and then
// cannot be opened while another thread's save replaces it (the replacement there is not one
// step for a reader, as it is natively); such reads are counted apart, never taken for a file
// that was read and found torn.
struct SaveChecks {
    std::atomic<int> checked{0};
    std::atomic<int> bad{0};
    std::atomic<int> unopenable{0};
    std::mutex lock;
    std::string first_bad;
    void check(const std::filesystem::path& file) {
        std::string text;
        try {
            text = base::read_file(file);
        } catch (const std::exception& e) {
#if defined(_WIN32)
            ++unopenable;
            return;
#else
            text = std::string("unreadable: ") + e.what();
#endif
        }
        const config::Json saved = config::parse_json(text, false);
        const bool whole = saved.is_object() && saved.contains("mode") && saved.contains("language") &&
                           (saved["mode"] == "viet_gon" || saved["mode"] == "nguyen_van") &&
                           (saved["language"] == "vi" || saved["language"] == "auto");
        ++checked;
        if (whole) return;
        if (bad++ == 0) {
            std::lock_guard<std::mutex> g(lock);
            first_bad = text.substr(0, 200);
        }
    }
};

// One storm: presses, releases, Esc, tray toggles, ticks and settings changes from several
// threads in random order, against fakes that take a little time. Quit comes from one of the
// threads at event `quit_at` (the others go on, as events already on their way do), or after
// the storm when `quit_at` is negative; only then is every result known to reach the pill.
void storm(int round, int events_per_thread, int quit_at, SaveChecks& saves) {
    SCOPED_TRACE("round " + std::to_string(round) + ", quit at " + std::to_string(quit_at));
    Wired w(config::Json{{"first_success_done", true}, {"min_record_seconds", 0.05}, {"min_speech_seconds", 0.01}});
    w.http->always([](const net::Request&) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        const config::Json reply = {{"nguyen_van", "một hai"}, {"viet_gon", "Một hai."}};
        const config::Json body = {{"candidates", config::Json::array({{{"content", {{"parts", config::Json::array({{{"text", reply.dump()}}})}}}}})}};
        return net::Response{200, {}, body.dump()};
    });
    const LogCapture& logs = w.logs;
    std::atomic<bool> stop{false};
    std::atomic<bool> bad_state{false};
    // The GUI thread: ticks drain the overlay queue and watch the maximum duration.
    std::thread gui([&] {
        while (!stop) {
            w.loop->fire();
            const std::string s = std::string(w.app->state.load());  // read as the tray's getter does (a copy)
            if (s != IDLE && s != RECORDING && s != PROCESSING) bad_state = true;
        }
    });
    // The microphone keeps delivering blocks of a tone.
    std::thread audio_thread([&] {
        audio::Samples block(480);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(((i / 20) % 2) ? 4000 : -4000);
        while (!stop) {
            w.mic->feed(block);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    constexpr int THREADS = 5;
    const auto config_file = w.dir / "config.json";
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 rng(1234 + 10 * round + t);
            for (int i = 0; i < events_per_thread; ++i) {
                if (t == 0 && i == quit_at) w.app->quit();
                switch (rng() % 8) {
                    case 0: w.app->on_hotkey(); break;
                    case 1: w.app->on_hotkey_release((rng() % 100) / 100.0); break;
                    case 2: w.app->on_esc(); break;
                    case 3: w.app->toggle_from_tray(); break;
                    case 4:
                        w.app->set_mode(rng() % 2 ? "viet_gon" : "nguyen_van");
                        saves.check(config_file);
                        break;
                    case 5:
                        w.app->set_language(rng() % 2 ? "vi" : "auto");
                        saves.check(config_file);
                        break;
                    case 6: w.app->_check_max_duration(); break;
                    default: std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300)); break;
                }
            }
        });
    }
    for (auto& th : workers) th.join();
    ASSERT_TRUE(w.app->wait_for_jobs(60)) << "a job still runs after the storm";
    stop = true;
    gui.join();
    audio_thread.join();
    for (int i = 0; i < 5; ++i) w.loop->fire();  // every result posted so far reaches the view
    EXPECT_NE(std::string(w.app->state.load()), PROCESSING) << "processing always returns";
    EXPECT_EQ(w.loop->stopped.load(), quit_at >= 0) << "a quit reaches the GUI loop";
    w.app->quit();  // a recording still running is discarded
    EXPECT_EQ(std::string(w.app->state.load()), IDLE);
    EXPECT_FALSE(bad_state);
    int handed_over = 0;
    for (const auto& m : logs.messages(Level::info)) handed_over += m.rfind("Dung ghi: ", 0) == 0;
    const std::vector<std::string> events = w.view->events();
    int results = 0;
    for (const auto& e : events) results += e.rfind("done|", 0) == 0 || e.rfind("error|", 0) == 0;
    const long done = std::count(events.begin(), events.end(), std::string("done|Đã dán ✓"));
    EXPECT_GT(handed_over, 0);
    if (quit_at < 0) {
        EXPECT_EQ(results, handed_over) << "exactly one overlay result per processed recording";
        EXPECT_EQ(static_cast<long>(w.pasted.size()), done);
    } else {
        // Results posted after the quit never reach the pill; none is shown twice.
        EXPECT_LE(results, handed_over);
        EXPECT_LE(done, static_cast<long>(w.pasted.size()));
    }
    // The last save was made after the last change: the file holds what the App holds, unless a
    // save failed (on Windows a reader holding the file open can make the replacement fail).
    bool save_failed = false;
    for (const auto& m : logs.messages(Level::error)) save_failed = save_failed || m.rfind("Khong ghi duoc config.json", 0) == 0;
    const config::Json saved = config::Json::parse(base::read_file(config_file));
    if (!save_failed) {
        EXPECT_EQ(saved["mode"], w.app->cfg.text("mode"));
        EXPECT_EQ(saved["language"], w.app->cfg.text("language"));
    }
}

// The storm four times: once with quit after it, three times with quit in the middle of it.
TEST(DictationConcurrency, EventStormKeepsTheStateMachineSound) {
#if defined(_WIN32)
    constexpr int EVENTS = 250;  // per thread and round; Wine starts threads slowly
#else
    constexpr int EVENTS = 1000;  // per thread and round: 20,000 in all
#endif
    SaveChecks saves;
    std::mt19937 rng(77);
    for (int round = 0; round < 4; ++round) {
        const int quit_at = round == 0 ? -1 : static_cast<int>(rng() % EVENTS);
        storm(round, EVENTS, quit_at, saves);
    }
    EXPECT_EQ(saves.bad.load(), 0) << "first bad config.json: " << saves.first_bad;
    EXPECT_GT(saves.checked.load(), 0);
    std::printf("[ storm ] config.json read back after %d saves (%d times it could not be opened)\n",
                saves.checked.load(), saves.unopenable.load());
}

}  // namespace
}  // namespace kalvoora::app
