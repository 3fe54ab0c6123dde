// The dictation core with fakes around it: the state machine, the processing of a recording,
// and the tray and key-window actions.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "kalvoora/app.h"
#include "kalvoora/base.h"
#include "kalvoora/gemini.h"
#include "kalvoora/history.h"
#include "kalvoora/tray.h"
#include "tests/unit/app_fakes.h"
#include "tests/unit/fake_transport.h"
#include "tests/unit/fake_websocket.h"
#include "tests/unit/test_support.h"

namespace kalvoora::app {
namespace {

using namespace kalvoora::testing;
using logsetup::Level;

// Something that looks like speech to the audio checks: a tone with a syllable rhythm.
audio::Samples speech(double seconds, int amplitude = 5000) {
    // The product is cut to whole samples. At the 16000 samples a second the tests imply (4000
    // zeros are logged as 0.25 s), 0.4 s gives 6400 samples, which the checks still call too
    // short, and 1.0 s gives 16000, which pass.
    audio::Samples s(static_cast<size_t>(seconds * audio::SAMPLE_RATE));
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / audio::SAMPLE_RATE;
        // The envelope swings between 0 and 1 three times a second, so the tone falls quiet and
        // returns as syllables do. The product stays within plus or minus `amplitude`, so an
        // amplitude up to 32767 fits the 16-bit cast.
        const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t);
        s[i] = static_cast<int16_t>(amplitude * envelope * std::sin(2 * std::numbers::pi * 220 * t));
    }
    return s;
}

// Wraps the text as candidates[0].content.parts[0].text, the one place the recognizer's words
// stand in a Gemini answer. In the mode "nguyen_van" that text is the transcript itself; with
// clean-up it is a JSON document of its own.
std::string gemini_answer(const std::string& text) {
    const config::Json body = {
        {"candidates", config::Json::array({{{"content", {{"parts", config::Json::array({{{"text", text}}})}}}}})}};
    return body.dump();
}
// JSON inside JSON: the object with both versions is dumped to a string first and then travels as
// the text of an ordinary answer. The tests give the two fields different capitals and full stops,
// so the pasted text tells which one was used: "xin chào các bạn" against "Xin chào các bạn."
std::string gemini_clean_answer(const std::string& raw, const std::string& clean) {
    return gemini_answer(config::Json{{"nguyen_van", raw}, {"viet_gon", clean}}.dump());
}
// Only the body. The HTTP status is given apart in the net::Response, so a test has to state the
// code twice and keep the two equal, as in 429 with 429.
std::string gemini_error(int code, const std::string& status, const std::string& message) {
    return config::Json{{"error", {{"code", code}, {"status", status}, {"message", message}}}}.dump();
}
std::string openai_text(const std::string& text) { return config::Json{{"text", text}}.dump(); }

// A clock that moves only when the program sleeps on it or the test moves it.
struct ManualTime {
    // The App reads the clock and sleeps on its job threads while the test moves it from its own,
    // so every access to `now` goes through this lock.
    std::mutex lock;
    double now = 1000.0;
    double read() {
        std::lock_guard<std::mutex> g(lock);
        return now;
    }
    // Both the test and the App's sleeps end up here. With manual_time() a sleep of 0.3 takes the
    // clock from 1000.0 to 1000.3 at once, which is how a time-out can run out without any real
    // wait.
    void advance(double seconds) {
        std::lock_guard<std::mutex> g(lock);
        now += seconds;
    }
};

// An App with fakes for all it touches outside itself. A test may call manual_time() or
// slow_time(), then calls make(), queues the service's answers, drives the App through its public
// calls or the saved tray callbacks, and looks at what the fakes recorded. The raw pointers are
// null until make() has built the App, which owns what they point to.
struct Fixture {
    // The order of the members matters: they are destroyed from the last to the first. `app` goes
    // first, while all that its callbacks reach through `this` still exists, then the secret scan,
    // and only after it the folder and the log capture it was given.
    TempDir dir;
    LogCapture logs;
    SecretScan secrets{dir.path(), &logs};  // runs after the App has gone
    // Shared with the App: the fixture keeps its own hold, so a test can queue answers and read
    // the requests while the App uses the same object.
    std::shared_ptr<FakeTransport> http = std::make_shared<FakeTransport>();
    std::shared_ptr<FakeMic> mic = std::make_shared<FakeMic>();
    std::shared_ptr<FakeConnector> ws = std::make_shared<FakeConnector>();
    // Slot 0 is gemini and slot 1 is openai. Both are filled even when no key is saved; the source
    // then simply holds none, so a test can count its reads or see a key arrive later.
    MemoryKey* keys[2] = {nullptr, nullptr};
    ManualLoop* loop = nullptr;
    ShownView* view = nullptr;
    FakeTray* tray = nullptr;
    FakeHotkeys* hotkeys = nullptr;
    FakeShell* shell = nullptr;
    FakeAutostart* autostart = nullptr;
    std::string builtin_guide;  // the guide built into the program
    TrayCallbacks tray_callbacks;
    std::vector<std::shared_ptr<FakeKeyWindow>> windows;
    // Guards the lists that the paste and clipboard callbacks fill from the App's job threads:
    // `pasted`, `paste_requests`, `in_history_at_keys`, `kept_answers` and `copies`.
    std::mutex paste_lock;
    std::vector<std::string> pasted;
    // Atomic because the test sets it while the pasting code reads it on another thread.
    std::atomic<bool> paste_fails{false};
    // Has an effect only together with `paste_fails`: it moves the failure ahead of the keys, so
    // neither `on_pasted` nor `keep_text_on_failure` is called.
    std::atomic<bool> paste_fails_before_text{false};
    std::vector<PasteOptions> paste_requests;  // what each paste was asked, in order
    // For each paste whose keys went out: whether the history held its text just before them.
    std::vector<bool> in_history_at_keys;
    // One entry for each failure that came after the keys. A paste that failed before them adds
    // nothing, so an empty list and a list holding false mean different things.
    std::vector<bool> kept_answers;  // what each failure after the keys was told
    // Each early copy of the user's clipboard, with the requests sent before it.
    std::vector<std::pair<std::shared_ptr<const ClipboardCopy>, size_t>> copies;
    base::Clock clock;  // the App's time source when set
    // By default a sleep returns at once and moves no clock. make() still records its length in
    // `slept`, so a test can check a pause without waiting for it.
    base::Sleep sleep = [](double) {};
    std::shared_ptr<ManualTime> time;  // set by manual_time()
    std::atomic<double> overlay_now{0};  // the overlay's clock: still unless the test moves it
    // Every wait the App made, in seconds. Shared: a streaming session's threads end on their
    // own and may still wait after the test.
    struct SleepLog {
        std::mutex lock;
        std::vector<double> seconds;
    };
    std::shared_ptr<SleepLog> slept = std::make_shared<SleepLog>();
    // Declared last so that it is destroyed first. The callbacks given to it capture the fixture
    // by `this` and would otherwise reach members that are already gone.
    std::unique_ptr<App> app;

    // Before make(): the App's time stands still unless the test moves it or the App sleeps,
    // and a sleep passes at once: budgets and time-outs pass without waiting for real.
    void manual_time() {
        time = std::make_shared<ManualTime>();
        // The closure holds its own share of the clock and not a pointer to the fixture, so a
        // session thread that outlives the test still reads a live object.
        clock = [t = time] { return t->read(); };
        sleep = [t = time](double seconds) { t->advance(seconds); };
    }
    // Before make(): the App's time moves only while it sleeps, and then a tenth as fast as
    // real time. A wait of the App ends when what it waits for has come, however slowly other
    // threads run, and still ends after ten times its time-out when nothing comes.
    void slow_time() {
        time = std::make_shared<ManualTime>();
        clock = [t = time] { return t->read(); };
        sleep = [t = time](double seconds) {
            // Waits for real first and moves the clock afterwards by a tenth: a sleep of 0.5 s
            // takes 0.5 s and counts as 0.05 s. A time-out of 3 s therefore lasts about 30 s
            // before it gives up, which leaves slow threads time to deliver their answer.
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            t->advance(seconds / 10);
        };
    }

    // gemini and openai keys; settings written to config.json before the start; the result the
    // key window's check reports in the test run of the key window.
    void make(std::optional<std::string> gemini_key, std::optional<std::string> openai_key,
              config::Json settings = config::Json::object(), bool hotkeys_registered = true,
              std::optional<std::string> test_key_check = std::nullopt) {
        // The scan is told of the keys before anything is built that could write them to a file or
        // to the log. Keys that appear later are added by the tests or by the destructor.
        secrets.key(gemini_key);
        secrets.key(openai_key);
        // The one-time tip after the first success is tested on its own.
        if (!settings.contains("first_success_done")) settings["first_success_done"] = true;
        // Written before the App is built, since the settings have to be there when it starts.
        // Tests that look at the result read this same file again.
        base::write_file(dir / "config.json", settings.dump());
        // Must come before the App is built: it hands the overlay a loop that the test fires by
        // hand and a view that records what is shown. The overlay gets a clock of its own, apart
        // from the App's, so moving `time` does not make a message run out.
        use_test_overlay(loop, view, [this] { return overlay_now.load(); });
        Desktop desktop;
        // The callbacks are kept so that a test can choose menu rows just as the tray would. The
        // raw pointer is taken before the ownership passes to the App.
        desktop.make_tray = [this](TrayCallbacks cb) {
            tray_callbacks = cb;
            auto t = std::make_unique<FakeTray>();
            tray = t.get();
            return t;
        };
        // The handlers are dropped: the tests call on_hotkey(), on_hotkey_release() and on_esc()
        // on the App directly. `hotkeys_registered` false plays a hotkey that another program
        // already holds at the start.
        desktop.make_hotkeys = [this, hotkeys_registered](unsigned, unsigned, HotkeyHandlers) {
            auto h = std::make_unique<FakeHotkeys>();
            h->registered_ok = hotkeys_registered;
            hotkeys = h.get();
            return h;
        };
        desktop.paste_text = [this](const std::string& text, const PasteOptions& options) {
            {
                // Held only for the push. The same function takes this lock again further down,
                // and a std::mutex locked twice by one thread would hang; the App's own callbacks
                // also run in between, without it.
                std::lock_guard<std::mutex> g(paste_lock);
                paste_requests.push_back(options);
            }
            // Like the real paste: a failure before the keys (the clipboard held elsewhere) comes
            // before `on_pasted`; one after them keeps the text on the clipboard when the
            // answer of `keep_text_on_failure`, asked then, says so.
            if (paste_fails && paste_fails_before_text)
                throw std::runtime_error("clipboard held by another program");
            {
                // Looked up before `on_pasted`, because the App writes the history inside that
                // call. Asked any later, the answer would be true and would no longer show that
                // the words went out first.
                bool held = false;
                try {
                    held = history::last_text(app->history_path) == text;
                } catch (const std::exception&) {  // a history that cannot be read holds nothing
                }
                std::lock_guard<std::mutex> g(paste_lock);
                in_history_at_keys.push_back(held);
            }
            // Has to run before the failure below is decided. The App tries to write its history
            // here, and its answer to `keep_text_on_failure` depends on whether that worked: false
            // once the text is stored, true when the history could not be written.
            if (options.on_pasted) options.on_pasted();
            if (paste_fails) {
                // A paste that was given no such question counts as a no, and the text is not left
                // on the clipboard.
                const bool keep = options.keep_text_on_failure && options.keep_text_on_failure();
                {
                    std::lock_guard<std::mutex> g(paste_lock);
                    kept_answers.push_back(keep);
                }
                // A type of its own, so the App can tell a text that still lies on the clipboard
                // from one that does not and choose its message accordingly.
                if (keep) throw PasteFailedTextKept("Cua so dich khong doc chu da dan");
                throw std::runtime_error("the target did not read the text");
            }
            std::lock_guard<std::mutex> g(paste_lock);
            pasted.push_back(text);
        };
        // Notes how many requests had gone out at the moment of the copy; 0 proves that the copy
        // came before the recognizer was asked. The two locks are taken one after the other and
        // not nested, so their order cannot cause a deadlock.
        desktop.copy_clipboard = [this] {
            size_t sent = 0;
            {
                std::lock_guard<std::mutex> g(http->record_lock);
                sent = http->requests.size();
            }
            auto copy = std::make_shared<const ClipboardCopy>();
            std::lock_guard<std::mutex> g(paste_lock);
            copies.emplace_back(copy, sent);
            return copy;
        };
        // The window is shared with the list, so a test can still look at it after the App has let
        // it go, and a second entry shows that a second window was made.
        desktop.make_key_window = [this](KeyWindowArgs args) {
            auto w = std::make_shared<FakeKeyWindow>(std::move(args));
            windows.push_back(w);
            return w;
        };
        // The raw pointer is saved first, since after the move into `desktop` the unique_ptr here
        // is empty. The same goes for the autostart fake below.
        auto fake_shell = std::make_unique<FakeShell>();
        shell = fake_shell.get();
        desktop.shell = std::move(fake_shell);
        auto fake_autostart = std::make_unique<FakeAutostart>();
        autostart = fake_autostart.get();
        desktop.autostart = std::move(fake_autostart);
        // Reads the member at each call, so a test can set `builtin_guide` after make().
        desktop.builtin_guide = [this] { return builtin_guide; };
        Services services;
        services.transport = http;
        services.device = mic;
        services.connect = FakeConnector::function(ws);
        // Copies the fixture's sleep as it stands now, and the clock a few lines further down is
        // copied likewise. That is why manual_time() and slow_time() have no effect after make().
        // The length is logged before the wait, so a wait still under way is already in the list.
        services.sleep = [log = slept, then = sleep](double seconds) {
            {
                std::lock_guard<std::mutex> g(log->lock);
                log->seconds.push_back(seconds);
            }
            if (then) then(seconds);
        };
        services.clock = clock;
        // Called with the recognizer's id: "gemini" gets the first key and slot 0, any other id
        // the second key and slot 1.
        services.make_key_source = [this, gemini_key, openai_key](const paths::Layout&, const std::string& id) {
            auto k = std::make_unique<MemoryKey>(id == "gemini" ? gemini_key : openai_key);
            keys[id == "gemini" ? 0 : 1] = k.get();
            return k;
        };
        app = std::make_unique<App>(paths::Layout{dir.path(), false}, std::move(test_key_check),
                                    std::move(desktop), std::move(services));
        // The hook is a static member of App and would outlive this fixture. It is cleared as soon
        // as the App has been built, so an App made later does not pick up this fixture's loop and
        // view; tests with several fixtures rely on it.
        App::overlay_parts_for_tests = nullptr;
    }
    ~Fixture() {
        // This and the gate come before the wait below. A test that ended early can leave the gate
        // closed or a stream open, and the job blocked on it would then use up the whole wait.
        ws->socket->close_abnormal("test over");  // whatever still listens ends
        http->gate.open();                        // and whatever still waits for an answer
        if (app) {
            // The jobs must be over before the members go, since they call back into the fixture.
            // An EXPECT and not an ASSERT, so the keys below are still handed to the scan when it
            // fails.
            EXPECT_TRUE(app->wait_for_jobs(20));
        }
        // Keys saved during the test, and what was put into key windows that looks like one.
        for (MemoryKey* k : keys) {
            // A source with `fail_reads` set throws here. That key is skipped, because an
            // exception that left the destructor would end the whole test program.
            try {
                if (k) secrets.key(k->get_key());
            } catch (const std::exception&) {
            }
        }
        for (const auto& w : windows) {
            // Covers the key that the window's test run types in by itself, which no test names
            // beforehand. Entries of fewer than 8 characters are not treated as keys.
            if (w->entry.size() >= 8) secrets.key(w->entry);
        }
    }
    // Runs GUI ticks until the queue is empty.
    void ticks(int n = 3) {
        // Fires the loop a fixed number of times. Tests that check what one tick does ask for
        // exactly one; the default of three gives a posted state and what follows from it room to
        // reach the view.
        for (int i = 0; i < n; ++i) loop->fire();
    }
    // The App only posts its states, and the view sees them when the loop ticks, so the ticks come
    // first. Each event reads "state|text", as in "done|Đã dán ✓" or, without a text, "hidden|".
    // The list holds everything since the start of the App.
    std::vector<std::string> shown() {
        ticks();
        return view->events();
    }
    std::string last_shown() {
        const auto e = shown();
        return e.empty() ? "" : e.back();
    }
    void finish_processing() {
        // A failed ASSERT leaves only this helper, not the test that called it, so the checks
        // after the call still run.
        ASSERT_TRUE(app->wait_for_jobs(20));
        ticks();
    }
    // A whole dictation: press, speak, press.
    void dictate(const audio::Samples& samples) {
        // The audio has to be fed between the two presses, while the recording is open. When the
        // first press starts no recording, for instance without a key, the helper returns here and
        // the second press is not made.
        app->on_hotkey();
        ASSERT_EQ(std::string(app->state.load()), RECORDING);
        mic->feed(samples);
        app->on_hotkey();
        finish_processing();
    }
    // Returns a copy made under the lock, so the caller can compare it freely while jobs may still
    // be pasting.
    std::vector<std::string> pastes() {
        std::lock_guard<std::mutex> g(paste_lock);
        return pasted;
    }
    std::vector<double> sleeps() {
        std::lock_guard<std::mutex> g(slept->lock);
        return slept->seconds;
    }
    std::string state() const { return app->state.load(); }
};

// ---- the state machine ----

TEST(StateMachine, TapStartsAndTheNextPressStops) {
    Fixture f;
    // With only a Gemini key the recording is sent as a whole over `http`, and no stream is
    // involved. Most tests here start this way.
    f.make("AIzaGeminiKey0001", std::nullopt);
    f.http->reply(200, gemini_clean_answer("xin chào các bạn", "Xin chào các bạn."));
    f.app->on_hotkey();
    EXPECT_EQ(std::string(f.app->state.load()), RECORDING);
    EXPECT_TRUE(f.hotkeys->esc);
    EXPECT_TRUE(f.tray->recording);
    EXPECT_EQ(f.last_shown(), "listening|");
    // 0.2 s lies below the 0.4 s from which a release counts as the end of a hold.
    f.app->on_hotkey_release(0.2);  // a tap: the recording goes on
    EXPECT_EQ(std::string(f.app->state.load()), RECORDING);
    f.mic->feed(speech(1.5));
    f.http->gate.close();  // the answer waits until the test has looked
    f.app->on_hotkey();
    EXPECT_EQ(f.state(), PROCESSING);
    EXPECT_FALSE(f.hotkeys->esc);
    EXPECT_FALSE(f.tray->recording);
    f.app->on_hotkey_release(1.0);  // the release of the stopping press does nothing
    EXPECT_EQ(f.state(), PROCESSING);
    f.http->gate.open();
    // Only now may the job end. The answer was held back so that PROCESSING could be seen; with an
    // open gate the job might already be back at IDLE by the time the test looks.
    f.finish_processing();
    EXPECT_EQ(std::string(f.app->state.load()), IDLE);
    const auto events = f.shown();
    EXPECT_NE(std::find(events.begin(), events.end(), "processing|Đang viết…"), events.end());
    EXPECT_EQ(f.pastes(), std::vector<std::string>{"Xin chào các bạn."});
}

// Runs the same recording with three hold times around 0.4 s: 0.39 is still a tap and the
// recording goes on, while 0.40 itself and 0.42 end it. The bound belongs to the hold.
TEST(StateMachine, HoldStopsAtReleaseFromTheThreshold) {
    for (const double held : {0.39, 0.40, 0.42}) {
        Fixture f;
        f.make("AIzaGeminiKey0001", std::nullopt);
        f.http->always([](const net::Request&) {
            return net::Response{200, {}, gemini_clean_answer("một hai ba", "Một hai ba.")};
        });
        f.app->on_hotkey();
        f.mic->feed(speech(1.0));
        f.http->gate.close();
        f.app->on_hotkey_release(held);
        if (held < 0.4) {
            EXPECT_EQ(f.state(), RECORDING) << held;
            // The tap's recording is still open. It is discarded here, so that the fixture does
            // not end in the middle of a recording.
            f.app->on_esc();
            continue;
        }
        EXPECT_EQ(f.state(), PROCESSING) << held;
        char line[64];
        // The hold time is logged with two decimals, so 0.40 gives "Tha phim sau 0.40s -> dung
        // (giu de noi)".
        std::snprintf(line, sizeof line, "Tha phim sau %.2fs -> dung (giu de noi)", held);
        EXPECT_TRUE(f.logs.has(Level::info, line));
        f.http->gate.open();
        f.finish_processing();
        EXPECT_EQ(f.pastes(), std::vector<std::string>{"Một hai ba."}) << held;
    }
}

TEST(StateMachine, TrayStartThenAnyPressStops) {
    Fixture f;
    f.make("AIzaGeminiKey0001", std::nullopt);
    f.http->reply(200, gemini_clean_answer("thử", "Thử."));
    f.app->toggle_from_tray();
    EXPECT_EQ(std::string(f.app->state.load()), RECORDING);
    f.app->on_hotkey_release(5.0);  // a release without a press of its own: nothing
    EXPECT_EQ(std::string(f.app->state.load()), RECORDING);
    f.mic->feed(speech(1.0));
    f.http->gate.close();
    f.app->on_hotkey();
    EXPECT_EQ(f.state(), PROCESSING);
    f.http->gate.open();
    f.finish_processing();
    EXPECT_EQ(f.pastes(), std::vector<std::string>{"Thử."});
}

// Esc has to undo all that the start switched on: the Esc key itself, the tray's recording mark
// and the pill. It also has to throw the audio away, which shows in neither a request nor a paste
// being made.
TEST(StateMachine, EscDiscardsTheRecording) {
    Fixture f;
    f.make("AIzaGeminiKey0001", std::nullopt);
    f.app->on_esc();  // idle: nothing
    EXPECT_FALSE(f.logs.has(Level::info, "Huy ghi am (Esc)"));
    f.app->on_hotkey();
    f.mic->feed(speech(1.0));
    f.app->on_esc();
    EXPECT_EQ(std::string(f.app->state.load()), IDLE);
    EXPECT_FALSE(f.hotkeys->esc);
    EXPECT_FALSE(f.tray->recording);
    EXPECT_EQ(f.last_shown(), "hidden|");
    EXPECT_TRUE(f.logs.has(Level::info, "Huy ghi am (Esc)"));
    f.app->on_hotkey_release(2.0);  // the held key's release finds IDLE
    EXPECT_EQ(std::string(f.app->state.load()), IDLE);
    EXPECT_TRUE(f.http->requests.empty());
    EXPECT_TRUE(f.pastes().empty());
}

TEST(StateMachine, MaximumDurationStopsEvenWhileHeld) {
    Fixture f;
    f.manual_time();
    f.make("AIzaGeminiKey0001", std::nullopt, {{"max_record_seconds", 1}});
    f.http->reply(200, gemini_clean_answer("dài quá", "Dài quá."));
    f.app->on_hotkey();
    // Audio of 1.2 s, longer than the limit, while the clock has not moved at all: a limit counted
    // from the samples would stop on the next tick.
    f.mic->feed(speech(1.2));
    f.ticks(1);
    EXPECT_EQ(f.state(), RECORDING) << "the length is the time since the start, not the audio's";
    f.time->advance(0.99);
    f.ticks(1);
    EXPECT_EQ(f.state(), RECORDING);
    f.http->gate.close();
    f.time->advance(0.01);
    f.ticks(1);
    EXPECT_EQ(f.state(), PROCESSING);
    EXPECT_TRUE(f.logs.has(Level::info, "Tu dung sau 1 giay"));
    f.app->on_hotkey_release(3.0);  // the later release does nothing
    EXPECT_EQ(f.state(), PROCESSING);
    f.http->gate.open();
    f.finish_processing();
    EXPECT_EQ(f.state(), IDLE);
    EXPECT_EQ(f.pastes(), std::vector<std::string>{"Dài quá."});
}

// Only one answer is queued and one paste expected. Had a press, the tray or Esc been remembered
// during processing, the state after the job would not be IDLE or the paste would be missing.
TEST(StateMachine, PressesDuringProcessingAreIgnored) {
    Fixture f;
    f.make("AIzaGeminiKey0001", std::nullopt);
    f.http->reply(200, gemini_clean_answer("chờ", "Chờ."));
    f.http->gate.close();
    f.app->on_hotkey();
    f.mic->feed(speech(1.0));
    f.app->on_hotkey();
    ASSERT_EQ(f.state(), PROCESSING);
    // Waits until the request has really arrived at the closed gate, so that the presses below
    // fall into the recognizer's work and not into the moment before it.
    ASSERT_TRUE(f.http->gate.wait_arrivals(1)) << "the recording reached the recognizer";
    f.app->on_hotkey();
    f.app->toggle_from_tray();
    f.app->on_esc();
    f.ticks();
    EXPECT_EQ(f.state(), PROCESSING);
    f.http->gate.open();
    f.finish_processing();
    EXPECT_EQ(std::string(f.app->state.load()), IDLE) << "no recording queued by the presses during processing";
    EXPECT_EQ(f.pastes().size(), 1u);
}

// Two ways in which a press starts no recording, each with its own App. Without a key the key
// window opens, on the GUI loop and so only after a tick; with a key but no microphone, E2 is
// shown and logged as an error.
TEST(StateMachine, NoKeyOpensTheKeyWindowAndMicFailureShowsE2) {
    Fixture f;
    f.make(std::nullopt, std::nullopt);
    f.app->on_hotkey();
    EXPECT_EQ(std::string(f.app->state.load()), IDLE);
    EXPECT_TRUE(f.logs.has(Level::info, "Chua co khoa -> mo man dan khoa"));
    f.ticks();
    ASSERT_EQ(f.windows.size(), 1u);
    EXPECT_EQ(f.windows[0]->args.provider, "gemini");

    Fixture g;
    g.make("AIzaGeminiKey0001", std::nullopt);
    g.mic->fail_open = true;
    g.app->on_hotkey();
    EXPECT_EQ(std::string(g.app->state.load()), IDLE);
    EXPECT_EQ(g.last_shown(), "error|Không tìm thấy micro");
    ASSERT_EQ(g.logs.messages(Level::error).size(), 1u);
    // rfind with position 0 is a test for the beginning only. What follows the prefix is the
    // device's own error text, which the test leaves open.
    EXPECT_EQ(g.logs.messages(Level::error)[0].rfind("E2: khong mo duoc micro: ", 0), 0u);
}

// Switches off the fixture's default of `first_success_done`. The flag is checked in the running
// settings and in the file, because only the file keeps the hint from coming back after a restart.
TEST(StateMachine, FirstSuccessShowsTheHintOnceAndSavesTheFlag) {
    Fixture f;
    f.make("AIzaGeminiKey0001", std::nullopt, {{"first_success_done", false}});
    f.http->always([](const net::Request&) {
        return net::Response{200, {}, gemini_clean_answer("lần đầu", "Lần đầu.")};
    });
    f.dictate(speech(1.0));
    EXPECT_EQ(f.app->cfg.get("first_success_done"), true);
    EXPECT_NE(base::read_file(f.dir / "config.json").find("\"first_success_done\": true"),
              std::string::npos);
    const auto events = f.shown();
    ASSERT_GE(events.size(), 2u);
    // Both messages must be in the list in this order: the ordinary result, then the tip a second
    // later. The second dictation ends with the result alone and adds no further sleep.
    EXPECT_EQ(events[events.size() - 2], "done|Đã dán ✓");
    EXPECT_EQ(events.back(), "done|Tuyệt! Lần sau cứ Ctrl+Shift+Space");
    EXPECT_EQ(f.sleeps(), std::vector<double>{1.0}) << "the hint follows the result after a second";
    f.dictate(speech(1.0));
    EXPECT_EQ(f.shown().back(), "done|Đã dán ✓") << "no second hint";
    EXPECT_EQ(f.sleeps(), std::vector<double>{1.0});
}

// ---- the processing pipeline ----

struct Outcome {
    // One row of the table below. `arrange` runs after make() and before the dictation, so it can
    // queue answers or set failures but cannot change the settings. An empty `log_line` means the
    // log is not checked.
    const char* name;
    std::function<void(Fixture&)> arrange;
    audio::Samples samples;
    std::string shown;
    std::string log_line;  // a line the log must hold (any level)
    size_t pastes;
};

TEST(Pipeline, Outcomes) {
    // Exact zeros are taken for a blocked microphone (E2), not for a user who said nothing (E4).
    // The length is checked before that: 4000 zeros, 0.25 s, end as too short.
    const audio::Samples zeros(2 * audio::SAMPLE_RATE, 0);
    audio::Samples hiss(2 * audio::SAMPLE_RATE);
    // Steps through the values from -20 to 20: i = 0 gives -20, and i = 1 gives 7919 % 41 - 20 = 6
    // - 20 = -14. The samples are not zero, so the microphone counts as working, yet they are too
    // quiet to pass as speech.
    for (size_t i = 0; i < hiss.size(); ++i) hiss[i] = static_cast<int16_t>((i * 7919) % 41) - 20;
    const std::vector<Outcome> cases = {
        {"too short", [](Fixture&) {}, speech(0.4), "error|Chưa nghe thấy gì", "E4: am thanh short (0.40 giay)", 0},
        {"all zeros", [](Fixture&) {}, zeros, "error|Không tìm thấy micro",
         "E2: micro tra ve toan im lang tuyet doi (co the bi chan quyen)", 0},
        {"short beats zeros", [](Fixture&) {}, audio::Samples(4000, 0), "error|Chưa nghe thấy gì",
         "E4: am thanh short (0.25 giay)", 0},
        {"silent", [](Fixture&) {}, hiss, "error|Chưa nghe thấy gì", "E4: am thanh silent (2.00 giay)", 0},
        {"quota", [](Fixture& f) { f.http->always([](const net::Request&) {
             return net::Response{429, {}, gemini_error(429, "RESOURCE_EXHAUSTED", "Quota exceeded")}; }); },
         speech(1.0), "error|Đã dùng hết lượt miễn phí hôm nay/ phút này, thử lại sau — thử lại ở menu khay", "", 0},
        {"key rejected", [](Fixture& f) { f.http->always([](const net::Request&) {
             return net::Response{400, {}, gemini_error(400, "INVALID_ARGUMENT", "API key not valid. Please pass a valid API key.")}; }); },
         speech(1.0), "error|Khoá Gemini bị từ chối, hãy dán khoá mới", "", 0},
        {"empty text", [](Fixture& f) { f.http->reply(200, gemini_clean_answer("", "")); },
         speech(1.0), "error|Chưa nghe thấy gì", "E4: API tra ve chu rong", 0},
        {"echo of an instruction", [](Fixture& f) { f.http->reply(200, gemini_clean_answer(gemini::USER_TEXT, gemini::USER_TEXT)); },
         speech(1.0), "error|Chưa nghe thấy gì", "E4: gemini tra ve loi dan/cau goi y (khong dan)", 0},
        {"foreign then fine", [](Fixture& f) {
             // The answers are used in the order queued: the Spanish one sets off the single
             // retry, which gets the Vietnamese one. In the next case every answer is Spanish, so
             // the retry fails as well and nothing is pasted.
             f.http->reply(200, gemini_clean_answer("Hola amigo, ¿cómo estás? Muy bien, gracias por todo.", "Hola amigo, ¿cómo estás? Muy bien, gracias por todo."));
             f.http->reply(200, gemini_clean_answer("chào bạn nhé", "Chào bạn nhé.")); },
         speech(1.0), "done|Đã dán ✓", "Ket qua khong phai ngon ngu 'vi' (gemini) -> thu lai 1 lan", 1},
        {"foreign twice", [](Fixture& f) { f.http->always([](const net::Request&) {
             return net::Response{200, {}, gemini_clean_answer("Hola amigo, ¿cómo estás? Muy bien, gracias por todo.", "Hola amigo, ¿cómo estás? Muy bien, gracias por todo.")}; }); },
         speech(1.0), "error|Chưa nghe thấy gì", "E4: van ra chu la sau khi thu lai (khong dan)", 0},
        {"paste blocked", [](Fixture& f) { f.paste_fails = true; f.http->reply(200, gemini_clean_answer("còn đây", "Còn đây.")); },
         speech(1.0), "error|Không dán được, chữ đã lưu ở Lịch sử", "Dan that bai (chu da luu lich su)", 0},
        {"paste blocked before its keys", [](Fixture& f) { f.paste_fails = f.paste_fails_before_text = true; f.http->reply(200, gemini_clean_answer("còn đây", "Còn đây.")); },
         speech(1.0), "error|Không dán được, chữ đã lưu ở Lịch sử", "Dan that bai (chu da luu lich su)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new App for each row, so that no history, kept recording or shown message of one case
        // reaches the next.
        Fixture f;
        f.make("AIzaGeminiKey0001", std::nullopt);
        c.arrange(f);
        f.dictate(c.samples);
        EXPECT_EQ(f.last_shown(), c.shown);
        EXPECT_EQ(f.pastes().size(), c.pastes);
        if (!c.log_line.empty()) {
            bool found = false;
            for (const auto& r : f.logs.records()) found = found || r.message == c.log_line;
            EXPECT_TRUE(found) << c.log_line;
        }
        EXPECT_EQ(std::string(f.app->state.load()), IDLE);
        if (std::string(c.name).starts_with("paste blocked")) {
            // Holds for both blocked rows. In the second, `on_pasted` is not called at all, so the
            // App must also write the history when a paste fails before its keys.
            EXPECT_EQ(history::last_text(f.app->history_path), "Còn đây.") << "the history holds the text";
        }
    }
}

// Each recognizer error code ends in its own message, with the current recognizer in the log.
TEST(Pipeline, EachErrorCodeShowsItsMessage) {
    struct CodeCase {
        std::string code;
        std::string provider;
        std::function<void(Fixture&)> arrange;
        std::string shown;  // the user's text, as it stands in the message table
    };
    // Sent with status 429, the same as the Gemini quota case further down, and yet it must end in
    // E5 and not E6. An account without credit is not helped by trying again, so its message
    // carries no retry hint.
    const config::Json openai_credit = {
        {"error", {{"message", "You exceeded your current quota"}, {"type", "insufficient_quota"},
                   {"param", nullptr}, {"code", "insufficient_quota"}}}};
    const std::vector<CodeCase> cases = {
        {"E3", "gemini", [](Fixture& f) { f.http->always([](const net::Request&) -> net::Response {
             throw net::TransportError(net::FailureKind::connect, "WinHttpSendRequest failed (12029)"); }); },
         "Mất kết nối, thử lại nhé"},
        {"E5", "openai", [&](Fixture& f) { f.http->always([openai_credit](const net::Request&) {
             return net::Response{429, {}, openai_credit.dump()}; }); },
         "Tài khoản OpenAI hết tiền"},
        {"E6", "gemini", [](Fixture& f) { f.http->always([](const net::Request&) {
             return net::Response{429, {}, gemini_error(429, "RESOURCE_EXHAUSTED", "Quota exceeded")}; }); },
         "Đã dùng hết lượt miễn phí hôm nay/ phút này, thử lại sau"},
        {"E7", "gemini", [](Fixture& f) { f.http->always([](const net::Request&) {
             return net::Response{503, {}, gemini_error(503, "UNAVAILABLE", "The model is overloaded. Please try again later.")}; }); },
         "Google đang quá tải, thử lại sau giây lát"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        Fixture f;
        f.manual_time();  // retry budgets pass at once
        if (c.provider == "openai") {
            // Streaming is switched off so that the recording goes through `http`, where the
            // arranged answer waits.
            f.make(std::nullopt, "sk-openai-key-0001", {{"stream_enabled", false}});
        } else {
            f.make("AIzaGeminiKey0001", std::nullopt);
        }
        c.arrange(f);
        f.dictate(speech(1.0));
        // The service's failures keep the recording for a retry, and the message says so.
        const bool kept = c.code != "E5";
        EXPECT_EQ(f.last_shown(), "error|" + c.shown + (kept ? RETRY_HINT : ""));
        bool logged = false;
        for (const auto& m : f.logs.messages(Level::error)) {
            // The log line begins with the code and the recognizer in use, such as "E3 khi chep
            // (gemini): "; the rest is the service's own reason and is not compared.
            logged = logged || m.rfind(c.code + " khi chep (" + c.provider + "): ", 0) == 0;
        }
        EXPECT_TRUE(logged);
        EXPECT_TRUE(f.pastes().empty());
        // No text came out, so the history file must not even have been created.
        EXPECT_FALSE(std::filesystem::exists(f.app->history_path));
    }
}

// A refused key does more than show a message: the key window opens on the recognizer concerned.
// It is opened on the GUI loop, so the ticks have to come before the windows are counted.
TEST(Pipeline, RecognizerErrorIsLoggedWithCurrentProviderAndE1OpensTheWindow) {
    Fixture f;
    f.make("AIzaGeminiKey0001", std::nullopt);
    f.http->always([](const net::Request&) {
        return net::Response{400, {}, gemini_error(400, "INVALID_ARGUMENT", "API key not valid.")};
    });
    f.dictate(speech(1.0));
    bool found = false;
    for (const auto& m : f.logs.messages(Level::error)) found = found || m.rfind("E1 khi chep (gemini): ", 0) == 0;
    EXPECT_TRUE(found);
    f.ticks();
    ASSERT_EQ(f.windows.size(), 1u);
    EXPECT_EQ(f.windows[0]->args.provider, "gemini");
}

// With both keys saved and no choice made by the user, OpenAI would become the recognizer at the
// start. `provider_explicit` keeps Gemini current, so the switch seen here can only be the
// fallback after its quota error.
TEST(Pipeline, FallbackToTheOtherRecognizerIsLabelledAndAnnounced) {
    Fixture f;
    f.make("AIzaGeminiKey0001", "sk-openai-key-0001", {{"provider_explicit", true}, {"mode", "nguyen_van"}});
    ASSERT_EQ(f.app->provider(), "gemini");
    f.http->always([](const net::Request& r) {
        // One handler plays both services and tells them apart by the host in the address: Gemini
        // is out of quota, and everything else gets a transcript.
        if (r.url.find("generativelanguage") != std::string::npos) {
            return net::Response{429, {}, gemini_error(429, "RESOURCE_EXHAUSTED", "Quota exceeded")};
        }
        return net::Response{200, {}, openai_text("chữ của OpenAI")};
    });
    f.dictate(speech(1.0));
    EXPECT_EQ(f.pastes(), std::vector<std::string>{"chữ của OpenAI"});
    EXPECT_EQ(f.last_shown(), "done|Đã dán ✓ (đã dùng OpenAI)");
    const auto line = history::last_text(f.app->history_path);
    EXPECT_EQ(line, "chữ của OpenAI");
    const std::string file = base::read_file(f.app->history_path);
    // The history names the recognizer that really delivered the text and marks that the App
    // changed over by itself. The next test checks that the mark is missing without a fallback.
    EXPECT_NE(file.find("Nguyên văn · OpenAI (tự chuyển)"), std::string::npos) << file;
}

// The line break at the end of the answer is cut off, while the one between the two lines stays as
// "\r\n". A break left at the end could send a message in the program that receives the paste.
TEST(Pipeline, LineBreaksInsideTheTextArePastedAndTheHistoryLabelNamesTheRecognizer) {
    Fixture f;
    f.make("AIzaGeminiKey0001", std::nullopt, {{"mode", "nguyen_van"}});
    f.http->reply(200, gemini_answer("hai dòng\r\nthứ hai\r\n"));
    f.dictate(speech(1.0));
    EXPECT_EQ(f.pastes(), std::vector<std::string>{"hai dòng\r\nthứ hai"});
    const std::string file = base::read_file(f.app->history_path);
    EXPECT_NE(file.find("Nguyên văn · Gemini"), std::string::npos) << file;
    EXPECT_EQ(file.find("(tự chuyển)"), std::string::npos);
    EXPECT_TRUE(history::last_text(f.app->history_path).has_value());
}

// The history line is written right after the paste keys went out, not before them: the words
// reach the target first. The release-to-paste line is logged before it.
TEST(Pipeline, TheHistoryLineFollowsThePasteKeys) {
    Fixture f;
    f.make("AIzaGeminiKey0001", std::nullopt);
    f.http->reply(200, gemini_clean_answer("sau phím dán", "Sau phím dán."));
    f.app->on_hotkey();
    f.mic->feed(speech(1.0));
    // A hold of 1.0 s is above the 0.4 s threshold, so this release ends the recording, and the
    // time from it to the paste is what the log line measures.
    f.app->on_hotkey_release(1.0);
    f.finish_processing();
    EXPECT_EQ(f.pastes(), std::vector<std::string>{"Sau phím dán."});
    EXPECT_EQ(f.in_history_at_keys, std::vector<bool>{false});
    EXPECT_EQ(history::last_text(f.app->history_path), "Sau phím dán.");
    bool timed = false;
    for (const auto& m : f.logs.messages(Level::info)) timed = timed || m.starts_with("Tha phim -> dan: ");
    EXPECT_TRUE(timed);
}

// The user's clipboard is copied while the recognizer works, before it is asked, and that copy
// goes with the paste; a recording the checks turn away copies nothing.
TEST(Pipeline, TheUsersClipboardIsCopiedBeforeTheRecognizerIsAsked) {
    Fixture f;
    f.make("AIzaGeminiKey0001", std::nullopt);
    f.http->reply(200, gemini_clean_answer("chép trước", "Chép trước."));
    // Stopped by the length check, so this dictation neither copies the clipboard nor uses up the
    // queued answer. The single copy found below belongs to the second dictation.
    f.dictate(speech(0.3));  // too short
    f.dictate(speech(1.0));
    EXPECT_EQ(f.pastes(), std::vector<std::string>{"Chép trước."});
    std::lock_guard<std::mutex> g(f.paste_lock);
    ASSERT_EQ(f.copies.size(), 1u);
    EXPECT_EQ(f.copies[0].second, 0u) << "requests sent before the copy";
    ASSERT_EQ(f.paste_requests.size(), 1u);
    // Compares the pointers: the paste must be given the very copy that was made early, not a
    // second one taken at the time of the paste.
    EXPECT_EQ(f.paste_requests[0].copied, f.copies[0].first);
}

// A folder with the name of the history file makes every write to it fail. Losing the history line
// is logged as an error but must not cost the user the paste or change the message.
TEST(Pipeline, HistoryThatCannotBeWrittenStillPastes) {
    Fixture f;
    f.make("AIzaGeminiKey0001", std::nullopt);
    std::filesystem::create_directories(f.app->history_path);  // a folder where the file should be
    f.http->reply(200, gemini_clean_answer("vẫn dán", "Vẫn dán."));
    f.dictate(speech(1.0));
    EXPECT_TRUE(f.logs.has(Level::error, "Khong ghi duoc lich su"));
    EXPECT_EQ(f.pastes(), std::vector<std::string>{"Vẫn dán."});
    EXPECT_EQ(f.last_shown(), "done|Đã dán ✓");
}

// The history could not be written and the paste failed too: the words exist only in the text
// just made. The paste is asked to leave it on the clipboard, and the pill says where it is;
// when it never got there, the pill does not promise it anywhere.
TEST(Pipeline, NoHistoryAndNoPasteLeavesTheTextOnTheClipboard) {
    // In both cases the history cannot be written and the paste fails; they differ in when it
    // fails. After the keys the text can be left on the clipboard and the pill points to it.
    // Before them it never got there, and the pill only asks for another try.
    const struct {
        const char* name;
        bool before_text;
        std::string shown;
        std::string logged;
    } cases[] = {
        {"text kept", false, "error|Không dán được — chữ đang nằm trong clipboard",
         "Dan that bai, chu de lai trong clipboard (khong luu duoc lich su)"},
        {"clipboard never had it", true, "error|Không dán được, thử lại nhé",
         "Dan that bai (chu chua luu lich su)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.make("AIzaGeminiKey0001", std::nullopt);
        // A folder where the file should be.
        std::filesystem::create_directories(f.app->history_path);
        f.paste_fails = true;
        f.paste_fails_before_text = c.before_text;
        f.http->reply(200, gemini_clean_answer("chỉ còn đây", "Chỉ còn đây."));
        f.dictate(speech(1.0));
        EXPECT_EQ(f.last_shown(), c.shown);
        EXPECT_TRUE(f.logs.has(Level::error, c.logged));
        std::lock_guard<std::mutex> g(f.paste_lock);
        ASSERT_EQ(f.paste_requests.size(), 1u);
        // The question is put only after the keys have gone out. So the first case has one answer,
        // yes, because nothing else holds the text, and the second has no answer at all.
        EXPECT_EQ(f.kept_answers, c.before_text ? std::vector<bool>{} : std::vector<bool>{true});
    }
}

// The paste is asked with the settings as they stand: the restore delay, the bound for the
// target's read (3 s unless set), the paste keys (the built-in terminals and the user's own);
// with the history written, a failure puts the user's clipboard back. Repaste asks the same.
TEST(Pipeline, ThePasteIsAskedWithTheSettings) {
    // The key table starts with the built-in terminals and the user's entries go over it. In
    // "set", putty.exe is replaced, WezTerm.exe is stored as wezterm.exe, and x.exe is dropped
    // because its "alt+v" is not accepted. In "out of range", the numbers are brought to the
    // nearest bound: -1e12 becomes -1 and 1e12 becomes 60000.
    const struct {
        const char* name;
        config::Json settings;
        int restore_ms;
        int confirm_ms;
        std::map<std::string, std::string> keys;
    } cases[] = {
        {"defaults",
         config::Json::object(),
         300,
         3000,
         {{"putty.exe", "shift+insert"},
          {"kitty.exe", "shift+insert"},
          {"mintty.exe", "shift+insert"}}},
        {"set",
         {{"clipboard_restore_delay_ms", 500},
          {"paste_confirm_ms", 4500},
          {"paste_keys",
           {{"WezTerm.exe", "ctrl+shift+v"}, {"putty.exe", "ctrl+v"}, {"x.exe", "alt+v"}}}},
         500,
         4500,
         {{"putty.exe", "ctrl+v"},
          {"kitty.exe", "shift+insert"},
          {"mintty.exe", "shift+insert"},
          {"wezterm.exe", "ctrl+shift+v"}}},
        {"out of range",
         {{"clipboard_restore_delay_ms", -1e12}, {"paste_confirm_ms", 1e12}},
         -1,
         60000,
         {{"putty.exe", "shift+insert"},
          {"kitty.exe", "shift+insert"},
          {"mintty.exe", "shift+insert"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.make("AIzaGeminiKey0001", std::nullopt, c.settings);
        f.http->reply(200, gemini_clean_answer("thử", "Thử."));
        f.dictate(speech(1.0));
        // Adds a newer entry after the dictation's own line, so repaste has a last text to take.
        // The loop below then expects the same options for both pastes.
        history::append(f.app->history_path, "Viết gọn · Gemini", "lần trước", 200);
        f.app->repaste();
        EXPECT_TRUE(f.app->wait_for_jobs(20));
        std::lock_guard<std::mutex> g(f.paste_lock);
        ASSERT_EQ(f.paste_requests.size(), 2u);
        for (const PasteOptions& o : f.paste_requests) {
            EXPECT_EQ(o.restore_delay_ms, c.restore_ms);
            EXPECT_EQ(o.confirm_ms, c.confirm_ms);
            EXPECT_EQ(o.keys_by_image, c.keys);
            // Covers both forms of a no: a function that is missing and one that answers false.
            // With the text safe in the history, the clipboard has to go back to the user.
            EXPECT_FALSE(o.keep_text_on_failure && o.keep_text_on_failure());
        }
        EXPECT_TRUE(f.paste_requests[0].on_pasted) << "the release-to-paste line, the history";
        // A repaste has no key release to measure and takes its text from the history, so it has
        // nothing to do once the keys are out.
        EXPECT_FALSE(f.paste_requests[1].on_pasted);
    }
}

// A key that cannot be read is treated like one that was never saved: the press starts no
// recording and opens the key window, and the exception does not reach the hotkey's caller.
TEST(Pipeline, KeySourceThatThrowsCountsAsNoKey) {
    Fixture f;
    f.make("AIzaGeminiKey0001", std::nullopt);
    f.keys[0]->fail_reads = true;
    EXPECT_TRUE(f.app->saved_providers().empty());
    f.app->on_hotkey();
    EXPECT_EQ(std::string(f.app->state.load()), IDLE);
    f.ticks();
    EXPECT_EQ(f.windows.size(), 1u);
}

TEST(Pipeline, RecognizerThrowingSomethingElseEndsInE3) {
    Fixture f;
    f.make("AIzaGeminiKey0001", std::nullopt);
    // An exception that is no transport error. It must not end the job thread or leave the App in
    // PROCESSING; it is reported as E3, and the recording is kept for a retry like after any other
    // failed connection.
    f.http->always([](const net::Request&) -> net::Response { throw std::bad_alloc(); });
    f.dictate(speech(1.0));
    EXPECT_EQ(f.last_shown(), "error|Mất kết nối, thử lại nhé — thử lại ở menu khay");
    EXPECT_EQ(std::string(f.app->state.load()), IDLE);
}

// The recognizer each case dictates with; `answer` is what the service answers with `text`.
struct Recognizer {
    // Some tests choose their behaviour by this name: they look for "clean-up" in it or compare it
    // with "openai, streamed". Renaming a row changes which checks it goes through.
    const char* name;
    std::function<void(Fixture&)> make;
    std::function<void(Fixture&, const std::string& text)> answer;
};

// Declared here because the table below needs it; it is defined with the streaming tests.
void answer_commit(Fixture& f, const std::string& transcript);
// The body of a chat answer, which the OpenAI clean-up sends back: the cleaned text stands in
// choices[0].message.content.
std::string chat_answer(const std::string& content) {
    return config::Json{
        {"choices",
         config::Json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}}
        .dump();
}

// Built once and shared by the tests that loop over it. A row's `make` has to run before its
// `answer`, and `answer` prepares one dictation.
const std::vector<Recognizer>& recognizers() {
    static const std::vector<Recognizer> all = {
        {"gemini",
         [](Fixture& f) {
             f.make("AIzaGeminiKey0001", std::nullopt, {{"mode", "nguyen_van"}});
         },
         [](Fixture& f, const std::string& text) { f.http->reply(200, gemini_answer(text)); }},
        {"gemini, clean-up",
         [](Fixture& f) {
             f.make("AIzaGeminiKey0001", std::nullopt, {{"mode", "viet_gon"}});
         },
         [](Fixture& f, const std::string& text) {
             // Both versions are the same text, so the tests can expect one result whichever
             // recognizer they use.
             f.http->reply(200, gemini_clean_answer(text, text));
         }},
        {"openai",
         [](Fixture& f) {
             f.make(std::nullopt, "sk-openai-key-0001",
                    {{"mode", "nguyen_van"}, {"stream_enabled", false}});
         },
         [](Fixture& f, const std::string& text) { f.http->reply(200, openai_text(text)); }},
        {"openai, clean-up",
         [](Fixture& f) {
             // The App normally leaves out the clean-up of a short text. A limit of 0 words makes
             // sure that the second request is sent even for the few words used here.
             f.make(
                 std::nullopt, "sk-openai-key-0001",
                 {{"mode", "viet_gon"}, {"stream_enabled", false}, {"cleanup_skip_max_words", 0}});
         },
         [](Fixture& f, const std::string& text) {
             // Two answers for two requests, in the order they are made: first the transcription
             // of the recording, then the chat answer that cleans it.
             f.http->reply(200, openai_text(text));
             f.http->reply(200, chat_answer(text));
         }},
        {"openai, streamed",
         [](Fixture& f) {
             // The transcript arrives on the session's own threads. On real time with a fixed
             // time-out, a busy machine could miss it and send the whole recording instead.
             f.slow_time();
             f.make(std::nullopt, "sk-openai-key-0001", {{"mode", "nguyen_van"}});
         },
         [](Fixture& f, const std::string& text) { answer_commit(f, text); }},
    };
    return all;
}

// The answer consists of nothing but stock phrases that models invent for audio without words. It
// is refused although 4 s of speech were recorded, so the amount of speech does not save such a
// text. The history must stay empty as well.
TEST(Pipeline, StockSentencesAreNotPastedFromAnyRecognizer) {
    for (const auto& r : recognizers()) {
        SCOPED_TRACE(r.name);
        Fixture f;
        r.make(f);
        r.answer(f, "Cảm ơn các bạn đã theo dõi. Hẹn gặp lại các bạn trong những video tiếp theo!");
        f.dictate(speech(4.0));
        EXPECT_EQ(f.last_shown(), "error|Chưa nghe thấy gì");
        EXPECT_TRUE(f.logs.has(Level::warning, "E4: cau bia quen thuoc cua mo hinh (khong dan)"));
        EXPECT_TRUE(f.pastes().empty());
        EXPECT_FALSE(history::last_text(f.app->history_path).has_value());
    }
}

TEST(Pipeline, AStockSentenceBesideRealWordsIsRejectedOnlyWithLittleSpeech) {
    const std::string text = "Vâng. Cảm ơn các bạn đã theo dõi";
    const audio::Samples little = speech(1.0), plenty = speech(4.0);
    // Checks the test's own material first: the two recordings have to lie on either side of 1.5 s
    // of voiced audio, or the loop below would not show the difference it is meant to show.
    ASSERT_LT(audio::audio_stats(little).voiced, 1.5);
    ASSERT_GE(audio::audio_stats(plenty).voiced, 1.5);
    for (const bool much : {false, true}) {
        Fixture f;
        f.make("AIzaGeminiKey0001", std::nullopt, {{"mode", "nguyen_van"}});
        f.http->reply(200, gemini_answer(text));
        f.dictate(much ? plenty : little);
        EXPECT_EQ(f.pastes(), much ? std::vector<std::string>{text} : std::vector<std::string>{})
            << much;
        EXPECT_EQ(f.logs.has(Level::warning, "E4: cau bia quen thuoc cua mo hinh (khong dan)"),
                  !much);
    }
}

TEST(Pipeline, DecomposedAnswersArePastedAndStoredComposed) {
    // "Hôm nay trời đẹp, cả nhà đi chơi nhé" as a decomposing service sends it.
    const std::string nfd =
        "Ho\u0302m nay tro\u031b\u0300i đe\u0323p, ca\u0309 nha\u0300 đi cho\u031bi nhe\u0301";
    // Looks the same as the text above but has other bytes: there each accent is a separate
    // character after its letter. Strings are compared byte by byte, so equality with this one
    // proves that the App composed the answer before pasting and storing it.
    const std::string nfc = "Hôm nay trời đẹp, cả nhà đi chơi nhé";
    for (const auto& r : recognizers()) {
        SCOPED_TRACE(r.name);
        Fixture f;
        r.make(f);
        r.answer(f, nfd);
        f.dictate(speech(1.0));
        EXPECT_EQ(f.pastes(), std::vector<std::string>{nfc});
        EXPECT_EQ(history::last_text(f.app->history_path), nfc);
    }
}

// What the request of each recognizer carries as its instruction (the last request made).
std::string instruction_sent(Fixture& f) {
    // A handshake means that the text was streamed. The first message sent then holds the
    // session's settings, and the instruction is its transcription prompt.
    if (!f.ws->handshakes().empty()) {
        const auto sent = f.ws->socket->sent();
        if (sent.empty()) return "";
        return config::Json::parse(sent[0])["session"]["audio"]["input"]["transcription"].value(
            "prompt", "");
    }
    if (f.http->requests.empty()) return "";
    const net::Request& r = f.http->requests.back();
    // The upload of a recording to OpenAI is a form with a "prompt" field. Any other request is
    // read as one to Gemini, so this helper must not be used when the last request was the OpenAI
    // clean-up.
    if (r.url.find("/audio/transcriptions") != std::string::npos)
        return parse_form(r)["prompt"].value;
    return config::Json::parse(r.body)["systemInstruction"]["parts"][0]["text"];
}

TEST(Pipeline, TheUsersOwnWordsReachEveryRecognizerAndAreReadAtEachDictation) {
    const std::string line = "Các từ riêng, hãy viết đúng như sau: Nguyễn Thị Hằng, Vozarí.";
    for (const auto& r : recognizers()) {
        if (std::string(r.name).find("clean-up") != std::string::npos)
            continue;  // tested on their own
        SCOPED_TRACE(r.name);
        Fixture f;
        r.make(f);
        // Holds what an editor may leave in the file: a byte order mark, a line starting with #,
        // Windows line ends and an empty line. None of it may reach the service; only the two
        // names do, joined by a comma and closed with a full stop.
        base::write_file(f.dir / "tu-rieng.txt",
                         "\xEF\xBB\xBF# ghi chú\r\nNguyễn Thị Hằng\r\n\r\nVozarí\r\n");
        r.answer(f, "Chị Hằng ơi.");
        f.dictate(speech(1.0));
        EXPECT_EQ(f.pastes(), std::vector<std::string>{"Chị Hằng ơi."});
        const std::string sent = instruction_sent(f);
        // Guards the next line: with a shorter text the unsigned subtraction would wrap round to a
        // huge position and substr would throw.
        ASSERT_GE(sent.size(), line.size()) << sent;
        EXPECT_EQ(sent.substr(sent.size() - line.size()), line);
        if (std::string(r.name) == "openai, streamed") continue;  // one session per fixture
        // Changed between two dictations: the next one carries the new words; gone: none.
        base::write_file(f.dir / "tu-rieng.txt", "Zalo\n");
        r.answer(f, "Gửi qua Zalo nhé.");
        f.dictate(speech(1.0));
        EXPECT_NE(instruction_sent(f).find("Các từ riêng, hãy viết đúng như sau: Zalo."),
                  std::string::npos);
        std::filesystem::remove(f.dir / "tu-rieng.txt");
        r.answer(f, "Không còn từ riêng.");
        f.dictate(speech(1.0));
        EXPECT_EQ(instruction_sent(f).find("Các từ riêng"), std::string::npos);
        EXPECT_EQ(f.pastes().size(), 3u);
    }
}

// Three answers for the words "Nguyễn Thị Thu Hằng" and "Vozarí". The whole instruction and the
// bare list of both words are what a model repeats when it heard nothing, so they are refused. One
// of the words alone may well have been spoken, as when someone dictates just a name, and is
// pasted.
TEST(Pipeline, AnEchoOfTheOwnWordsIsRejectedButOneOfThemAlonePasses) {
    for (const auto& r : recognizers()) {
        SCOPED_TRACE(r.name);
        for (const std::string answer :
             {"Các từ riêng, hãy viết đúng như sau: Nguyễn Thị Thu Hằng, Vozarí.",
              "Nguyễn Thị Thu Hằng, Vozarí", "Nguyễn Thị Thu Hằng."}) {
            Fixture f;
            r.make(f);
            base::write_file(f.dir / "tu-rieng.txt", "Nguyễn Thị Thu Hằng\nVozarí\n");
            r.answer(f, answer);
            f.dictate(speech(1.0));
            const bool alone = answer == "Nguyễn Thị Thu Hằng.";
            EXPECT_EQ(f.pastes().size(), alone ? 1u : 0u) << answer;
            if (!alone) {
                EXPECT_EQ(f.last_shown(), "error|Chưa nghe thấy gì") << answer;
            }
        }
    }
}

// ---- a failed recording sent again ----

// The tray's retry row as the menu is built now: nullptr when the menu has none.
const tray::MenuItem* retry_row(Fixture& f) {
    // Static because the returned pointer leads into it. Each call builds the menu anew, so a
    // pointer from an earlier call must not be used after the next one.
    static tray::Menu menu;
    menu = tray::build_menu(f.tray_callbacks);
    for (const auto& row : menu) {
        if (row.label == "Thử lại bản ghi vừa rồi") return &row;
    }
    return nullptr;
}
// False both when the row is missing and when it is there but greyed out. The row stays in the
// menu without a kept recording; only its state changes.
bool retry_enabled(Fixture& f) {
    const tray::MenuItem* row = retry_row(f);
    return row != nullptr && row->enabled;
}
// Chooses the row, as the tray thread does, and waits for what it started.
void choose_retry(Fixture& f) {
    const tray::MenuItem* row = retry_row(f);
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(row->action);
    // Runs the row's action on the test's own thread and then waits for the job it started, so the
    // caller can look at the result at once.
    row->action();
    f.finish_processing();
}
// Every file under the data folder, to show that no recording was written there.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

// The OpenAI recognizer (no streaming) behind a service that answers 503 while `down` is set.
struct FailingService {
    // Shared with the handler given to the transport, which runs on the App's job threads. A test
    // sets it to false to let the service recover between the failure and the retry.
    std::shared_ptr<std::atomic<bool>> down = std::make_shared<std::atomic<bool>>(true);
    void make(Fixture& f, config::Json settings = config::Json::object()) {
        // Has to come before make(). Against a service that keeps answering 503, the App's
        // repeated attempts then use up their time at once.
        f.manual_time();
        // Set after the caller's settings were taken over, so these two win. Without streaming and
        // clean-up, a dictation that succeeds at the first attempt makes exactly one request,
        // which the tests count on.
        settings["stream_enabled"] = false;
        settings["mode"] = "nguyen_van";
        f.make(std::nullopt, "sk-openai-key-0001", settings);
        f.http->always([down = down](const net::Request&) {
            if (*down)
                return net::Response{503, {}, R"({"error":{"message":"Service Unavailable"}})"};
            return net::Response{200, {}, openai_text("gửi lại được rồi")};
        });
    }
    // Made, and one dictation failed: its recording is kept.
    void one_failed(Fixture& f) {
        make(f);
        f.dictate(speech(1.0));
        ASSERT_TRUE(retry_enabled(f));
    }
};

// Goes once through the whole life of a kept recording: a failure keeps it and enables the row,
// the retry sends it again, and success drops it. No new audio is fed before the retry, so its
// text can only come from the kept recording.
TEST(Retry, AFailedRecordingIsKeptAndTheRetryPastesItsText) {
    Fixture f;
    FailingService service;
    service.make(f);
    EXPECT_FALSE(retry_enabled(f)) << "nothing kept yet";
    f.dictate(speech(1.2));
    EXPECT_EQ(f.last_shown(), "error|Mất kết nối, thử lại nhé — thử lại ở menu khay");
    EXPECT_TRUE(retry_enabled(f));
    EXPECT_TRUE(f.pastes().empty());
    // The failed dictation may have made several attempts, so the count is taken now and the retry
    // is measured as one more than it.
    const size_t failed_requests = f.http->requests.size();
    ASSERT_GT(failed_requests, 0u);
    const std::string sent_before = parse_form(f.http->requests.back())["file"].value;

    *service.down = false;
    choose_retry(f);
    EXPECT_EQ(f.pastes(), std::vector<std::string>{"gửi lại được rồi"});
    const auto events = f.shown();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "processing|Đang viết…");
    EXPECT_EQ(events.back(), "done|Đã dán ✓");
    EXPECT_EQ(f.state(), std::string(IDLE));
    EXPECT_EQ(history::last_text(f.app->history_path), "gửi lại được rồi");
    ASSERT_EQ(f.http->requests.size(), failed_requests + 1);
    EXPECT_EQ(parse_form(f.http->requests.back())["file"].value, sent_before)
        << "the same recording is sent";
    EXPECT_FALSE(retry_enabled(f)) << "dropped after its success";
    // One rebuild when the recording was kept and one when it was dropped. Without them the open
    // menu would show the row in its old state.
    EXPECT_GE(f.tray->refreshes.load(), 2) << "the menu is rebuilt when the row changes";
    // Chosen again with nothing kept: nothing happens.
    retry_row(f)->action();
    ASSERT_TRUE(f.app->wait_for_jobs(5));
    EXPECT_EQ(f.http->requests.size(), failed_requests + 1);
    // The recording contains the user's voice and is kept in memory only. No sound file may turn
    // up in the data folder, neither while it was kept nor after.
    for (const auto& name : files_in(f.dir.path()))
        EXPECT_EQ(name.find(".wav"), std::string::npos) << name;
}

TEST(Retry, AKeptRecordingGoesAfterTenMinutes) {
    Fixture f;
    FailingService service;
    service.one_failed(f);
    // One second before the end the recording is still there; one second later, at exactly
    // KEEP_SECONDS, it is gone. The bound itself no longer belongs to the time it is kept.
    f.time->advance(KEEP_SECONDS - 1);
    f.ticks();
    EXPECT_TRUE(retry_enabled(f)) << "still within its time";
    const int refreshes = f.tray->refreshes;
    f.time->advance(1);
    f.ticks();  // the tick drops it and rebuilds the menu, whether or not the menu is opened
    EXPECT_GT(f.tray->refreshes.load(), refreshes);
    EXPECT_FALSE(retry_enabled(f));
    const size_t requests = f.http->requests.size();
    *service.down = false;
    // Calls the action of the greyed-out row directly, as a menu opened before the end could still
    // do. With nothing kept, it must send no request.
    retry_row(f)->action();
    ASSERT_TRUE(f.app->wait_for_jobs(5));
    EXPECT_EQ(f.http->requests.size(), requests) << "nothing left to send";
    EXPECT_TRUE(f.pastes().empty());
}

// The GUI loop sleeps while nothing needs it: idle it arms no tick; while recording it ticks for
// the length limit even when a message over the pill has hidden it; with a recording kept and
// nothing shown it arms one timer, for the end of the kept one's time, and none after it.
TEST(Retry, TheGuiLoopTicksOnlyWhileSomethingNeedsIt) {
    Fixture f;
    FailingService service;
    service.make(f, {{"max_record_seconds", 5}});
    f.ticks();
    EXPECT_EQ(f.loop->armed(), 0u) << "idle: no tick armed";
    f.app->on_hotkey();
    f.mic->feed(speech(1.0));
    // Exactly one tick, because the number of timers armed afterwards is what this test is about.
    f.ticks(1);  // the post's wake: listening shown
    EXPECT_EQ(f.view->events().back(), "listening|");
    EXPECT_EQ(f.loop->armed(), 1u);
    f.app->overlay->post(overlay::STATE_HIDDEN);
    f.ticks(5);
    EXPECT_EQ(f.view->events().back(), "hidden|");
    EXPECT_EQ(f.loop->armed(), 1u) << "recording: the length limit is checked on every tick";
    // Reaches the limit of 5 s set above. The tick that notices it runs although the pill is
    // hidden, which shows that the recording and not the message keeps the loop awake.
    f.time->advance(5);
    f.ticks(1);
    EXPECT_TRUE(f.logs.has(Level::info, "Tu dung sau 5 giay"));
    f.finish_processing();
    ASSERT_TRUE(retry_enabled(f));
    // The overlay's clock is separate from the App's, so the advance by 5 s did not touch the
    // message. Once this clock is past the error's time, the pill hides and only the timer for the
    // kept recording is left.
    f.overlay_now = 100;  // the error's time is over
    f.ticks(5);
    EXPECT_EQ(f.view->events().back(), "hidden|");
    EXPECT_EQ(f.loop->armed(), 1u) << "the kept recording's end";
    f.time->advance(KEEP_SECONDS);
    f.ticks(5);
    EXPECT_FALSE(retry_enabled(f));
    EXPECT_EQ(f.loop->armed(), 0u) << "nothing left to wait for";
}

TEST(Retry, OnlyTheServicesFailuresKeepTheRecording) {
    // The message and the menu row are checked together: where a recording is kept, the text ends
    // with the hint about the tray menu, and where none is, the hint must be missing, as it would
    // point to a greyed-out row.
    struct Case {
        const char* name;
        std::function<void(Fixture&)> arrange;
        audio::Samples samples;
        std::string shown;
        bool kept;
    };
    const auto gemini_fails = [](int status, const char* kind, const char* message) {
        // Both lambdas take their values by copy, since they run long after this function has
        // returned.
        return [=](Fixture& f) {
            f.http->always([=](const net::Request&) {
                return net::Response{status, {}, gemini_error(status, kind, message)};
            });
        };
    };
    const std::vector<Case> cases = {
        {"E3 connection",
         [](Fixture& f) {
             f.http->always([](const net::Request&) -> net::Response {
                 throw net::TransportError(net::FailureKind::connect,
                                           "WinHttpSendRequest failed (12029)");
             });
         },
         speech(1.0), "error|Mất kết nối, thử lại nhé — thử lại ở menu khay", true},
        {"E6 quota", gemini_fails(429, "RESOURCE_EXHAUSTED", "Quota exceeded"), speech(1.0),
         "error|Đã dùng hết lượt miễn phí hôm nay/ phút này, thử lại sau — thử lại ở menu khay",
         true},
        {"E7 overloaded", gemini_fails(503, "UNAVAILABLE", "The model is overloaded."), speech(1.0),
         "error|Google đang quá tải, thử lại sau giây lát — thử lại ở menu khay", true},
        {"E1 key refused", gemini_fails(400, "INVALID_ARGUMENT", "API key not valid."), speech(1.0),
         "error|Khoá Gemini bị từ chối, hãy dán khoá mới", false},
        {"E2 all zeros", [](Fixture&) {}, audio::Samples(2 * audio::SAMPLE_RATE, 0),
         "error|Không tìm thấy micro", false},
        {"E4 too short", [](Fixture&) {}, speech(0.4), "error|Chưa nghe thấy gì", false},
        {"E4 empty text", [](Fixture& f) { f.http->reply(200, gemini_clean_answer("", "")); },
         speech(1.0), "error|Chưa nghe thấy gì", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.manual_time();  // retry budgets pass at once
        f.make("AIzaGeminiKey0001", std::nullopt);
        c.arrange(f);
        f.dictate(c.samples);
        EXPECT_EQ(f.last_shown(), c.shown);
        EXPECT_EQ(retry_enabled(f), c.kept);
    }
}

TEST(Retry, ANewRecordingsFailureKeepsTheHintAndItsSuccessDropsTheKeptOne) {
    Fixture f;
    FailingService service;
    service.one_failed(f);
    f.dictate(speech(0.3));  // too short: keeps nothing of its own, the older one stays
    // The hint follows from what is kept, not from the failure being shown. The same "too short"
    // message comes without a hint when no older recording waits.
    EXPECT_EQ(f.last_shown(), "error|Chưa nghe thấy gì — thử lại ở menu khay");
    EXPECT_TRUE(retry_enabled(f));
    *service.down = false;
    f.dictate(speech(1.0));
    EXPECT_EQ(f.last_shown(), "done|Đã dán ✓");
    EXPECT_FALSE(retry_enabled(f)) << "a new recording's success drops the kept one";
}

TEST(Retry, IgnoredWhileRecordingOrProcessingAndDroppedAtQuit) {
    Fixture f;
    FailingService service;
    service.one_failed(f);
    *service.down = false;
    // Counted after the failed attempts. The comparison at the end shows that neither of the
    // ignored retries sent the kept recording.
    const size_t requests = f.http->requests.size();

    f.app->on_hotkey();  // recording
    f.app->retry_kept();
    EXPECT_EQ(f.state(), std::string(RECORDING));
    f.mic->feed(speech(1.0));
    f.http->gate.close();  // the new recording's request waits: processing
    f.app->on_hotkey();
    EXPECT_EQ(f.state(), std::string(PROCESSING));
    f.app->retry_kept();
    EXPECT_EQ(f.state(), std::string(PROCESSING));
    EXPECT_TRUE(retry_enabled(f)) << "the retry was ignored, the recording is still kept";
    // Quitting while a job is still at the gate. The kept recording goes at once, without waiting
    // for that job, and the job itself may still finish once the gate opens.
    f.app->quit();
    EXPECT_FALSE(retry_enabled(f)) << "dropped at quit";
    f.http->gate.open();
    ASSERT_TRUE(f.app->wait_for_jobs(20));
    EXPECT_EQ(f.http->requests.size(), requests + 1) << "only the new recording was sent";
}

// Separates what a retry takes from the recording and what it takes from the present. The mode
// stays that of the recording, seen in the history label "Nguyên văn"; the own words are read
// again, so the word added after the failure is in the second request.
TEST(Retry, TheRetryReadsTheOwnWordsAgainAndKeepsTheRecordingsMode) {
    Fixture f;
    f.manual_time();
    f.make("AIzaGeminiKey0001", std::nullopt, {{"mode", "nguyen_van"}});
    auto down = std::make_shared<std::atomic<bool>>(true);
    f.http->always([down](const net::Request&) {
        if (*down) return net::Response{503, {}, gemini_error(503, "UNAVAILABLE", "overloaded")};
        return net::Response{200, {}, gemini_answer("chào Zalo")};
    });
    f.dictate(speech(1.0));
    ASSERT_TRUE(retry_enabled(f));
    EXPECT_EQ(instruction_sent(f).find("Các từ riêng"), std::string::npos);
    base::write_file(f.dir / "tu-rieng.txt", "Zalo\n");
    f.app->set_mode("viet_gon");  // after the recording: it keeps the mode it was made in
    *down = false;
    choose_retry(f);
    EXPECT_NE(instruction_sent(f).find("Các từ riêng, hãy viết đúng như sau: Zalo."),
              std::string::npos);
    EXPECT_EQ(f.pastes(), std::vector<std::string>{"chào Zalo"});
    EXPECT_NE(base::read_file(f.app->history_path).find("Nguyên văn · Gemini"), std::string::npos);
}

// ---- the key messages name the recognizer ----

TEST(KeyMessages, EachRecognizerAndCause) {
    // Each recognizer with each cause. Both causes end in E1, but a missing key and a refused key
    // need different words, and each has to name the recognizer that was in use.
    struct Case {
        const char* provider;
        bool refused;  // else no key is saved
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"gemini", false, "Chưa có khoá Gemini"},
        {"openai", false, "Chưa có khoá OpenAI"},
        {"gemini", true, "Khoá Gemini bị từ chối, hãy dán khoá mới"},
        {"openai", true, "Khoá OpenAI bị từ chối, hãy dán khoá mới"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + (c.refused ? " refused" : " missing"));
        Fixture f;
        const bool gemini_current = std::string(c.provider) == "gemini";
        if (gemini_current) {
            f.make("AIzaGeminiKey0001", std::nullopt);
            f.http->always([](const net::Request&) {
                return net::Response{
                    400, {}, gemini_error(400, "INVALID_ARGUMENT", "API key not valid.")};
            });
        } else {
            f.make(std::nullopt, "sk-openai-key-0001", {{"stream_enabled", false}});
            f.http->always([](const net::Request&) {
                return net::Response{
                    401, {}, R"({"error":{"message":"Incorrect API key provided"}})"};
            });
        }
        EXPECT_EQ(c.refused ? key_refused_message(c.provider) : message_for("E1", c.provider),
                  c.shown);
        f.app->on_hotkey();
        f.mic->feed(speech(1.0));
        if (!c.refused) {  // deleted in the key window while recording
            // A press without a key would open the key window and not record. To reach the
            // "missing" message after a recording, the key must be there at the press and be
            // deleted through the window's own callback before the second press.
            f.app->_open_key_window(nullptr, nullptr, c.provider);
            ASSERT_EQ(f.windows.size(), 1u);
            f.windows[0]->args.delete_key(c.provider);
        }
        f.app->on_hotkey();
        f.finish_processing();
        EXPECT_EQ(f.last_shown(), "error|" + c.shown);
        // Still one window in both cases. After a refusal it was opened by the error, and after a
        // deletion it is the one already open, which is used again.
        ASSERT_EQ(f.windows.size(), 1u);
        EXPECT_EQ(f.windows[0]->args.provider, c.provider);
        // The key window says why it opened when the service refused the key.
        EXPECT_EQ(f.windows[0]->status_text(), c.refused ? c.shown : "");
        EXPECT_TRUE(f.pastes().empty());
    }
    // An unknown id falls back to the text for Gemini instead of giving an empty message.
    EXPECT_EQ(message_for("E1", "something else"), "Chưa có khoá Gemini");
}

TEST(KeyMessages, AnOpenKeyWindowIsToldOfTheRefusalUnlessItIsChecking) {
    Fixture f;
    f.make("AIzaGeminiKey0001", std::nullopt);
    f.http->always([](const net::Request&) {
        return net::Response{400, {}, gemini_error(400, "INVALID_ARGUMENT", "API key not valid.")};
    });
    // The window stands open on the other recognizer, so the refusal has two things to change in
    // it: the recognizer selected and the status line.
    f.app->open_key_window_async("openai");
    f.ticks();
    ASSERT_EQ(f.windows.size(), 1u);
    f.dictate(speech(1.0));
    f.ticks();
    ASSERT_EQ(f.windows.size(), 1u) << "no second window";
    EXPECT_EQ(f.windows[0]->provider(), "gemini");
    EXPECT_EQ(f.windows[0]->status_text(), "Khoá Gemini bị từ chối, hãy dán khoá mới");
    f.windows[0]->text = "a check under way";
    // From here on a check is running in the window. The second refusal must not overwrite its
    // status, since the user waits for that check's result.
    f.windows[0]->is_checking = true;
    f.dictate(speech(1.0));
    f.ticks();
    EXPECT_EQ(f.windows[0]->status_text(), "a check under way");
}

// ---- streaming ----

std::string completed(const std::string& transcript) {
    return config::Json{{"type", "conversation.item.input_audio_transcription.completed"},
                        {"item_id", "item_1"},
                        {"transcript", transcript}}
        .dump();
}

// The service answers the commit with the transcript.
void answer_commit(Fixture& f, const std::string& transcript) {
    // Replaces the socket's handler. Audio and settings sent by the session get no reply; only the
    // commit does, first with its confirmation and then with the transcript, both under the same
    // item id. The transcript is copied because the handler runs on the session's threads after
    // this function has returned.
    f.ws->socket->on_text = [transcript](FakeWebSocket& socket, const std::string& text) {
        if (config::Json::parse(text).value("type", "") != "input_audio_buffer.commit") return;
        socket.push(R"({"type":"input_audio_buffer.committed","item_id":"item_1"})");
        socket.push(completed(transcript));
    };
}

// The transport has no answer queued, so the text can only come from the stream. The empty request
// list also shows that the finished recording was not uploaded in addition.
TEST(Streaming, StreamedTextIsPastedWithoutSendingTheRecording) {
    Fixture f;
    f.slow_time();  // the answer is awaited however slowly the session's threads run
    f.make(std::nullopt, "sk-openai-key-0001");
    ASSERT_EQ(f.app->provider(), "openai");
    answer_commit(f, "xin chào bạn");
    f.dictate(speech(1.0));
    EXPECT_EQ(f.pastes(), std::vector<std::string>{"xin chào bạn"});
    EXPECT_TRUE(f.http->requests.empty()) << "short clean text: no clean-up, no upload";
    bool streamed = false;
    // The log counts characters and not bytes: "xin chào bạn" has 12 characters but 15 bytes in
    // UTF-8.
    for (const auto& m : f.logs.messages(Level::info)) streamed = streamed || m.rfind("Chep xong (openai, streaming): 12 ky tu", 0) == 0;
    EXPECT_TRUE(streamed);
    ASSERT_EQ(f.ws->handshakes().size(), 1u);
}

// An instruction sent back is a result that is refused, not a broken stream. The fallback to an
// upload is meant for the latter, so no request may follow.
TEST(Streaming, EchoFromTheStreamIsRejectedWithoutAnUpload) {
    Fixture f;
    f.slow_time();
    f.make(std::nullopt, "sk-openai-key-0001");
    answer_commit(f, gemini::USER_TEXT);
    f.dictate(speech(1.0));
    EXPECT_EQ(f.last_shown(), "error|Chưa nghe thấy gì");
    EXPECT_TRUE(f.logs.has(Level::warning, "E4: openai tra ve loi dan/cau goi y (khong dan)"));
    EXPECT_TRUE(f.http->requests.empty());
    EXPECT_TRUE(f.pastes().empty());
}

TEST(Streaming, SilentStreamFallsBackToTheWholeRecording) {
    Fixture f;
    f.manual_time();  // the finish time-out passes without waiting
    f.make(std::nullopt, "sk-openai-key-0001", {{"stream_finish_timeout_seconds", 0.3}});
    // The socket now neither answers the commit nor confirms a close, so nothing but the time-out
    // of 0.3 s can end the wait.
    f.ws->socket->echo_close = false;  // and it never answers the commit either
    f.http->reply(200, openai_text("cả đoạn"));
    f.dictate(speech(1.0));
    EXPECT_EQ(f.pastes(), std::vector<std::string>{"cả đoạn"});
    bool warned = false;
    for (const auto& m : f.logs.messages(Level::warning)) warned = warned || m.rfind("Streaming hong (", 0) == 0;
    EXPECT_TRUE(warned);
    bool plain = false;
    // The upload logs "Chep xong (openai): ", while a streamed text is logged with ", streaming"
    // after the name. The closing bracket in the prefix tells the two apart.
    for (const auto& m : f.logs.messages(Level::info)) plain = plain || m.rfind("Chep xong (openai): ", 0) == 0;
    EXPECT_TRUE(plain) << "the success line does not say streaming";
    ASSERT_EQ(f.http->requests.size(), 1u);
    EXPECT_NE(f.http->requests[0].url.find("/audio/transcriptions"), std::string::npos);
}

// The stream belongs to OpenAI, and the switch comes after it was opened. Its prepared transcript
// must not be pasted, because the recognizer chosen at the end of the recording counts, and Gemini
// gets the whole recording.
TEST(Streaming, RecognizerSwitchedDuringRecordingCancelsTheSession) {
    Fixture f;
    f.make("AIzaGeminiKey0001", "sk-openai-key-0001", {{"mode", "nguyen_van"}});
    ASSERT_EQ(f.app->provider(), "openai");
    answer_commit(f, "không được dùng");
    f.http->reply(200, gemini_answer("Gemini nghe cả đoạn"));
    f.app->on_hotkey();
    // The session connects on its own thread; let it get there before the switch.
    ASSERT_TRUE(wait_until([&f] { return !f.ws->handshakes().empty(); }));
    f.mic->feed(speech(1.0));
    f.app->set_provider("gemini");
    f.app->on_hotkey();
    f.finish_processing();
    EXPECT_EQ(f.pastes(), std::vector<std::string>{"Gemini nghe cả đoạn"});
    // The session is ended on a thread of its own, perhaps after the paste is done, so the
    // shutdown is waited for and not checked once.
    EXPECT_TRUE(wait_until([&f] { return f.ws->socket->shut_down(); }))
        << "the handed-over session was cancelled";
    const std::string file = base::read_file(f.app->history_path);
    EXPECT_NE(file.find("Nguyên văn · Gemini"), std::string::npos);
    // The user made this switch, so the history must not mark it as a change the App made by
    // itself.
    EXPECT_EQ(file.find("tự chuyển"), std::string::npos);
}

// Two reasons for having no session: the recognizer does not stream, or streaming is turned off in
// the settings. In both no connection may be opened, and the recording is sent whole.
TEST(Streaming, NoSessionForGeminiOrWhenSwitchedOff) {
    for (const bool openai_off : {false, true}) {
        Fixture f;
        if (openai_off) {
            f.make(std::nullopt, "sk-openai-key-0001", {{"stream_enabled", false}, {"mode", "nguyen_van"}});
            f.http->reply(200, openai_text("không stream"));
        } else {
            f.make("AIzaGeminiKey0001", std::nullopt, {{"mode", "nguyen_van"}});
            f.http->reply(200, gemini_answer("không stream"));
        }
        f.dictate(speech(1.0));
        EXPECT_TRUE(f.ws->handshakes().empty());
        EXPECT_EQ(f.pastes(), std::vector<std::string>{"không stream"});
    }
}

// ---- actions ----

// The keys are read as the recording starts, each once per dictation: the streaming session,
// the recognizer and the fallback to the other one share them, so nothing is decrypted after the
// key-up. A key the key window saves during the recording takes the place of the one read,
// without another read.
TEST(Streaming, EachKeyIsReadOnceAtTheStartOfTheRecording) {
    // The recognizers and the keys are chosen so that each row uses the keys differently: Gemini
    // with a fallback to OpenAI, a stream alone, and keys that change between the press and the
    // stop.
    const struct {
        const char* name;
        std::optional<std::string> openai_key;  // when the recording starts
        std::string provider;
        bool saved_while_recording;  // new keys for both recognizers
        std::string pasted;
    } cases[] = {
        {"fallback to OpenAI", "sk-openai-key-0001", "gemini", false, "chữ của OpenAI"},
        {"OpenAI streaming", "sk-openai-key-0001", "openai", false, "chữ của luồng"},
        {"keys saved during the recording", std::nullopt, "gemini", true, "chữ của OpenAI"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.slow_time();  // the streamed answer is awaited however slowly the threads run
        f.make("AIzaGeminiKey0001", c.openai_key,
               {{"provider", c.provider}, {"provider_explicit", true}, {"mode", "nguyen_van"}});
        // Filled by the handler through a reference, so no request may be made once this round is
        // over; finish_processing() sees to that before the list is compared.
        std::vector<std::string> sent_keys;  // what each request carried
        f.http->always([&sent_keys](const net::Request& r) {
            for (const auto& [name, value] : r.headers) {
                if (name == "x-goog-api-key" || name == "Authorization") sent_keys.push_back(value);
            }
            if (r.url.find("generativelanguage") != std::string::npos) {
                return net::Response{
                    429, {}, gemini_error(429, "RESOURCE_EXHAUSTED", "Quota exceeded")};
            }
            return net::Response{200, {}, openai_text("chữ của OpenAI")};
        });
        if (c.provider == "openai") answer_commit(f, "chữ của luồng");
        // Reads during this dictation (the start-up read the keys before).
        const int gemini_before = f.keys[0]->reads, openai_before = f.keys[1]->reads;
        auto gemini_reads = [&] { return f.keys[0]->reads - gemini_before; };
        auto openai_reads = [&] { return f.keys[1]->reads - openai_before; };
        f.app->on_hotkey();
        ASSERT_EQ(f.state(), RECORDING);
        // Both keys are read at the press, also the one of the recognizer that is not current,
        // since a fallback may need it after the recording.
        EXPECT_EQ(gemini_reads(), 1) << "at the press";
        EXPECT_EQ(openai_reads(), 1) << "at the press";
        if (c.saved_while_recording) {
            f.app->_save_key("gemini", "AIliHcinitRfpGYG9");
            f.app->_save_key("openai", "sk-openai-key-NEW2");
            f.secrets.key("AIliHcinitRfpGYG9");
            f.secrets.key("sk-openai-key-NEW2");
        }
        // Taken after the two saves, so that reads made by saving itself do not count. What is
        // checked is that nothing is read from here to the end of the dictation.
        const int gemini_saved = gemini_reads(), openai_saved = openai_reads();
        f.mic->feed(speech(1.0));
        f.app->on_hotkey();
        f.finish_processing();
        EXPECT_EQ(f.pastes(), std::vector<std::string>{c.pasted});
        EXPECT_EQ(gemini_reads(), gemini_saved) << "after the press";
        EXPECT_EQ(openai_reads(), openai_saved) << "after the press";
        // The stream carries its key in the handshake and not in a request. These are added after
        // the requests, and the expected lists are written in that order.
        for (const auto& handshake : f.ws->handshakes()) {
            for (const auto& [name, value] : handshake.headers) {
                if (name == "Authorization") sent_keys.push_back(value);
            }
        }
        const std::vector<std::string> expected =
            c.saved_while_recording
                ? std::vector<std::string>{"AIliHcinitRfpGYG9", "Bearer sk-openai-key-NEW2"}
            : c.provider == "gemini"
                ? std::vector<std::string>{"AIzaGeminiKey0001", "Bearer sk-openai-key-0001"}
                : std::vector<std::string>{"Bearer sk-openai-key-0001"};
        EXPECT_EQ(sent_keys, expected);
    }
}

// Four starts for one rule. A saved OpenAI key makes OpenAI the recognizer as long as the user has
// not chosen one. An explicit choice holds against that, except where the chosen recognizer has no
// key and could not work: there the one whose key has just been saved takes over.
TEST(Actions, DefaultProviderAtStartAndAfterSavingKeys) {
    Fixture f;
    f.make("AIzaGeminiKey0001", "sk-openai-key-0001");
    EXPECT_EQ(f.app->provider(), "openai");
    EXPECT_TRUE(f.logs.has(Level::info, "Bo nghe mac dinh: gemini -> openai (da co khoa OpenAI)"));

    Fixture g;
    g.make("AIzaGeminiKey0001", std::nullopt);
    g.app->_save_key("openai", "sk-new-openai-key-01");
    EXPECT_EQ(g.app->provider(), "openai") << "a saved OpenAI key takes over while not explicit";
    EXPECT_TRUE(g.logs.has(Level::info, "Da luu khoa openai (ma hoa DPAPI)"));
    EXPECT_GT(g.tray->refreshes, 0);

    Fixture h;
    h.make("AIzaGeminiKey0001", std::nullopt, {{"provider_explicit", true}});
    h.app->_save_key("openai", "sk-new-openai-key-01");
    EXPECT_EQ(h.app->provider(), "gemini");

    Fixture k;
    k.make(std::nullopt, std::nullopt, {{"provider", "openai"}, {"provider_explicit", true}});
    k.app->_save_key("gemini", "AIzaSavedGemini01");
    EXPECT_EQ(k.app->provider(), "gemini") << "the current recognizer had no key";
}

TEST(Actions, OneKeyWindowAndARunningCheckIsNeverDisturbed) {
    Fixture f;
    f.make(std::nullopt, std::nullopt);
    auto first = f.app->_open_key_window(nullptr, nullptr, "openai");
    ASSERT_TRUE(first);
    // The App knows the window only by its interface. The factory in make() builds nothing but
    // FakeKeyWindow, which makes this cast correct.
    auto* win = static_cast<FakeKeyWindow*>(first.get());
    win->is_checking = true;
    // While a check runs, the second call gives back the same window and leaves its selection
    // alone, because a change of recognizer would pull the key being checked out from under it.
    // The window is still brought to the front, so `raised` is 2 after both calls.
    EXPECT_EQ(f.app->_open_key_window(nullptr, nullptr, "gemini"), first);
    EXPECT_EQ(win->selected, "openai");
    win->is_checking = false;
    f.app->_open_key_window(nullptr, nullptr, "gemini");
    EXPECT_EQ(win->selected, "gemini");
    EXPECT_EQ(win->raised, 2);
    EXPECT_EQ(f.windows.size(), 1u);
    win->is_closed = true;
    f.app->_open_key_window();
    EXPECT_EQ(f.windows.size(), 2u) << "a closed window is replaced";
    EXPECT_TRUE(static_cast<bool>(f.windows[1]->args.delete_key));
}

TEST(Actions, SettingsChanges) {
    Fixture f;
    f.make("AIzaGeminiKey0001", std::nullopt);
    f.app->set_mode("nguyen_van");
    // An unknown language is dropped without a log line and without touching the settings.
    // "OpenAI" below fails in the same way, since ids are compared with their exact capitals.
    f.app->set_language("xx");
    f.app->set_language("auto");
    f.app->set_provider("OpenAI");  // not an id: ignored
    EXPECT_EQ(f.app->provider(), "gemini");
    // Choosing the recognizer that is already current changes nothing but this flag. It has to be
    // set all the same, because from now on a saved OpenAI key must not take over.
    f.app->set_provider("gemini");
    EXPECT_EQ(f.app->cfg.get("provider_explicit"), true);
    // The choice is stored even though its key is missing, as the file shows below; the window
    // then opens for the user to supply the key.
    f.app->set_provider("openai");  // no key: the key window opens on it
    f.ticks();
    ASSERT_EQ(f.windows.size(), 1u);
    EXPECT_EQ(f.windows[0]->args.provider, "openai");
    const config::Json file = config::Json::parse(base::read_file(f.dir / "config.json"));
    EXPECT_EQ(file["mode"], "nguyen_van");
    EXPECT_EQ(file["language"], "auto");
    EXPECT_EQ(file["provider"], "openai");
    for (const char* line : {"Doi che do: nguyen_van", "Doi ngon ngu: auto", "Doi bo nghe: openai"}) {
        EXPECT_TRUE(f.logs.has(Level::info, line)) << line;
    }
    EXPECT_FALSE(f.logs.has(Level::info, "Doi ngon ngu: xx"));
}

TEST(Actions, HotkeyChangeOkAndTaken) {
    Fixture f;
    f.make("AIzaGeminiKey0001", std::nullopt);
    f.app->set_hotkey("ctrl+alt+f9");
    EXPECT_EQ(f.app->cfg.text("hotkey"), "ctrl+alt+f9");
    EXPECT_EQ(f.last_shown(), "done|Phím tắt mới: Ctrl+Alt+F9");
    // The new hotkey is now refused by the system. The old one has to stay in the settings, and
    // the message has to say so, or the user would be left with a hotkey that does nothing.
    f.hotkeys->taken = true;
    f.app->set_hotkey("alt+shift+space");
    EXPECT_EQ(f.app->cfg.text("hotkey"), "ctrl+alt+f9");
    EXPECT_EQ(f.last_shown(), "error|Alt+Shift+Space đang bị app khác dùng, giữ phím cũ");
    EXPECT_TRUE(f.logs.has(Level::warning, "Phim tat alt+shift+space bi app khac chiem (loi 1409), giu phim cu"));
    const int refreshes = f.tray->refreshes;
    f.app->set_hotkey("ctrl+");  // does not parse: nothing at all
    EXPECT_EQ(f.tray->refreshes, refreshes);
}

TEST(Actions, RepasteAndHistory) {
    Fixture f;
    f.make("AIzaGeminiKey0001", std::nullopt);
    // With an empty history there is nothing to paste. The message says so, and looking for the
    // text must not create the file.
    f.app->repaste();
    ASSERT_TRUE(f.app->wait_for_jobs(5));
    EXPECT_EQ(f.last_shown(), "error|Chưa có gì để dán lại");
    EXPECT_FALSE(std::filesystem::exists(f.app->history_path));
    history::append(f.app->history_path, "Viết gọn · Gemini", "dòng một\ndòng hai", 200);
    f.app->repaste();
    ASSERT_TRUE(f.app->wait_for_jobs(5));
    EXPECT_EQ(f.pastes(), std::vector<std::string>{"dòng một\ndòng hai"});
    EXPECT_EQ(f.last_shown(), "done|Đã dán ✓");
    // Only the second call paused, for 0.2 s.
    EXPECT_EQ(f.sleeps(), std::vector<double>{0.2})
        << "a pause before the paste, none without text";
}

TEST(Actions, HistoryIsCreatedEmptyBeforeNotepadOpensIt) {
    Fixture f;
    f.make("AIzaGeminiKey0001", std::nullopt);
    ASSERT_FALSE(std::filesystem::exists(f.app->history_path));
    // The file is made first because Notepad, started with a path that does not exist, would ask
    // the user whether to create it.
    f.app->open_history();
    EXPECT_EQ(base::read_file(f.app->history_path), "");
    ASSERT_EQ(f.shell->calls.size(), 1u);
    EXPECT_EQ(f.shell->calls[0], "notepad " + base::path_text(f.app->history_path));
}

TEST(Actions, OwnWordsFileIsMadeWithItsExplanationBeforeNotepadOpensIt) {
    Fixture f;
    f.make("AIzaGeminiKey0001", std::nullopt);
    const auto file = f.dir / "tu-rieng.txt";
    ASSERT_TRUE(f.tray_callbacks.on_own_words);
    f.tray_callbacks.on_own_words();
    EXPECT_EQ(base::read_file(file), ai::OWN_WORDS_TEMPLATE);
    base::write_file(file, "Zalo\r\n");
    f.tray_callbacks.on_own_words();
    EXPECT_EQ(base::read_file(file), "Zalo\r\n") << "the user's words stay";
    // Two equal entries: the file is opened on both calls, although only the first one wrote it.
    EXPECT_EQ(f.shell->calls, std::vector<std::string>(2, "notepad " + base::path_text(file)));
}

TEST(Actions, TestKeyCheckLogsTheWindowsResultAndSavesNothing) {
    Fixture f;
    // The last argument is the result that the window's check is to report. It puts the App into
    // the key window's test run, which types in a made-up key of 22 characters beginning with
    // "sk-".
    f.make(std::nullopt, std::nullopt, config::Json::object(), true, "no_quota");
    f.app->_run_test_key_check();
    f.ticks();
    ASSERT_EQ(f.windows.size(), 1u);
    EXPECT_EQ(f.windows[0]->entry.size(), 22u);
    EXPECT_EQ(f.windows[0]->entry.rfind("sk-", 0), 0u);
    // The window of the test run is given no way to delete a key, and the run must not save one
    // either, as the two empty sources below show.
    EXPECT_FALSE(static_cast<bool>(f.windows[0]->args.delete_key));
    EXPECT_TRUE(f.logs.has(Level::info, "TEST man dan khoa: ket qua=no_quota, thong bao='status no_quota'"));
    EXPECT_FALSE(f.keys[0]->get_key().has_value());
    EXPECT_FALSE(f.keys[1]->get_key().has_value());
}

TEST(Actions, HotkeyTakenAtStartIsShownForEightSeconds) {
    Fixture f;
    f.make("AIzaGeminiKey0001", std::nullopt, config::Json::object(), false);
    const std::string shown =
        "error|Phím tắt Ctrl+Shift+Space đang bị app khác dùng. Đổi ở menu khay → Phím tắt";
    const auto hidden_after_message = [&f, &shown] {
        // Looks for "hidden|" only after the message itself. A hidden state from before it must
        // not count as its end.
        const auto events = f.view->events();
        const auto at = std::find(events.begin(), events.end(), shown);
        return at != events.end() && std::find(at, events.end(), "hidden|") != events.end();
    };
    // While the loop runs: the message appears at overlay time 0, is still there just before
    // 8 s (after a few more ticks), and is gone at 8 s. Then quit; joined before the App goes.
    std::atomic<bool> seen{false}, kept{false}, gone{false};
    // start() runs the GUI loop on the test's thread and comes back only after quit(), so the
    // checks have to be made from a second one. It stores what it saw and goes on to quit() even
    // when a wait runs out, so a failure cannot leave start() hanging.
    std::thread watcher = base::start_thread("exit-soon", [&] {
        seen = wait_until([&] {
            const auto events = f.view->events();
            return std::find(events.begin(), events.end(), shown) != events.end();
        });
        f.overlay_now = 7.95;
        const long ticks = f.loop->fired;
        // Five more ticks after the clock was set to 7.95: the loop has had the chance to hide the
        // message and did not. Without them, a loop that had not yet run would also look like a
        // message still shown.
        kept = wait_until([&] { return f.loop->fired >= ticks + 5; }) && !hidden_after_message();
        f.overlay_now = 8.0;
        gone = wait_until(hidden_after_message);
        f.app->quit();
    });
    f.app->start(std::nullopt);
    // Joined before the results are read and before the values the thread refers to go out of
    // scope.
    watcher.join();
    EXPECT_TRUE(seen);
    EXPECT_TRUE(kept) << "hidden before 8 s";
    EXPECT_TRUE(gone) << "still shown at 8 s";
    EXPECT_TRUE(f.logs.has(
        Level::error,
        "Khong dang ky duoc phim tat 'ctrl+shift+space' (loi 1409) - co the app khac dang dung"));
    EXPECT_TRUE(f.tray->started);
    EXPECT_TRUE(f.tray->stopped);
    EXPECT_TRUE(f.hotkeys->stopped);
}

// ---- what a start shows ----

// A start by the user says for 4 s that the program runs and how to dictate; a start at logon
// (the Run key's command), a start without a key (the key window opens), the key window's test
// mode and a start whose hotkey is taken (its error says enough) show no such word.
TEST(Start, AStartByTheUserShowsThatTheProgramRuns) {
    const std::string running = "done|Vozarí đang chạy — giữ Ctrl+Shift+Space để nói";
    struct Case {
        // One row for each way to start. Only the first two may show that the program runs; the
        // row with the hotkey taken shows its error, and the others show nothing.
        const char* start;
        std::optional<std::string> key;
        bool at_logon;
        bool registered;
        std::optional<std::string> test_key_check;
        config::Json settings;
        std::optional<std::string> shown;  // the first state shown
    };
    const Case cases[] = {
        {"by the user", "AIzaGeminiKey0001", false, true, std::nullopt, {}, running},
        {"another hotkey",
         "AIzaGeminiKey0001",
         false,
         true,
         std::nullopt,
         {{"hotkey", "ctrl+alt+f9"}},
         "done|Vozarí đang chạy — giữ Ctrl+Alt+F9 để nói"},
        {"at logon", "AIzaGeminiKey0001", true, true, std::nullopt, {}, std::nullopt},
        {"without a key", std::nullopt, false, true, std::nullopt, {}, std::nullopt},
        {"the key window's test", "AIzaGeminiKey0001", false, true, "ok", {}, std::nullopt},
        {"the hotkey taken",
         "AIzaGeminiKey0001",
         false,
         false,
         std::nullopt,
         {},
         "error|Phím tắt Ctrl+Shift+Space đang bị app khác dùng. Đổi ở menu khay → Phím tắt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        Fixture f;
        // Rows without settings have `{}`, which is a null value and not an object, so it is
        // turned into an empty object for make().
        f.make(c.key, std::nullopt, c.settings.is_null() ? config::Json::object() : c.settings,
               c.registered, c.test_key_check);
        f.app->start(1.0, c.at_logon);  // the exit timer's wait passes at once
        const auto events = f.view->events();
        if (!c.shown) {
            // The text after << is only evaluated when the check fails, so front() is not called
            // on an empty list.
            EXPECT_TRUE(events.empty()) << events.front();
            continue;
        }
        ASSERT_FALSE(events.empty());
        // The first state is compared and not the last, because the end of the run may add others
        // after it.
        EXPECT_EQ(events.front(), *c.shown);
        if (*c.shown == running) {
            // The overlay's clock stands at 0, so a message meant to last 4 s has to end at
            // exactly 4.0.
            EXPECT_DOUBLE_EQ(f.app->overlay->hide_at(), 4.0);
        }
    }
}

// The version of project() in CMakeLists.txt, read from the file itself.
std::string project_version() {
    const std::string cmake =
        base::read_file(base::to_path(VOZARI_TEST_DATA) / ".." / ".." / "CMakeLists.txt");
    const std::string marker = "project(Vozari VERSION ";
    // A missing marker gives an empty text, which the caller's ASSERT turns into a clear failure.
    // Otherwise the version is what stands between the marker and the next space or closing
    // bracket.
    const std::size_t at = cmake.find(marker);
    if (at == std::string::npos) return "";
    const std::size_t from = at + marker.size();
    return cmake.substr(from, cmake.find_first_of(" )", from) - from);
}

// The log says which version runs, on the line right before the start line.
TEST(Start, TheVersionOfTheBuildIsLoggedRightBeforeTheStartLine) {
    const std::string version = project_version();
    ASSERT_FALSE(version.empty());
    // Compares the version compiled into the program with the one in the build file, so neither
    // can be changed alone without this failing.
    EXPECT_EQ(config::app_version(), version);
    Fixture f;
    f.make("AIzaGeminiKey0001", std::nullopt);
    f.app->start(1.0, true);
    const auto infos = f.logs.messages(Level::info);
    const auto start = std::find_if(infos.begin(), infos.end(), [](const std::string& m) {
        return m.rfind("Vozari da chay (", 0) == 0;
    });
    ASSERT_NE(start, infos.end());
    // Makes sure that there is a line before the start line, as the next check steps back by one.
    ASSERT_NE(start, infos.begin());
    EXPECT_EQ(*(start - 1), "Phien ban " + version);
}

// A Run value written before the logon argument existed still counts as on: the tray marks it
// and its switch turns it off; switched on again, the value is the launch command, which carries
// the argument.
TEST(Actions, AnOlderRunValueCountsAsOnAndIsRewrittenWithTheLogonArgument) {
    // The switch is worked through the tray's callbacks. The first toggle must see the old value
    // as on and delete it; had it counted as off, the toggle would have written a new value
    // instead.
    Fixture f;
    f.make("AIzaGeminiKey0001", std::nullopt);
    f.autostart->value = "\"C:\\Users\\an\\Desktop\\Vozari.exe\"";
    EXPECT_TRUE(f.tray_callbacks.get_autostart());
    f.tray_callbacks.toggle_autostart();
    EXPECT_FALSE(f.autostart->value.has_value());
    EXPECT_TRUE(f.logs.has(Level::info, "Tat tu mo khi bat may"));
    f.tray_callbacks.toggle_autostart();
    ASSERT_TRUE(f.autostart->value.has_value());
    EXPECT_EQ(*f.autostart->value, paths::launch_command());
    EXPECT_TRUE(f.autostart->value->ends_with("\" --autostart"));
    EXPECT_TRUE(f.tray_callbacks.get_autostart());
    EXPECT_TRUE(f.logs.has(Level::info, "Bat tu mo khi bat may"));
}

// ---- the guide ----

// Without the assets folder beside the program (the program copied alone to the desktop), the
// guide built into it is written to the data folder and opened there; a copy another version
// left is replaced, the same one kept. A data folder that refuses the copy has it written where
// the system keeps temporary files, and says so in the log; with no built-in guide either, only
// the log says that the guide is missing.
TEST(Actions, WithoutTheAssetsFolderTheBuiltInGuideOpens) {
    ASSERT_FALSE(std::filesystem::exists(paths::guide_path())) << "the tests' build has no assets";
    const std::string guide = "<!doctype html><title>Cách dùng</title> v2";
    Fixture f;
    f.make("AIzaGeminiKey0001", std::nullopt);
    f.builtin_guide = guide;
    // Starts with a copy that has other contents, as an older version would leave it. The first
    // round has to replace it, and the second finds the right one and must leave the same text and
    // open it again.
    const std::filesystem::path copy = f.dir / "HUONG-DAN.html";
    base::write_file(copy, "<!doctype html> v1");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        f.app->open_guide();
        EXPECT_EQ(base::read_file(copy), guide);
        ASSERT_EQ(f.shell->calls.size(), static_cast<std::size_t>(round + 1));
        EXPECT_EQ(f.shell->calls.back(), "open " + base::path_text(copy));
    }
    EXPECT_TRUE(f.logs.has(Level::info, "Mo ban huong dan co san: " + base::path_text(copy)));
    EXPECT_FALSE(std::filesystem::exists(f.dir / "HUONG-DAN.html.tmp"));

    // No program for .html: the browser is given the copy's address.
    f.shell->no_association = true;
    f.shell->calls.clear();
    f.app->open_guide();
    ASSERT_EQ(f.shell->calls.size(), 1u);
    EXPECT_EQ(f.shell->calls[0].rfind("url file:///", 0), 0u) << f.shell->calls[0];
    EXPECT_TRUE(f.shell->calls[0].ends_with("/HUONG-DAN.html")) << f.shell->calls[0];
    f.shell->no_association = false;

    // The data folder refuses the copy (a folder of that name is in the way).
    Fixture g;
    g.make("AIzaGeminiKey0001", std::nullopt);
    g.builtin_guide = guide;
    // A folder cannot be replaced by a file of the same name, so writing the copy fails although
    // the data folder itself can be written to.
    std::filesystem::create_directory(g.dir / "HUONG-DAN.html");
    const std::filesystem::path temp = std::filesystem::temp_directory_path() / "HUONG-DAN.html";
    g.app->open_guide();
    EXPECT_TRUE(g.logs.has(Level::error,
                           "Khong ghi duoc ban huong dan vao " + base::path_text(g.dir.path())));
    ASSERT_EQ(g.shell->calls.size(), 1u);
    EXPECT_EQ(g.shell->calls[0], "open " + base::path_text(temp));
    EXPECT_EQ(base::read_file(temp), guide);
    // This copy lies outside the fixture's own folder, which cleans up only after itself, so the
    // test has to remove it.
    std::filesystem::remove(temp);

    // Nothing built in.
    Fixture h;
    h.make("AIzaGeminiKey0001", std::nullopt);
    // With neither the assets nor a built-in guide there is nothing to open. The shell must not be
    // called, and the log names the path where the guide was expected.
    h.app->open_guide();
    EXPECT_TRUE(h.shell->calls.empty());
    EXPECT_TRUE(h.logs.has(Level::error,
                           "Khong thay file huong dan: " + base::path_text(paths::guide_path())));
}

}  // namespace
}  // namespace kalvoora::app
