// What a dictation leaves on the heap: every copy of a key the program takes from a key source
// is wiped before it is freed, whichever way the dictation ends, and the recording's WAV form
// is gone before the history write and the paste.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "kalvoora/app.h"
#include "kalvoora/audio.h"
#include "kalvoora/base.h"
#include "kalvoora/gemini.h"
#include "kalvoora/history.h"
#include "tests/heap/heap_watch.h"
#include "tests/unit/app_fakes.h"
#include "tests/unit/fake_transport.h"
#include "tests/unit/fake_websocket.h"
#include "tests/unit/test_support.h"

namespace kalvoora::app {
namespace {

using namespace kalvoora::testing;

const std::string GEMINI_KEY = "AIzaHeapWatchGeminiKey0123456789";
const std::string OPENAI_KEY = "sk-heap-watch-openai-key-0123456789";

// A key source whose every handed-out key is watched until it is freed.
class WatchedKey : public keystore::KeySource {
  public:
    WatchedKey(std::optional<std::string> key, std::optional<std::string> base_url)
        : key_(std::move(key)), base_url_(std::move(base_url)) {}
    std::string kind() const override { return "dpapi"; }
    std::optional<std::string> base_url() const override { return base_url_; }
    bool can_save() const override { return false; }
    std::optional<std::string> get_key() const override {
        std::optional<std::string> out = key_;
        if (out) heap::watch_secret(out->data(), *out);
        return out;
    }
    void save_key(std::string_view) override {}
    void delete_key() override {}

  private:
    std::optional<std::string> key_;
    std::optional<std::string> base_url_;
};

audio::Samples speech(double seconds) {
    audio::Samples s(static_cast<size_t>(seconds * audio::SAMPLE_RATE));
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / audio::SAMPLE_RATE;
        const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t);
        s[i] = static_cast<int16_t>(5000 * envelope * std::sin(2 * std::numbers::pi * 220 * t));
    }
    return s;
}

std::string gemini_answer(const std::string& text) {
    return config::Json{
        {"candidates", config::Json::array(
                           {{{"content", {{"parts", config::Json::array({{{"text", text}}})}}}}})}}
        .dump();
}

struct Options {
    std::string provider = config::PROVIDER_GEMINI;
    std::optional<std::string> openai_base_url = std::nullopt;  // of the OpenAI key source
    bool paste_fails = false;
    std::optional<std::string> streamed = std::nullopt;  // the realtime service's transcript
};
const Options GEMINI = {};
const Options PASTE_FAILS = {config::PROVIDER_GEMINI, std::nullopt, true};
// OpenAI through a key source with its own address: no streaming session is opened.
const Options OWN_OPENAI_ADDRESS = {config::PROVIDER_OPENAI, "https://proxy.example.test/v1",
                                    false};
const Options STREAMED = {config::PROVIDER_OPENAI, std::nullopt, false, "xin chào bạn"};

// Time that moves only while the program sleeps, a tenth as fast as real time: a wait for the
// stream ends when its answer has come, however slowly the session's threads run.
struct SlowTime {
    std::mutex lock;
    double now = 1000.0;
    double read() {
        std::lock_guard<std::mutex> g(lock);
        return now;
    }
    void sleep(double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        std::lock_guard<std::mutex> g(lock);
        now += seconds / 10;
    }
};

// A dictation with watched keys; what the paste and the history write saw is kept.
struct Dictation {
    TempDir dir;
    std::shared_ptr<FakeTransport> http = std::make_shared<FakeTransport>();
    std::shared_ptr<FakeMic> mic = std::make_shared<FakeMic>();
    std::shared_ptr<FakeConnector> ws = std::make_shared<FakeConnector>();
    ManualLoop* loop = nullptr;
    ShownView* view = nullptr;
    std::vector<std::string> pasted;  // written by the process thread, read after it ended
    std::function<void()> on_paste;   // runs on the process thread as the paste starts
    std::unique_ptr<App> app;

    explicit Dictation(const Options& options) {
        heap::reset();
        const config::Json settings = {{"first_success_done", true},
                                       {"mode", "nguyen_van"},
                                       {"provider", options.provider},
                                       {"provider_explicit", true}};
        base::write_file(dir / "config.json", settings.dump());
        use_test_overlay(loop, view);
        Desktop desktop;
        desktop.paste_text = [this, fails = options.paste_fails](const std::string& text,
                                                                 const PasteOptions&) {
            if (on_paste) on_paste();
            if (fails) throw std::runtime_error("clipboard held by another program");
            pasted.push_back(text);
        };
        Services services;
        services.transport = http;
        services.device = mic;
        services.connect = FakeConnector::function(ws);
        services.sleep = [](double) {};
        if (options.streamed) {
            auto time = std::make_shared<SlowTime>();
            services.clock = [time] { return time->read(); };
            services.sleep = [time](double seconds) { time->sleep(seconds); };
            ws->socket->on_text = [said = *options.streamed](FakeWebSocket& socket,
                                                             const std::string& text) {
                if (config::Json::parse(text).value("type", "") != "input_audio_buffer.commit")
                    return;
                socket.push(R"({"type":"input_audio_buffer.committed","item_id":"item_1"})");
                socket.push(config::Json{
                    {"type", "conversation.item.input_audio_transcription.completed"},
                    {"item_id", "item_1"},
                    {"transcript",
                     said}}.dump());
            };
        }
        services.make_key_source = [options](const paths::Layout&, const std::string& id) {
            if (id == config::PROVIDER_GEMINI)
                return std::make_unique<WatchedKey>(GEMINI_KEY, std::nullopt);
            return std::make_unique<WatchedKey>(OPENAI_KEY, options.openai_base_url);
        };
        app = std::make_unique<App>(paths::Layout{dir.path(), false}, std::nullopt,
                                    std::move(desktop), std::move(services));
        App::overlay_parts_for_tests = nullptr;
    }
    ~Dictation() {
        ws->socket->close_abnormal("test over");
        EXPECT_TRUE(app->wait_for_jobs(20));
        history::_set_append_hook(nullptr);
        heap::reset();
    }
    void dictate(const audio::Samples& samples) {
        app->on_hotkey();
        ASSERT_EQ(std::string(app->state.load()), RECORDING);
        mic->feed(samples);
        app->on_hotkey();
        ASSERT_TRUE(app->wait_for_jobs(20));
    }
    std::string last_shown() {
        for (int i = 0; i < 5; ++i) loop->fire();
        const auto events = view->events();
        return events.empty() ? "" : events.back();
    }
};

TEST(KeyCopies, AreWipedBeforeTheyAreFreedOnEveryWayOut) {
    const std::string echo = gemini::RAW_INSTRUCTION;
    struct Case {
        const char* name;
        Options options;
        std::vector<std::pair<int, std::string>> answers;  // the recognizer's, in order
        std::string shown;
    };
    const config::Json bad_key = {
        {"error",
         {{"code", 400},
          {"status", "INVALID_ARGUMENT"},
          {"message", "API key not valid. Please pass a valid API key."}}}};
    const config::Json quota = {
        {"error", {{"code", 429}, {"status", "RESOURCE_EXHAUSTED"}, {"message", "quota"}}}};
    const config::Json openai_quota = {
        {"error", {{"message", "quota"}, {"type", "insufficient_quota"}}}};
    const std::vector<Case> cases = {
        {"pasted", GEMINI, {{200, gemini_answer("xin chào")}}, "done|Đã dán ✓"},
        {"paste failed",
         PASTE_FAILS,
         {{200, gemini_answer("xin chào")}},
         "error|Không dán được, chữ đã lưu ở Lịch sử"},
        {"empty text", GEMINI, {{200, gemini_answer("")}}, "error|" + message_for("E4")},
        {"foreign twice",
         GEMINI,
         {{200, gemini_answer("你好世界")}, {200, gemini_answer("你好世界")}},
         "error|" + message_for("E4")},
        {"prompt echoed", GEMINI, {{200, gemini_answer(echo)}}, "error|" + message_for("E4")},
        {"key refused", GEMINI, {{400, bad_key.dump()}}, "error|" + key_refused_message("gemini")},
        // Gemini out of quota hands over to OpenAI, which is out of quota too.
        {"every recognizer failing",
         GEMINI,
         {{429, quota.dump()}, {429, openai_quota.dump()}},
         "error|" + message_for("E6") + RETRY_HINT},  // kept for a retry
        {"streamed", STREAMED, {}, "done|Đã dán ✓"},
        {"own OpenAI address",
         OWN_OPENAI_ADDRESS,
         {{200, config::Json{{"text", "xin chào"}}.dump()}},
         "done|Đã dán ✓"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dictation d(c.options);
        for (const auto& [status, body] : c.answers) d.http->reply(status, body);
        d.dictate(speech(1.0));
        EXPECT_EQ(d.last_shown(), c.shown);
        EXPECT_EQ(d.ws->handshakes().size(), c.options.streamed ? 1u : 0u)
            << "a stream only when asked for";
        const heap::SecretCounts counts = heap::secret_counts();
        ASSERT_FALSE(counts.overflowed);
        EXPECT_GE(counts.watched, 2) << "the recording's start and the processing take a key";
        EXPECT_EQ(counts.freed, counts.watched) << "every key copy of the dictation is gone";
        EXPECT_EQ(counts.freed_holding_secret, 0) << "key copies freed without being wiped";
    }
}

// The WAV bytes are alive while the recognizer is asked and gone by the time the words are
// written to the history and pasted (the paste may wait long for the clipboard).
TEST(RecordingBytes, AreReleasedBeforeTheHistoryWriteAndThePaste) {
    const audio::Samples samples = speech(2.0);
    const std::string header = audio::to_wav_bytes(samples).substr(0, 16);  // RIFF, size, WAVEfmt
    Dictation d(GEMINI);
    std::atomic<int> requests{0};
    bool wav_while_recognizing = false, wav_at_history = true, wav_at_paste = true;
    d.http->on([&](const net::Request&) {
        ++requests;
        wav_while_recognizing = heap::this_thread_holds_block_starting_with(header);
        return net::Response{200, {}, gemini_answer("xin chào")};
    });
    history::_set_append_hook(
        [&] { wav_at_history = heap::this_thread_holds_block_starting_with(header); });
    d.on_paste = [&] { wav_at_paste = heap::this_thread_holds_block_starting_with(header); };
    heap::track_large_blocks(samples.size());  // the WAV is a little larger than the samples
    d.dictate(samples);
    heap::track_large_blocks(0);
    history::_set_append_hook(nullptr);

    EXPECT_EQ(d.pasted, std::vector<std::string>{"xin chào"});
    ASSERT_EQ(requests, 1);
    ASSERT_FALSE(heap::secret_counts().overflowed);
    EXPECT_TRUE(wav_while_recognizing) << "the watch does not see the WAV bytes at all";
    EXPECT_FALSE(wav_at_history) << "the WAV bytes were still held when the history was written";
    EXPECT_FALSE(wav_at_paste) << "the WAV bytes were still held when the text was pasted";
}

}  // namespace
}  // namespace kalvoora::app
