// The streaming session against an in-memory WebSocket: resampling, the messages and their
// order, every failure text, time-outs on a fake clock, and cancellation from other threads.
#include "kalvoora/realtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "fake_time.h"
#include "fake_transport.h"
#include "fake_websocket.h"
#include "test_support.h"

namespace kalvoora::realtime {
namespace {

using testing::FakeConnector;
using testing::FakeTime;
using testing::FakeWebSocket;
using testing::LogCapture;
using testing::wait_until;
using Samples = std::vector<std::int16_t>;

// ---- helpers ----

Samples decode_base64(const std::string& text) {
    // Maps a digit to its six bits. Anything else gives -1, including '=', which the loop below
    // handles before it asks for a value.
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // EXPECT rather than ASSERT here and below: a fatal assertion returns without a value, which a
    // function returning Samples cannot do.
    EXPECT_EQ(text.size() % 4, 0u) << "base64 without padding";
    std::string bytes;
    // Four digits build 24 bits, and padding shifts in zeros so that the bytes keep their places.
    // "AgE=" has the values 0, 32 and 4, giving 0x020100; with one '=' the last byte is dropped,
    // leaving 02 01.
    for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
        unsigned v = 0;
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=') {
                ++pad;
                v <<= 6;
                continue;
            }
            EXPECT_GE(value(c), 0) << "not a base64 digit: " << c;
            EXPECT_EQ(pad, 0) << "digit after padding";
            v = v << 6 | unsigned(value(c));
        }
        bytes += char(v >> 16);
        if (pad < 2) bytes += char(v >> 8 & 0xFF);
        if (pad < 1) bytes += char(v & 0xFF);
    }
    EXPECT_EQ(bytes.size() % 2, 0u);
    Samples out;
    // The low byte comes first. Both go through unsigned char, because a negative char would be
    // sign-extended and overwrite the other half of the sample.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(std::int16_t(
            std::uint16_t((unsigned char)bytes[i] | (unsigned char)bytes[i + 1] << 8)));
    return out;
}

// Noise that depends only on n and seed, so a test can build the same block again. The range stays
// inside int16, which keeps the narrowing cast lossless.
Samples block(std::size_t n, int seed) {
    Samples b(n);
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> d(-20000, 20000);
    for (auto& s : b) s = std::int16_t(d(gen));
    return b;
}

std::string completed(const std::string& transcript) {
    return config::Json{{"type", "conversation.item.input_audio_transcription.completed"},
                        {"item_id", "item_1"},
                        {"transcript", transcript}}
        .dump();
}

const std::string COMMIT = R"({"type":"input_audio_buffer.commit"})";

// Compares the whole text, not a part of it. Another exception type is not caught here and fails
// the test through the framework.
void expect_stream_error(const std::function<void()>& call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no StreamError, expected " << text;
    } catch (const StreamError& e) {
        EXPECT_EQ(e.what(), text);
    }
}

// ---- resampling ----

TEST(Resampler, OutputCountsPerChunk) {
    struct Case {
        std::vector<std::size_t> chunks;
        std::vector<std::size_t> counts;
    };
    // After n input samples in total, floor((n - 1) * 1.5) + 1 outputs exist, since an output
    // needs an input at or after its position. For 480 that is 718 + 1 = 719; for 960 it is 1439,
    // so the second chunk adds 720. Single samples reach the totals 1, 2, 4, 5, 7, 8, hence the
    // uneven 1, 1, 2, 1, 2, 1.
    const std::vector<Case> cases = {
        {{480, 480, 480, 480}, {719, 720, 720, 720}},
        {{1, 1, 1, 1, 1, 1}, {1, 1, 2, 1, 2, 1}},
        {{0, 1, 0, 1}, {0, 1, 0, 1}},
        {{2}, {2}},
    };
    for (const auto& c : cases) {
        Resampler r;
        for (std::size_t i = 0; i < c.chunks.size(); ++i)
            EXPECT_EQ(r.process(block(c.chunks[i], int(i))).size(), c.counts[i]) << "chunk " << i;
    }
}

TEST(Resampler, InterpolatesAcrossTheSeamAndRoundsHalvesToEven) {
    Resampler r;
    // Output positions are 0 and 2/3, and the second gives 0 + 3 * 2/3 = 2. Position 4/3 has to
    // wait for the next chunk.
    EXPECT_EQ(r.process(Samples{0, 3}), (Samples{0, 2}));
    // Positions 4/3 and 2: the first lies between the previous chunk's 3 and this chunk's 9.
    EXPECT_EQ(r.process(Samples{9}), (Samples{5, 9}));

    Resampler halves(2, 4);  // output at every half input position
    // The ties are 0.5, 1.5, 0.5 and -1.5, which become 0, 2, 0 and -2. Rounding halves away from
    // zero would give 1 for both 0.5 values.
    EXPECT_EQ(halves.process(Samples{0, 1, 2, -1, -2}), (Samples{0, 0, 1, 2, 2, 0, -1, -2, -2}));
}

TEST(Resampler, ConstantsStayConstant) {
    // The two ends of the int16 range are included because an interpolation or rounding step that
    // overshot by one would wrap there.
    for (std::int16_t v :
         {std::int16_t(0), std::int16_t(1234), std::int16_t(-32768), std::int16_t(32767)}) {
        Resampler r;
        for (std::size_t n : {480u, 7u, 1u, 333u}) {
            for (auto s : r.process(Samples(n, v))) ASSERT_EQ(s, v);
        }
    }
}

TEST(Resampler, EmptyChunkChangesNothing) {
    Resampler r;
    // An empty chunk must leave the position, the running total and the remembered last sample
    // alone; it is tried both before any input and after a block, where last holds a value.
    EXPECT_TRUE(r.process({}).empty());
    EXPECT_EQ(r.pos, 0.0);
    EXPECT_EQ(r.total_in, 0);
    EXPECT_FALSE(r.last);
    r.process(block(480, 1));
    const double pos = r.pos;
    const auto total = r.total_in;
    const auto last = r.last;
    EXPECT_TRUE(r.process({}).empty());
    EXPECT_EQ(r.pos, pos);
    EXPECT_EQ(r.total_in, total);
    EXPECT_EQ(r.last, last);
    EXPECT_DOUBLE_EQ(r.step, 2.0 / 3.0);
}

TEST(Resampler, ChunkingsAgreeWithInterpolationAtTwoThirds) {
    const Samples input = block(16000, 7);
    // Feeds the same input cut into different pieces and appends everything to one output. A size
    // of 0 is allowed: it advances i but not at, so the empty chunk is processed and the loop goes
    // on.
    auto run = [&](const std::function<std::size_t(std::size_t)>& next_size) {
        Resampler r;
        Samples out;
        for (std::size_t at = 0, i = 0; at < input.size(); ++i) {
            const std::size_t n = std::min(next_size(i), input.size() - at);
            r.process_into(std::span(input).subspan(at, n), out);
            at += n;
        }
        return out;
    };
    std::mt19937 gen(3);
    std::uniform_int_distribution<std::size_t> sizes(0, 900);
    const std::vector<Samples> outputs = {
        run([&](std::size_t) { return input.size(); }), run([](std::size_t) { return 480; }),
        run([](std::size_t) { return 1; }), run([&](std::size_t) { return sizes(gen); })};
    // The last output lies at or before the last input sample: floor(15999 * 1.5) + 1 of them.
    const std::size_t expected = 23999;
    for (const auto& out : outputs) {
        ASSERT_EQ(out.size(), expected);
        int differing = 0;
        for (std::size_t k = 0; k < expected; ++k) {
            // Computed afresh from k instead of by adding the step repeatedly, so the reference
            // gathers no rounding error over the 23999 outputs.
            const double p = double(k) * 2.0 / 3.0;
            const auto i = std::size_t(p);
            const double frac = p - double(i);
            // The samples are promoted to int before the subtraction, so a difference of up to
            // 40000 does not overflow. The condition keeps the read of input[i + 1] inside the
            // vector.
            const double v =
                i + 1 < input.size() ? input[i] + (input[i + 1] - input[i]) * frac : input[i];
            ASSERT_LE(std::abs(out[k] - std::lrint(v)), 1) << "sample " << k;
            differing += out[k] != outputs[0][k];
        }
        EXPECT_LE(differing, 5);  // only rounding ties may go the other way
    }
}

// ---- messages ----

TEST(SessionUpdate, ShapeWithAndWithoutLanguage) {
    // Head and tail are compared as exact text, so the order of the keys is checked too. An empty
    // language must leave the key out just as nullopt does, rather than send an empty string.
    const std::string head =
        R"({"type":"session.update","session":{"type":"transcription","audio":{"input":{"format":{"type":"audio/pcm","rate":24000},"transcription":{"model":"gpt-transcribe")";
    const std::string tail = R"(},"turn_detection":null}}}})";
    EXPECT_EQ(session_update("gpt-transcribe", "vi").dump(), head + R"(,"language":"vi")" + tail);
    EXPECT_EQ(session_update("gpt-transcribe", std::nullopt).dump(), head + tail);
    EXPECT_EQ(session_update("gpt-transcribe", "").dump(), head + tail);
}

TEST(PcmBase64, LittleEndianBytesWithPadding) {
    EXPECT_EQ(pcm_base64({}), "");
    EXPECT_EQ(pcm_base64(Samples{0x0102}), "AgE=");                  // bytes 02 01
    EXPECT_EQ(pcm_base64(Samples{1, -1}), "AQD//w==");               // 01 00 ff ff
    EXPECT_EQ(pcm_base64(Samples{-2, 0x7F00, 0x0080}), "/v8Af4AA");  // fe ff 00 7f 80 00
    // n samples are 2n bytes, so the lengths run through every remainder modulo 3 and with it
    // through zero, one and two padding characters.
    for (std::size_t n = 0; n < 40; ++n) {
        const Samples s = block(n, int(n));
        EXPECT_EQ(decode_base64(pcm_base64(s)), s) << n << " samples";
    }
    EXPECT_EQ(append_message(Samples{1, -1}),
              R"({"type":"input_audio_buffer.append","audio":"AQD//w=="})");
}

TEST(RealtimeUrl, DefaultAndDerivedFromTheOverride) {
    // The environment belongs to the whole process, so the value found here is put back at the
    // end. The loop uses EXPECT so that a mismatch does not return before that.
    const auto saved = base::get_env(net::OPENAI_BASE_ENV);
    struct Case {
        const char* base;
        const char* url;
    };
    // Unset and empty both select the default. An override turns http into ws and https into wss
    // whatever the case of the letters, and a trailing slash must not become a double one.
    const std::vector<Case> cases = {
        {nullptr, "wss://api.openai.com/v1/realtime?intent=transcription"},
        {"", "wss://api.openai.com/v1/realtime?intent=transcription"},
        {"http://127.0.0.1:8080/v1", "ws://127.0.0.1:8080/v1/realtime?intent=transcription"},
        {"https://localhost:9443/v1/", "wss://localhost:9443/v1/realtime?intent=transcription"},
        {"HTTPS://localhost/v1", "wss://localhost/v1/realtime?intent=transcription"},
    };
    for (const auto& c : cases) {
        testing::set_env(net::OPENAI_BASE_ENV, c.base);
        EXPECT_EQ(realtime_url(), c.url) << (c.base ? c.base : "(unset)");
    }
    testing::set_env(net::OPENAI_BASE_ENV, saved ? saved->c_str() : nullptr);
}

// ---- the session ----

class SessionTest : public ::testing::Test {
  protected:
    // The order matters: closing first releases a reader blocked in a receive, joining then lets
    // the threads drop their references, and only after that can the count fall to the connector's
    // own one. It checks the current connector only, so a test that swaps connectors leaves the
    // earlier one unchecked here.
    void TearDown() override {
        // Let the service side end whatever is still waiting, then every thread must be gone.
        connector->socket->close_abnormal("test over");
        for (auto& s : sessions) EXPECT_TRUE(s->join_for(10)) << "session threads still running";
        sessions.clear();
        EXPECT_EQ(connector->socket.use_count(), 1) << "the session kept the connection";
    }
    RealtimeSession& session(std::optional<std::string> language = std::string("vi"),
                             Timing timing = {}) {
        // Binds the connector that is current at this call; a test that wants another one has to
        // replace it before asking for a session. The object lives behind a unique_ptr, so the
        // returned reference stays valid when the vector grows.
        sessions.push_back(std::make_unique<RealtimeSession>(
            "sk-test-123456789", "gpt-transcribe", language, FakeConnector::function(connector),
            5.0, IN_RATE, std::move(timing)));
        return *sessions.back();
    }
    // The service answers a commit with these messages.
    void answer_commit(std::vector<std::string> messages, bool then_close = false) {
        // Captures copies because the handler runs during a later send, when the parameters are
        // gone. The update and the appends pass through it too, hence the filter on COMMIT.
        connector->socket->on_text = [messages, then_close](FakeWebSocket& ws,
                                                            const std::string& text) {
            if (text != COMMIT) return;
            for (const auto& m : messages) ws.push(m);
            if (then_close) ws.close_normal();
        };
    }
    std::vector<std::string> sent() const { return connector->socket->sent(); }

    // Members are destroyed in reverse order, so the sessions go before the connector they use and
    // before the log capture.
    LogCapture logs;
    std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
    std::vector<std::unique_ptr<RealtimeSession>> sessions;
};

TEST_F(SessionTest, WholeSessionSendsUpdateBatchesAndCommit) {
    // The commit acknowledgement and the delta must not end the wait; only the completed event
    // does, and its text comes back without the surrounding white space.
    answer_commit({R"({"type":"input_audio_buffer.committed","item_id":"item_1"})",
                   R"({"type":"conversation.item.input_audio_transcription.delta","delta":"xin"})",
                   completed("  xin chào bạn \n")});
    auto& s = session().start();
    std::vector<Samples> blocks;
    // A second resampler gets the same blocks in the same order, so its output is what the
    // appended audio has to add up to, sample for sample.
    Resampler reference;
    Samples expected;
    for (int i = 0; i < 10; ++i) {
        blocks.push_back(block(480, 100 + i));
        s.feed(blocks.back());
        reference.process_into(blocks.back(), expected);
    }
    EXPECT_EQ(s.finish(5), "xin chào bạn");
    EXPECT_FALSE(s.failed());
    EXPECT_FALSE(s.error());

    const auto hs = connector->handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].url, "wss://api.openai.com/v1/realtime?intent=transcription");
    EXPECT_EQ(hs[0].headers, (net::Headers{{"Authorization", "Bearer sk-test-123456789"}}));
    EXPECT_EQ(hs[0].timeout, 5.0);

    const auto messages = sent();
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0], session_update("gpt-transcribe", "vi").dump());
    Samples audio;
    std::vector<std::size_t> sizes;
    // Skips the first message, the update, and the last, the commit; what lies between has to be
    // appends.
    for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
        const auto m = config::Json::parse(messages[i]);
        ASSERT_EQ(m.size(), 2u);
        ASSERT_EQ(m.at("type"), "input_audio_buffer.append");
        const Samples part = decode_base64(m.at("audio").get<std::string>());
        sizes.push_back(part.size());
        audio.insert(audio.end(), part.begin(), part.end());
    }
    // Four blocks fill one batch: 719 + 3 * 720 = 2879 for the first, 4 * 720 = 2880 for the next.
    // The two blocks left over, 1440 samples, go out when finish ends the stream.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2879, 2880, 1440}));
    EXPECT_EQ(audio, expected);
    EXPECT_EQ(messages.back(), COMMIT);
    EXPECT_EQ(s.sent_samples(), 7199);
    EXPECT_TRUE(logs.messages(logsetup::Level::warning).empty());
}

TEST_F(SessionTest, BatchSizesForShortRecordings) {
    struct Case {
        int blocks;
        std::vector<std::size_t> appends;
    };
    // Three blocks stay below a batch, so their 2159 samples are sent only because of finish; the
    // fifth block leaves a remainder of 720. Without a block there is no append at all, just the
    // update and the commit.
    for (const Case& c :
         std::vector<Case>{{0, {}}, {1, {719}}, {3, {2159}}, {4, {2879}}, {5, {2879, 720}}}) {
        // A fresh connection per case keeps the sent messages apart. It is installed before the
        // session is created, because that is when the session takes hold of it.
        connector = std::make_shared<FakeConnector>();
        answer_commit({completed("ok")});
        auto& s = session(std::nullopt).start();
        for (int i = 0; i < c.blocks; ++i) s.feed(block(480, i));
        EXPECT_EQ(s.finish(5), "ok");
        const auto messages = sent();
        ASSERT_EQ(messages.size(), c.appends.size() + 2) << c.blocks << " blocks";
        EXPECT_EQ(messages.front(), session_update("gpt-transcribe", std::nullopt).dump());
        for (std::size_t i = 0; i < c.appends.size(); ++i) {
            const auto m = config::Json::parse(messages[i + 1]);
            EXPECT_EQ(decode_base64(m.at("audio").get<std::string>()).size(), c.appends[i])
                << c.blocks;
        }
        EXPECT_EQ(messages.back(), COMMIT);
        // The threads hold references to the socket, so the count says something only after they
        // are joined. TearDown sees the last connector alone, so each case checks its own here.
        ASSERT_TRUE(s.join_for(10));
        EXPECT_EQ(connector->socket.use_count(), 1);
    }
}

// One way for a session to fail. Either script prepares the connector before the start or answer
// and close_after describe the reply to the commit; text is the complete message expected from
// both finish and error().
struct FailureCase {
    const char* name;
    std::function<void(FakeConnector&)> script;  // sets up the service's behaviour
    std::vector<std::string> answer;             // messages sent in answer to the commit
    bool close_after = false;                    // then a normal close
    const char* text;
};

class SessionFailures : public SessionTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SessionFailures, FinishThrowsTheFailureTextLoggedOnce) {
    const auto& c = GetParam();
    if (c.script) c.script(*connector);
    // answer_commit replaces the socket's on_text, so it is skipped when the case brings no
    // answer; otherwise it would overwrite a handler that script has just installed.
    if (!c.answer.empty() || c.close_after) answer_commit(c.answer, c.close_after);
    auto& s = session().start();
    s.feed(block(480, 1));
    expect_stream_error([&] { s.finish(5); }, c.text);
    EXPECT_TRUE(s.failed());
    EXPECT_EQ(s.error(), std::string(c.text));
    // Joined first so that a thread still winding down cannot add a second warning after the log
    // has been compared.
    ASSERT_TRUE(s.join_for(10));
    EXPECT_EQ(logs.messages(logsetup::Level::warning),
              std::vector<std::string>{std::string("Realtime loi: ") + c.text});
}

const std::string ERROR_FULL =
    R"({"type":"error","error":{"type":"invalid_request_error","code":"input_audio_buffer_commit_empty","message":"buffer too small"}})";

// A transport failure is reported as its kind followed by its message. A service error is
// "server:", the code and the message joined by spaces: with only a message the empty code leaves
// two spaces, as in "server:  slow down", and with neither part no trailing space remains.
INSTANTIATE_TEST_SUITE_P(
    Texts, SessionFailures,
    ::testing::Values(
        FailureCase{"refused",
                    [](FakeConnector& f) {
                        f.error = net::TransportError(net::FailureKind::connect,
                                                      "WinHttpSendRequest failed (12029)");
                    },
                    {},
                    false,
                    "ConnectError: WinHttpSendRequest failed (12029)"},
        FailureCase{"handshake_timeout",
                    [](FakeConnector& f) {
                        f.error = net::TransportError(net::FailureKind::timeout,
                                                      "opening handshake took over 5 s");
                    },
                    {},
                    false,
                    "TimeoutError: opening handshake took over 5 s"},
        FailureCase{"handshake_rejected",
                    [](FakeConnector& f) {
                        f.error = net::TransportError(net::FailureKind::protocol,
                                                      "HTTP 401 instead of an upgrade");
                    },
                    {},
                    false,
                    "ProtocolError: HTTP 401 instead of an upgrade"},
        FailureCase{"send_on_closed",
                    [](FakeConnector& f) { f.socket->fail_sends = true; },
                    {},
                    false,
                    "WriteError: send on a closed connection"},
        FailureCase{"error_event",
                    nullptr,
                    {ERROR_FULL},
                    false,
                    "server: input_audio_buffer_commit_empty buffer too small"},
        FailureCase{
            "error_event_empty", nullptr, {R"({"type":"error","error":{}})"}, false, "server:"},
        FailureCase{
            "error_event_without_error", nullptr, {R"({"type":"error"})"}, false, "server:"},
        FailureCase{"error_event_message_only",
                    nullptr,
                    {R"({"type":"error","error":{"message":"slow down"}})"},
                    false,
                    "server:  slow down"},
        FailureCase{
            "transcription_failed",
            nullptr,
            {R"({"type":"conversation.item.input_audio_transcription.failed","error":{"code":"audio_unintelligible","message":"no speech"}})"},
            false,
            "server: audio_unintelligible no speech"},
        FailureCase{"normal_close",
                    nullptr,
                    {R"({"type":"input_audio_buffer.committed"})"},
                    true,
                    "server dong ket noi"},
        FailureCase{"abnormal_close",
                    [](FakeConnector& f) {
                        // Acts on the commit only, so the connection is lost after the audio was
                        // taken and while finish waits for a transcript.
                        f.socket->on_text = [](FakeWebSocket& ws, const std::string& t) {
                            if (t == COMMIT) ws.close_abnormal("closed with 1011 (internal error)");
                        };
                    },
                    {},
                    false,
                    "ReadError: closed with 1011 (internal error)"},
        FailureCase{"not_an_object",
                    nullptr,
                    {"[1,2,3]"},
                    false,
                    "ProtocolError: event is not a JSON object"}),
    [](const auto& info) { return std::string(info.param.name); });

// The failure is logged after the session's lock is released: the audio thread's feed takes
// it, and must not wait while the line goes to the disk.
TEST_F(SessionTest, FailureIsLoggedWithoutHoldingTheSessionLock) {
    answer_commit({ERROR_FULL});
    auto& s = session().start();
    std::atomic<int> checked{0};
    std::atomic<bool> lock_was_free{false};
    std::thread asker;
    std::promise<void> answered;
    // The observer refers to locals of this test by reference, so it has to be removed and the
    // asker joined before they go out of scope.
    logsetup::set_observer([&](const logsetup::Record& r) {
        if (!r.message.starts_with("Realtime loi")) return;
        // queued() takes the lock as feed does; ask from another thread, with a time-out (the
        // thread is joined after the logging call has returned). The bound only ends a wait
        // that a held lock would make endless: a loaded machine that is slow to start the
        // asker must not pass for a held lock.
        auto got = answered.get_future();
        asker = std::thread([&] {
            (void)s.queued();
            answered.set_value();
        });
        // Stored and checked at the end of the test instead of being asserted inside the logging
        // call.
        lock_was_free = got.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        ++checked;
    });
    s.feed(block(480, 1));
    expect_stream_error([&] { s.finish(5); },
                        "server: input_audio_buffer_commit_empty buffer too small");
    logsetup::set_observer(nullptr);
    // If the warning did not arrive, asker was not started, and joining such a thread object would
    // throw.
    if (asker.joinable()) asker.join();
    EXPECT_EQ(checked, 1) << "logged once, before finish saw the session done";
    EXPECT_TRUE(lock_was_free);
}

TEST_F(SessionTest, IgnoredEventsAndACompletionWithoutTranscript) {
    // An event nested too deep to read is skipped like one that is not JSON.
    const std::string deep_error = R"({"type":"error","error":{"code":)" +
                                   std::string(100'000, '[') + std::string(100'000, ']') +
                                   R"(,"message":"x"}})";
    // The answers in turn are text that is not JSON, an error nested too deep, an object without a
    // type, a type that is not a string, and two events without a result. The last one has an
    // unfamiliar prefix but still counts as the completion; as it carries no transcript, the
    // result is the empty string and not a failure.
    answer_commit({"not json at all", deep_error, "{}", R"({"type":5})",
                   R"({"type":"session.created"})",
                   R"({"type":"conversation.item.input_audio_transcription.delta","delta":"x"})",
                   R"({"type":"x.transcription.completed"})"});
    auto& s = session().start();
    s.feed(block(480, 2));
    EXPECT_EQ(s.finish(5), "");
    EXPECT_FALSE(s.failed());
}

TEST_F(SessionTest, TranscriptSurvivesALaterAbnormalCloseWithoutWarning) {
    // The transcript is pushed before the connection breaks, so the reader meets it first. From
    // then on the result stands, and the broken connection must not turn it into an error.
    connector->socket->on_text = [](FakeWebSocket& ws, const std::string& t) {
        if (t != COMMIT) return;
        ws.push(completed("đã xong"));
        ws.close_abnormal("connection reset");
    };
    auto& s = session().start();
    s.feed(block(480, 3));
    EXPECT_EQ(s.finish(5), "đã xong");
    // Without the join the reader might not have met the close yet, and the checks below would
    // pass without testing anything.
    ASSERT_TRUE(s.join_for(10));
    EXPECT_FALSE(s.failed());
    EXPECT_FALSE(s.error());
    EXPECT_TRUE(logs.messages(logsetup::Level::warning).empty());
}

TEST_F(SessionTest, FinishOnAFailedConnectionReturnsAtOnce) {
    connector->error = net::TransportError(net::FailureKind::name_resolution, "host not found");
    auto time = std::make_shared<FakeTime>();
    auto& s = session("vi", FakeTime::timing(time));
    s.start();
    // Waits until the failure is recorded, so that finish finds a session already over. Only then
    // does an unchanged fake clock show that it did not wait.
    ASSERT_TRUE(s.join_for(10));
    const double before = time->read();
    expect_stream_error([&] { s.finish(5); }, "NameResolutionError: host not found");
    EXPECT_EQ(time->read(), before) << "finish waited";
}

TEST_F(SessionTest, FinishTimesOutOnItsClockAndTheSessionEndsCancelled) {
    connector->socket->echo_close = false;  // silent: never answers, never echoes our close
    auto time = std::make_shared<FakeTime>();
    auto& s = session("vi", FakeTime::timing(time));
    s.start();
    s.feed(block(480, 4));
    // The single block gives 719 samples, less than a batch, so the update is the only message
    // that goes out before finish.
    ASSERT_TRUE(wait_until([&] { return sent().size() == 1; }));
    const double before = time->read();
    expect_stream_error([&] { s.finish(4); }, "qua 4s chua co ket qua");
    // The clock is shared by the session's threads, so the total also contains the time they spend
    // releasing the reader. That is why the upper bound here is wider than the one for finish's
    // own thread below.
    const double waited = time->read() - before;
    EXPECT_GE(waited, 4.0);
    EXPECT_LT(waited, 4.0 + READER_RELEASE_SECONDS + 0.2);
    // Of that, finish's own waits: its time-out, at most one step of its wait more.
    EXPECT_LE(time->slept_by(std::this_thread::get_id()), 4.0 + 0.05);
    // The caller gets the time-out text, while the session itself ends as cancelled and keeps "da
    // huy" as its error. The late close by the service further down must not replace it.
    ASSERT_TRUE(wait_until([&] { return s.done(); }));
    EXPECT_EQ(s.error(), std::string("da huy"));
    EXPECT_TRUE(connector->socket->shut_down());
    // The reader is still held by the receive the service never answers...
    EXPECT_FALSE(s.join_for(0.05));
    // ...until the service side finally closes.
    connector->socket->close_abnormal("peer gone");
    EXPECT_TRUE(s.join_for(10));
    EXPECT_EQ(s.error(), std::string("da huy"));
    EXPECT_EQ(logs.messages(logsetup::Level::warning),
              std::vector<std::string>{"Realtime loi: da huy"});
    // finish sent the commit before it began to wait, and the cancellation added no text message
    // after it.
    EXPECT_EQ(sent().back(), COMMIT);

    // A timeout formats with no decimals, rounded.
    connector = std::make_shared<FakeConnector>();
    // Again a silent service, on a new connection but on the same clock, which keeps the time it
    // has already reached.
    connector->socket->echo_close = false;
    auto& other = session("vi", FakeTime::timing(time));
    other.start();
    expect_stream_error([&] { other.finish(2.6); }, "qua 3s chua co ket qua");
}

TEST_F(SessionTest, FeedAfterDoneOrFailureQueuesNothing) {
    answer_commit({completed("ok")});
    auto& s = session().start();
    EXPECT_EQ(s.finish(5), "ok");
    ASSERT_TRUE(s.join_for(10));
    // Compared with its own earlier value rather than with zero, since the test does not depend on
    // what is left in the queue once a session has ended.
    const auto queued = s.queued();
    s.feed(block(480, 5));
    EXPECT_EQ(s.queued(), queued);

    connector = std::make_shared<FakeConnector>();
    connector->error = net::TransportError(net::FailureKind::connect, "refused");
    // Nobody calls finish here; join_for is enough to know that the refused connection has been
    // recorded before feed is tried.
    auto& f = session().start();
    ASSERT_TRUE(f.join_for(10));
    ASSERT_TRUE(f.failed());
    const auto before = f.queued();
    f.feed(block(480, 6));
    EXPECT_EQ(f.queued(), before);

    // Before start nothing is done yet: blocks are queued.
    auto& fresh = session();
    fresh.feed(block(480, 7));
    EXPECT_EQ(fresh.queued(), 1u);
    fresh.cancel();
}

TEST_F(SessionTest, CancelBeforeTheLoopStartedOnlyQueuesTheMarker) {
    // Before start there is no connection to shut down. The session then connects as usual, sends
    // its update, meets the queued marker and ends with "ket noi dong" instead of "da huy". The
    // second cancel must not change that.
    auto& s = session();
    s.cancel();
    s.cancel();
    s.start();
    ASSERT_TRUE(s.join_for(10));
    EXPECT_EQ(s.error(), std::string("ket noi dong"));
    EXPECT_EQ(sent(), std::vector<std::string>{session_update("gpt-transcribe", "vi").dump()});

    connector = std::make_shared<FakeConnector>();
    // Here connecting fails before the marker is reached, so the connection's error is the one
    // that is kept.
    connector->error = net::TransportError(net::FailureKind::connect, "refused");
    auto& f = session();
    f.cancel();
    f.start();
    ASSERT_TRUE(f.join_for(10));
    EXPECT_EQ(f.error(), std::string("ConnectError: refused"));
}

TEST_F(SessionTest, CancelWhileStreamingFromOtherThreads) {
    connector->socket->echo_close = false;
    auto& s = session().start();
    // Six blocks make one full batch of 2879 samples and leave 1440 waiting, so exactly one append
    // follows the update and the session is cancelled with audio still unsent.
    for (int i = 0; i < 6; ++i) s.feed(block(480, i));
    ASSERT_TRUE(wait_until([&] { return sent().size() == 2; }));  // the update and one append
    // Two cancels race on purpose: the session must end once, with one error text and, as the last
    // check shows, one warning.
    std::thread a([&] { s.cancel(); });
    std::thread b([&] { s.cancel(); });
    a.join();
    b.join();
    ASSERT_TRUE(wait_until([&] { return s.done(); }));
    EXPECT_EQ(s.error(), std::string("da huy"));
    // A finish after the end reports the stored error, and a further cancel leaves it as it is.
    expect_stream_error([&] { s.finish(5); }, "da huy");
    s.cancel();
    EXPECT_EQ(s.error(), std::string("da huy"));
    EXPECT_EQ(logs.messages(logsetup::Level::warning),
              std::vector<std::string>{"Realtime loi: da huy"});
}

TEST_F(SessionTest, DroppingARunningSessionCancelsIt) {
    // This reference keeps the socket observable after the session is gone. It also explains the
    // count of 2 expected below: the connector's reference and this one.
    auto socket = connector->socket;
    {
        RealtimeSession s("sk-test-123456789", "gpt-transcribe", "vi",
                          FakeConnector::function(connector));
        s.start();
        // The update shows that the connection is open and the sender is running, so the end of
        // the scope drops a session in full operation.
        ASSERT_TRUE(wait_until([&] { return sent().size() == 1; }));
    }
    // The session's threads shut the connection down and let it go.
    EXPECT_TRUE(wait_until([&] { return socket->shut_down() && socket.use_count() == 2; }));
    EXPECT_EQ(logs.messages(logsetup::Level::warning),
              std::vector<std::string>{"Realtime loi: da huy"});
    // Nothing of the dropped session runs on into the next test.
    EXPECT_TRUE(join_all_sessions(10));
}

// Each session thread held at its very end, after it has counted itself out: what is left of
// it there is what runs on while a caller already believes the session over.
struct HeldTails {
    // Closed by the tests before start, so that each session thread stops in its tail until the
    // gate opens. ended rises only after that.
    testing::Gate gate;
    std::atomic<int> ended{0};
    static Timing timing(const std::shared_ptr<HeldTails>& tails) {
        Timing t;
        // Captures the shared_ptr and not a reference, because a tail may still run after the
        // session object is gone and needs the gate and the counter alive.
        t.tail = [tails] {
            tails->gate.pass();
            ++tails->ended;
        };
        return t;
    }
};

// Records on which thread it is destroyed: put in a capture, it tells which thread destroyed
// the session's state.
struct DestroyedOn {
    std::shared_ptr<std::atomic<std::thread::id>> where;
    // A moved-from object has a null where and stays silent. Without that, the temporaries made
    // while the capture is handed on would record the test's own thread long before the session's
    // state dies.
    ~DestroyedOn() {
        if (where) where->store(std::this_thread::get_id());
    }
    DestroyedOn(std::shared_ptr<std::atomic<std::thread::id>> w) : where(std::move(w)) {}
    // Has to be written out: the destructor above suppresses the implicit move, and moves would
    // otherwise become copies that record when they are destroyed.
    DestroyedOn(DestroyedOn&& other) noexcept : where(std::move(other.where)) {}
    DestroyedOn(const DestroyedOn& other) = default;
};

TEST_F(SessionTest, JoinReturnsOnlyOnceEveryThreadHasWhollyEnded) {
    auto tails = std::make_shared<HeldTails>();
    tails->gate.close();
    answer_commit({completed("xong")});
    auto& s = session("vi", HeldTails::timing(tails));
    s.start();
    s.feed(block(480, 1));
    EXPECT_EQ(s.finish(5), "xong");
    // finish returns as soon as the transcript is there, so this wait is what ensures that both
    // threads really are in their tails before the join begins.
    ASSERT_TRUE(tails->gate.wait_arrivals(2)) << "the sender and the reader reach their ends";
    // The counter is read right after join_for, on the same thread, so it shows how many tails
    // were done at the moment of return. Reading it later could hide a join that came back too
    // early.
    auto joined = std::async(std::launch::async, [&] {
        const bool over = s.join_for(10);
        return std::make_pair(over, tails->ended.load());
    });
    // A join cannot be over while a thread is held in its tail.
    EXPECT_EQ(joined.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    tails->gate.open();
    const auto [over, ended] = joined.get();
    EXPECT_TRUE(over);
    EXPECT_EQ(ended, 2) << "join_for returned while a session thread still ran";
}

TEST_F(SessionTest, ADroppedSessionsThreadsEndOnItsStateAndAreJoinedBeforeTheProgramEnds) {
    auto tails = std::make_shared<HeldTails>();
    tails->gate.close();
    auto destroyed = std::make_shared<std::atomic<std::thread::id>>();
    answer_commit({completed("xong")});
    {
        // The marker travels inside the connect function, which the session keeps in its state, so
        // the marker's destruction tells when and where that state is destroyed.
        net::WebSocketConnect connect = [inner = FakeConnector::function(connector),
                                         marker = DestroyedOn(destroyed)](
                                            const std::string& url, const net::Headers& headers,
                                            double timeout) { return inner(url, headers, timeout); };
        // A local session instead of one from the fixture's list, so that the closing brace
        // destroys it while both threads are held at the gate.
        RealtimeSession s("sk-test-123456789", "gpt-transcribe", "vi", std::move(connect), 5.0,
                          IN_RATE, HeldTails::timing(tails));
        s.start();
        s.feed(block(480, 1));
        EXPECT_EQ(s.finish(5), "xong");
        ASSERT_TRUE(tails->gate.wait_arrivals(2));
    }
    // The session is gone while both of its threads still run: they hold its state alive.
    EXPECT_EQ(destroyed->load(), std::thread::id());
    // Opened only after the check that no destruction was recorded: a default thread id means that
    // nothing has been stored yet. Once released, the threads could let the state go at any time.
    tails->gate.open();
    EXPECT_TRUE(join_all_sessions(10));
    EXPECT_EQ(tails->ended, 2);
    // The state went with the last join, on the joining thread, never on a thread of its own.
    EXPECT_EQ(destroyed->load(), std::this_thread::get_id());
    // With a time-out of 0 this can succeed only if the join above has already removed the dropped
    // session from what is waited for.
    EXPECT_TRUE(join_all_sessions(0)) << "nothing is left to wait for";
}

}  // namespace
}  // namespace kalvoora::realtime
