// The controller when the system lets it down: a background thread that cannot be started.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <system_error>

#include "kalvoora/app.h"
#include "kalvoora/base.h"
#include "kalvoora/history.h"
#include "tests/unit/app_fakes.h"
#include "tests/unit/fake_transport.h"
#include "tests/unit/test_support.h"

namespace kalvoora::app {
namespace {

using namespace kalvoora::testing;

// One second of a tone with a syllable rhythm: speech to the audio checks.
audio::Samples spoken_second() {
    audio::Samples s(audio::SAMPLE_RATE);
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / audio::SAMPLE_RATE;
        // Swings between 0 and 1 three times a second, so the 220 Hz tone fades in and out like
        // syllables. The product stays within 5000 either way, well inside the int16_t range.
        const double rhythm = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t);
        s[i] = static_cast<int16_t>(5000 * rhythm * std::sin(2 * std::numbers::pi * 220 * t));
    }
    return s;
}

// A Gemini dictation whose background threads start only while `threads_work` holds.
constexpr const char* GEMINI_KEY = "AIzaGeminiKey0001";

// The order of the members matters because they are destroyed in reverse. The App goes first, then
// the mic, transport and secret scan, and the logs and directory that the scan refers to go last.
struct Controller {
    TempDir dir;
    LogCapture logs;
    SecretScan secrets{dir.path(), &logs};  // runs after the App has gone
    std::shared_ptr<FakeTransport> http = std::make_shared<FakeTransport>();
    std::shared_ptr<FakeMic> mic = std::make_shared<FakeMic>();
    ManualLoop* loop = nullptr;
    ShownView* view = nullptr;
    // Atomic, like the counter below, because start_thread may be called from a thread other than
    // the test's.
    std::atomic<bool> threads_work{true};
    std::atomic<int> refused{0};
    std::vector<std::string> pasted;  // only the process thread pastes; read after it ended
    std::unique_ptr<App> app;

    Controller() {
        secrets.key(GEMINI_KEY);
        base::write_file(dir / "config.json", R"({"first_success_done": true, "mode": "nguyen_van"})");
        // Must come before the App is constructed, as the App takes its overlay from the installed
        // factory. It also provides loop and view, which last_shown() dereferences.
        use_test_overlay(loop, view);
        Desktop desktop;
        desktop.paste_text = [this](const std::string& text, const PasteOptions&) {
            pasted.push_back(text);
        };
        Services services;
        services.transport = http;
        services.device = mic;
        // Waits that the App takes through this service return at once, so they cost the test no
        // time.
        services.sleep = [](double) {};
        // Only gemini has a key; another provider gets an empty key source.
        services.make_key_source = [](const paths::Layout&, const std::string& id) {
            return std::make_unique<MemoryKey>(id == "gemini" ? std::optional<std::string>(GEMINI_KEY)
                                                              : std::nullopt);
        };
        // A refusal throws the same error code that std::thread reports when the system has no
        // resources for a new thread. It is counted before the throw, so a test can tell how many
        // starts were tried.
        services.start_thread = [this](std::string name, std::function<void()> body) {
            if (!threads_work) {
                ++refused;
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                        "thread " + name);
            }
            return base::start_thread(std::move(name), std::move(body));
        };
        app = std::make_unique<App>(paths::Layout{dir.path(), false}, std::nullopt, std::move(desktop),
                                    std::move(services));
        // The App already has its parts, so the static factory is cleared to keep a later App in
        // this process from getting this overlay.
        App::overlay_parts_for_tests = nullptr;
    }
    // Runs before the members are destroyed. The jobs can reach this object through the lambdas
    // that captured it, so they have to end first.
    ~Controller() { EXPECT_TRUE(app->wait_for_jobs(20)); }

    std::string last_shown() {
        // Several rounds, so that work which posts further work to the loop also gets through
        // before the events are read.
        for (int i = 0; i < 5; ++i) loop->fire();
        const auto events = view->events();
        return events.empty() ? "" : events.back();
    }
    void press_speak_press() {
        app->on_hotkey();
        // A failed ASSERT leaves only this helper, not the calling test, which then goes on to its
        // own checks.
        ASSERT_EQ(std::string(app->state.load()), RECORDING);
        mic->feed(spoken_second());
        app->on_hotkey();
    }
};

std::string gemini_text(const std::string& text) {
    // The text sits at candidates[0].content.parts[0].text, inside two one-element arrays.
    return config::Json{{"candidates", config::Json::array({{{"content", {{"parts", config::Json::array({{{"text", text}}})}}}}})}}
        .dump();
}

TEST(ThreadStart, RefusedProcessingThreadEndsInE3AndTheNextDictationWorks) {
    Controller c;
    c.threads_work = false;
    EXPECT_NO_THROW(c.press_speak_press());
    // One attempt, so a refused start is not retried.
    EXPECT_EQ(c.refused, 1);
    EXPECT_EQ(std::string(c.app->state.load()), IDLE) << "not left processing for good";
    EXPECT_EQ(c.last_shown(), "error|Mất kết nối, thử lại nhé");
    EXPECT_TRUE(c.app->wait_for_jobs(1)) << "the job that never started is not counted";
    bool logged = false;
    for (const auto& m : c.logs.messages(logsetup::Level::error)) logged = logged || m == "Khong tao duoc luong process";
    EXPECT_TRUE(logged);
    EXPECT_TRUE(c.http->requests.empty());

    // The same App is used again on purpose: a state or job count left over from the refusal would
    // spoil this second dictation.
    c.threads_work = true;
    // The reply is queued before the key presses because the request is made on the processing
    // thread, which may start at once.
    c.http->reply(200, gemini_text("xin chào"));
    c.press_speak_press();
    ASSERT_TRUE(c.app->wait_for_jobs(20));
    EXPECT_EQ(c.pasted, std::vector<std::string>{"xin chào"});
    EXPECT_EQ(std::string(c.app->state.load()), IDLE);
}

// Other jobs (repaste from the tray) report the same way and never throw into their caller.
TEST(ThreadStart, RefusedRepasteThreadShowsE3) {
    Controller c;
    c.threads_work = false;
    // No dictation came before, so the thread start is refused with the App idle, and it must
    // still be idle afterwards.
    EXPECT_NO_THROW(c.app->repaste());
    EXPECT_EQ(c.last_shown(), "error|Mất kết nối, thử lại nhé");
    EXPECT_EQ(std::string(c.app->state.load()), IDLE);
}

}  // namespace
}  // namespace kalvoora::app
