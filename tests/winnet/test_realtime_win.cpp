// The streaming session over WinHTTP's WebSocket against the stand-in's realtime endpoint, over
// ws:// and wss://. tests/scripts/win_net_apisim.sh starts the stand-in and runs these; without
// it (VOZARI_APISIM_HTTP unset) they fail.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "kalvoora/config.h"
#include "kalvoora/net.h"
#include "kalvoora/realtime.h"
#include "kalvoora/websocket.h"
#include "../unit/fake_time.h"
#include "winnet_support.h"

namespace kalvoora {
namespace {

using config::Json;
using winnet::env;
using winnet::tone_block;
using realtime::RealtimeSession;
using realtime::StreamError;

const std::string REALTIME_KEY = "sk-realtime-test-0123456789abcdef";

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class WinRealtime : public winnet::ApiSimTest {
  protected:
    void SetUp() override {
        ApiSimTest::SetUp();
        if (HasFatalFailure()) return;
        https_port = env("VOZARI_APISIM_HTTPS");
        use_base("http://127.0.0.1:" + http_port + "/v1");
    }
    void TearDown() override { _putenv_s(net::OPENAI_BASE_ENV, ""); }

    void use_base(const std::string& base) { _putenv_s(net::OPENAI_BASE_ENV, base.c_str()); }
    void script(const Json& behaviour) {
        control("/_sim/script",
                Json::array({{{"endpoint", "realtime"}, {"json", behaviour}}}).dump());
    }
    // The stand-in's records of realtime sessions, waiting (bounded) until `count` are in.
    Json sessions(std::size_t count) {
        Json out = Json::array();
        const auto start = std::chrono::steady_clock::now();
        while (seconds_since(start) < 10) {
            out = Json::array();
            for (const auto& r : control("/_sim/requests", "")) {
                if (r["endpoint"] == "realtime") out.push_back(r);
            }
            if (out.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return out;
    }
    static void feed(RealtimeSession& s, int blocks, bool real_time) {
        for (int i = 0; i < blocks; ++i) {
            s.feed(tone_block(i));
            if (real_time) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    }
    static std::string failure_of(RealtimeSession& s, double timeout) {
        try {
            s.finish(timeout);
        } catch (const StreamError& e) {
            return e.what();
        }
        return "(no failure)";
    }

    std::string https_port;
};

TEST_F(WinRealtime, WholeSessionOverWsAndWss) {
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "wss" : "ws");
        control("/_sim/reset", "");
        if (secure) use_base("https://localhost:" + https_port + "/v1");
        script({{"transcript", " xin chào các bạn "}, {"delay_ms", 120}});
        RealtimeSession s(REALTIME_KEY, "gpt-transcribe", "vi");
        s.start();
        feed(s, 34, true);  // about a second, at the pace of the microphone
        EXPECT_EQ(s.finish(10), "xin chào các bạn");
        EXPECT_TRUE(s.join_for(10));
        const Json r = sessions(1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_TRUE(r[0]["problems"].empty()) << r[0].dump(1);
        EXPECT_EQ(r[0]["tls"], secure);
        EXPECT_EQ(r[0]["headers"]["authorization"], "Bearer " + REALTIME_KEY);
        EXPECT_EQ(r[0]["update"], realtime::session_update("gpt-transcribe", "vi"));
        EXPECT_EQ(r[0]["samples"], s.sent_samples());
        EXPECT_EQ(s.sent_samples(), 719 + 33 * 720);
        const Json& types = r[0]["messages"];
        EXPECT_EQ(types.front(), "session.update");
        EXPECT_EQ(types.back(), "input_audio_buffer.commit");
        EXPECT_EQ(types.size(), 2u + 9u);  // 34 blocks: eight appends of four, one of two
        EXPECT_EQ(r[0]["end"], "closed by the client");
        // What the stand-in itself spent on the commit, its scripted delay included.
        EXPECT_GE(r[0].value("service_ms", -1.0), 120.0) << r[0].dump(1);
    }
}

TEST_F(WinRealtime, FailuresOverTheWire) {
    struct Case {
        const char* name;
        Json behaviour;
        int blocks;
        std::string prefix;  // of the failure text
    };
    const std::vector<Case> cases = {
        {"short recording", Json::object(), 2,
         "server: input_audio_buffer_commit_empty Error committing"},
        {"rejected handshake",
         {{"reject", 401}},
         5,
         "ProtocolError: HTTP 401 instead of a WebSocket upgrade"},
        {"failed transcription",
         {{"event",
           {{"type", "conversation.item.input_audio_transcription.failed"},
            {"error", {{"code", "audio_unintelligible"}, {"message", "no speech"}}}}}},
         5,
         "server: audio_unintelligible no speech"},
        {"closed normally without a transcript",
         {{"close_after_answer", 1000}, {"event", {{"type", "x"}}}},
         5,
         "server dong ket noi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.behaviour);
        RealtimeSession s(REALTIME_KEY);
        s.start();
        feed(s, c.blocks, false);
        const std::string text = failure_of(s, 10);
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
        EXPECT_TRUE(s.join_for(10));
    }
}

TEST_F(WinRealtime, AbnormalCloseMidStream) {
    script({{"close_after_appends", 2}, {"close_code", 1011}});
    RealtimeSession s(REALTIME_KEY);
    s.start();
    feed(s, 8, false);  // exactly two appends
    const auto start = std::chrono::steady_clock::now();
    while (!s.failed() && seconds_since(start) < 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(failure_of(s, 5), "ReadError: closed with 1011 (scripted close)");
    EXPECT_TRUE(s.join_for(10));
    EXPECT_EQ(sessions(1)[0]["end"], "closed by the script");
}

TEST_F(WinRealtime, AbnormalCloseAfterTheTranscriptKeepsIt) {
    script({{"close_after_answer", 1011}});
    RealtimeSession s(REALTIME_KEY);
    s.start();
    feed(s, 5, false);
    EXPECT_EQ(s.finish(10), "xin chào");
    EXPECT_TRUE(s.join_for(10));
    EXPECT_FALSE(s.failed());
}

TEST_F(WinRealtime, ConnectionFailures) {
    // A port nobody listens on, and a server whose authority the prefix does not trust.
    use_base("http://127.0.0.1:1/v1");
    RealtimeSession refused(REALTIME_KEY);
    refused.start();
    EXPECT_EQ(failure_of(refused, 10).rfind("ConnectError: ", 0), 0u);
    const std::string untrusted = env("VOZARI_APISIM_UNTRUSTED");
    if (!untrusted.empty()) {
        use_base("https://localhost:" + untrusted + "/v1");
        RealtimeSession stranger(REALTIME_KEY);
        stranger.start();
        const std::string text = failure_of(stranger, 10);
        EXPECT_EQ(text.rfind("TLSError: ", 0), 0u) << text;
        EXPECT_TRUE(stranger.join_for(10));
    }
    EXPECT_TRUE(refused.join_for(10));
}

TEST_F(WinRealtime, QuietServiceOutlivesTheHandshakeLimitAndLongMessagesArriveWhole) {
    // The answer comes after twice the handshake limit and is far longer than one receive buffer.
    std::string transcript;
    while (transcript.size() < 300'000) transcript += "một hai ba bốn năm ";
    script({{"delay_ms", 2500}, {"transcript", transcript}});
    RealtimeSession s(REALTIME_KEY, "gpt-transcribe", "vi", nullptr, 1.0);
    s.start();
    feed(s, 5, false);
    const std::string text = s.finish(10);
    EXPECT_EQ(text.size() + 1, transcript.size());  // trimmed of the final space
    EXPECT_TRUE(s.join_for(10));
}

TEST_F(WinRealtime, SilentServerTimesOutThenReleasesTheReaderAndTheNextSessionWorks) {
    // Never answers the commit, never echoes our close, drops the link after 4 s.
    script({{"silent", true}, {"echo_close", false}, {"hold_ms", 4000}});
    {
        // The session's waits run on a clock of the test's own: what finish waited is read
        // from it, whatever the machine's load did to real time.
        auto time = std::make_shared<testing::FakeTime>();
        RealtimeSession s(REALTIME_KEY, "gpt-transcribe", "vi", nullptr, 5.0, realtime::IN_RATE,
                          testing::FakeTime::timing(time));
        s.start();
        feed(s, 10, false);
        const double before = time->read();
        EXPECT_EQ(failure_of(s, 2), "qua 2s chua co ket qua");
        EXPECT_GE(time->read() - before, 2.0) << "finish gave up before its time-out";
        EXPECT_LE(time->slept_by(std::this_thread::get_id()), 2.0 + 0.05)
            << "finish waited past its time-out";
        const auto cancelled = std::chrono::steady_clock::now();
        while (!s.done() && seconds_since(cancelled) < 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(s.error(), std::string("da huy"));
        // The reader is held until the stand-in drops the link, then everything ends.
        EXPECT_TRUE(s.join_for(15));
        // Which side ends the link first depends on timing: the stand-in's hold running out, or
        // the client letting go of the socket once its bounded wait for the reader has passed.
        const Json record = sessions(1)[0];
        const std::string end = record["end"];
        EXPECT_TRUE(end == "held and dropped" || end == "closed by the client") << end;
        EXPECT_FALSE(record.contains("service_ms"))
            << "a commit never answered has no service time";
    }
    control("/_sim/reset", "");
    RealtimeSession next(REALTIME_KEY);
    next.start();
    feed(next, 5, false);
    EXPECT_EQ(next.finish(10), "xin chào");
    EXPECT_TRUE(next.join_for(10));
}

}  // namespace
}  // namespace kalvoora
