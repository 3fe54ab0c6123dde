// The real WinHTTP transport and both recognizers against the local stand-in (apisim) over
// real sockets. tests/scripts/win_net_apisim.sh starts the stand-in and runs these; without
// it (VOZARI_APISIM_HTTP unset) they fail.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "kalvoora/ai.h"
#include "kalvoora/config.h"
#include "kalvoora/gemini.h"
#include "kalvoora/net.h"
#include "winnet_support.h"

namespace kalvoora {
namespace {

using config::Json;
using winnet::env;
using winnet::wav_file;

// Both providers' clients get this one key, so a test can look for it in either header form: after
// "Bearer " in authorization, or bare in x-goog-api-key.
const std::string WINHTTP_KEY = "sk-winhttp-test-0123456789abcdef";

class WinNet : public winnet::ApiSimTest {
  protected:
    void SetUp() override {
        ApiSimTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so this has to look
        // for it before going on to use base().
        if (HasFatalFailure()) return;
        // gemini::make_client takes only a key and a time-out, so its address goes in through the
        // environment; openai() passes its own as an argument.
        _putenv_s(net::GEMINI_BASE_ENV, base().c_str());
        cfg.set("transcribe_model", "gpt-transcribe");
        cfg.set("transcribe_fallback_model", "gpt-4o-transcribe");
    }
    // The environment belongs to the process, not to the fixture, so the address set in SetUp
    // would otherwise reach tests that run later. GoogleTest calls TearDown even after a fatal
    // failure in SetUp.
    void TearDown() override { _putenv_s(net::GEMINI_BASE_ENV, ""); }

    void script(const Json& steps) { control("/_sim/script", steps.dump()); }
    // The HTTP requests received: the stand-in records a realtime session when its link closes,
    // which can come after this test's reset when the realtime tests ran just before.
    Json received() {
        Json r = Json::array();
        for (const auto& one : control("/_sim/requests", "")) {
            if (one["endpoint"] != "realtime") r.push_back(one);
        }
        return r;
    }
    // Reading the records does not use them up, so tests call received() again afterwards for
    // details. A wrong count ends only this helper; the calling test carries on.
    void expect_clean_requests(std::size_t count) {
        Json r = received();
        ASSERT_EQ(r.size(), count) << r.dump(1);
        for (const auto& one : r) EXPECT_TRUE(one["problems"].empty()) << one.dump(1);
    }
    ai::Client openai(double timeout = 10, const std::string& address = "") {
        return ai::make_client(WINHTTP_KEY, timeout, address.empty() ? base() + "/v1" : address);
    }

    // GoogleTest builds a new fixture object for each test, so settings changed in one test start
    // again from the defaults in the next.
    config::Settings cfg{config::DEFAULTS()};
};

TEST_F(WinNet, TranscriptionAndCleanupOverHttp) {
    cfg.set("language", "vi");
    cfg.set("transcribe_prompt", "Zalo, email");
    // The scripted transcript has outer spaces and a doubled word. Transcription removes only the
    // spaces; the doubling goes with the cleanup reply, whose loi_noi tags must not reach the
    // final text.
    script(Json::array(
        {{{"endpoint", "transcriptions"},
          {"json", {{"text", " ờ tôi tôi muốn đặt bàn cho hai người "}}}},
         {{"endpoint", "chat"},
          {"json",
           {{"choices",
             Json::array(
                 {{{"message",
                    {{"content", "<loi_noi>Tôi muốn đặt bàn cho hai người.</loi_noi>"}}}}})}}}}}));
    ai::Transcriber t(cfg);
    auto client = openai();
    std::string raw = t.transcribe(client, wav_file());
    EXPECT_EQ(raw, "ờ tôi tôi muốn đặt bàn cho hai người");
    auto [text, verbatim] = ai::finalize_text(client, raw, "viet_gon", cfg);
    EXPECT_EQ(text, "Tôi muốn đặt bàn cho hai người.");
    EXPECT_FALSE(verbatim);
    expect_clean_requests(2);
    Json r = received();
    EXPECT_EQ(r[0]["headers"]["authorization"], "Bearer " + WINHTTP_KEY);
    EXPECT_EQ(r[0]["body"]["file"]["wav"]["data_bytes"], 8000);
    EXPECT_EQ(r[0]["body"]["language"], "vi");
    EXPECT_EQ(r[0]["body"]["prompt"], "Zalo, email");
    // Compared with raw as returned, which proves that the trimmed transcript is what goes to
    // cleanup, on a line of its own between the tags.
    EXPECT_EQ(r[1]["body"]["messages"][1]["content"], "<loi_noi>\n" + raw + "\n</loi_noi>");
}

TEST_F(WinNet, GeminiInEachMode) {
    // The model's JSON answer travels as a string inside the service's JSON, hence the dump()
    // below: the recognizer has to parse twice and then pick the field of the requested mode.
    Json clean_reply = {{"nguyen_van", "ờ xin chào"}, {"viet_gon", "Xin chào."}};
    script(Json::array(
        {{{"endpoint", "generate"}},
         {{"endpoint", "generate"},
          {"json",
           {{"candidates",
             Json::array({{{"content",
                            {{"parts", Json::array({{{"text", clean_reply.dump()}}})}}}}})}}}}}));
    // The second argument is the function called to wait between attempts; an empty one keeps a
    // retry from really sleeping.
    gemini::GeminiTranscriber t(cfg, [](double) {});
    auto client = gemini::make_client(WINHTTP_KEY, 10);
    EXPECT_EQ(t.transcribe(client, wav_file(), "nguyen_van", 10),
              (std::pair<std::string, bool>{"xin chào", false}));
    EXPECT_EQ(t.transcribe(client, wav_file(), "viet_gon", 10),
              (std::pair<std::string, bool>{"Xin chào.", false}));
    expect_clean_requests(2);
    Json r = received();
    EXPECT_EQ(r[0]["headers"]["x-goog-api-key"], WINHTTP_KEY);
    // The mode decides the reply format: nguyen_van asks for plain text, viet_gon for JSON holding
    // both versions.
    EXPECT_EQ(r[0]["body"]["generationConfig"]["responseMimeType"], "text/plain");
    EXPECT_EQ(r[1]["body"]["generationConfig"]["responseMimeType"], "application/json");
    EXPECT_EQ(r[1]["body"]["contents"][0]["parts"][0]["inlineData"]["data"]["sample_rate"], 16000);
}

TEST_F(WinNet, KeyChecksOfBothProviders) {
    auto client = openai();
    EXPECT_EQ(ai::check_key(WINHTTP_KEY, 10, &client), "ok");
    auto g = gemini::make_client(WINHTTP_KEY, 10);
    EXPECT_EQ(gemini::check_key(WINHTTP_KEY, 10, &g), "ok");
    // An exhausted quota still shows that the key was recognised, so 429 gives "ok_limited", while
    // 401 gives "invalid". The Gemini check asks the models endpoint, the other one sends a small
    // chat.
    script(Json::array({{{"endpoint", "models"},
                         {"status", 429},
                         {"json", {{"error", {{"code", 429}, {"status", "RESOURCE_EXHAUSTED"}}}}}},
                        {{"endpoint", "chat"},
                         {"status", 401},
                         {"json", {{"error", {{"message", "Incorrect API key provided"}}}}}}}));
    EXPECT_EQ(gemini::check_key(WINHTTP_KEY, 10, &g), "ok_limited");
    EXPECT_EQ(ai::check_key(WINHTTP_KEY, 10, &client), "invalid");
    // Four checks and four requests: not even the 429 was tried again.
    expect_clean_requests(4);
}

TEST_F(WinNet, AuthenticationAndQuotaAnswers) {
    struct Case {
        int status;
        Json error;
        std::string code;
    };
    // Status 429 alone does not settle the code: an exhausted quota is E5, a passing rate limit
    // E3. The quota cases vary where the sign of it sits: in type with no message, beside an
    // unfamiliar code, or only in a message about billing while type says "requests".
    std::vector<Case> cases = {
        {401,
         {{"message", "Incorrect API key provided"},
          {"type", "invalid_request_error"},
          {"code", "invalid_api_key"}},
         "E1"},
        {429,
         {{"message", "You exceeded your current quota"},
          {"type", "insufficient_quota"},
          {"code", "insufficient_quota"}},
         "E5"},
        {429, {{"type", "insufficient_quota"}}, "E5"},
        {429,
         {{"message", "Request blocked"},
          {"type", "insufficient_quota"},
          {"code", "credit_balance_exhausted"}},
         "E5"},
        {429, {{"message", "Check your plan and billing details"}, {"type", "requests"}}, "E5"},
        {429,
         {{"message", "Rate limit reached"}, {"type", "requests"}, {"code", "rate_limit_exceeded"}},
         "E3"},
    };
    Json steps = Json::array();
    // Steps are queued in the order of the table, so the loop below meets each answer beside its
    // expected code.
    for (const auto& c : cases)
        steps.push_back(
            {{"endpoint", "transcriptions"}, {"status", c.status}, {"json", {{"error", c.error}}}});
    script(steps);
    ai::Transcriber t(cfg);
    for (const auto& c : cases) {
        try {
            t.transcribe(openai(), wav_file());
            // Records the failure without leaving the loop, so one wrong case does not hide those
            // after it.
            ADD_FAILURE() << "no error";
        } catch (const ai::AIError& e) {
            EXPECT_EQ(e.code, c.code) << c.error.dump();
        }
    }
    script(
        Json::array({{{"endpoint", "generate"},
                      {"status", 429},
                      {"json", {{"error", {{"code", 429}, {"status", "RESOURCE_EXHAUSTED"}}}}}}}));
    gemini::GeminiTranscriber g(cfg, [](double) {});
    try {
        g.transcribe(gemini::make_client(WINHTTP_KEY, 10), wav_file(), "nguyen_van", 10);
        ADD_FAILURE() << "no error";
    } catch (const ai::AIError& e) {
        // The same status from Gemini has a code of its own, E6 rather than E5.
        EXPECT_EQ(e.code, "E6");
    }
    // Six table cases and one Gemini call make seven requests, so none of these 429 answers caused
    // a retry.
    expect_clean_requests(cases.size() + 1);
}

TEST_F(WinNet, OverloadedGeminiIsRetried) {
    Json overloaded = {{"error",
                        {{"code", 503},
                         {"message", "The model is overloaded. Please try again later."},
                         {"status", "UNAVAILABLE"}}}};
    script(Json::array({{{"endpoint", "generate"}, {"status", 503}, {"json", overloaded}},
                        {{"endpoint", "generate"}}}));
    std::vector<double> waits;
    // Stores each requested wait instead of sleeping, which keeps the test quick and lets the
    // delay be compared exactly.
    gemini::GeminiTranscriber t(cfg, [&](double s) { waits.push_back(s); });
    EXPECT_EQ(
        t.transcribe(gemini::make_client(WINHTTP_KEY, 10), wav_file(), "nguyen_van", 10).first,
        "xin chào");
    EXPECT_EQ(waits, std::vector<double>{1.0});
    Json r = received();
    // Has to be fatal: the next line indexes both records.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0]["target"], r[1]["target"]);  // rotated to the next model
}

TEST_F(WinNet, SlowAnswerFailsWithTheTimeoutKind) {
    script(Json::array({{{"endpoint", "chat"}, {"delay_ms", 4000}}}));
    auto started = std::chrono::steady_clock::now();
    // Sent straight through the transport, because the failure kind is visible only there; the
    // recognizer turns it into a status word.
    net::Request r{"POST",
                   base() + "/v1/chat/completions",
                   {{"Authorization", "Bearer x"}, {"Content-Type", "application/json"}},
                   R"({"model": "m", "messages": [{"role": "user", "content": "hi"}]})",
                   1.0};
    try {
        net::system_transport()->send(r);
        ADD_FAILURE() << "the late answer was accepted";
    } catch (const net::TransportError& e) {
        EXPECT_EQ(e.kind, net::FailureKind::timeout) << e.what();
    }
    std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
    // The limit is 1 s and the answer comes after 4 s, so a bound of 3 s leaves room for a slow
    // machine yet still fails a transport that waits for the whole answer.
    EXPECT_LT(spent.count(), 3.0);
    // Through the recognizer the same becomes a network status.
    script(Json::array({{{"endpoint", "chat"}, {"delay_ms", 4000}}}));
    auto client = openai(1.0);
    EXPECT_EQ(ai::check_key(WINHTTP_KEY, 1, &client), "network");
}

TEST_F(WinNet, BrokenAnswersBecomeFailures) {
    struct Case {
        const char* name;
        Json step;
        std::string detail_start;
        double timeout = 10;  // reading 32 MB under Wine can take longer on a loaded machine
    };
    // A lost link and an oversized body count as connection errors, an unreadable or wrongly
    // shaped body as a validation error; all share code E3 and differ in detail. The invalid UTF-8
    // goes as base64 because JSON text cannot carry those bytes. The enormous body exceeds the
    // limit by just 1024 bytes.
    for (const auto& c : std::vector<Case>{
             {"dropped", {{"drop", true}}, "APIConnectionError"},
             {"malformed", {{"body", "{\"text\": "}}, "APIResponseValidationError"},
             {"empty", {{"body", ""}}, "APIResponseValidationError"},
             {"not UTF-8",
              {{"body_b64", gemini::_base64("{\"text\": \"\xff\xfe\"}")}},
              "APIResponseValidationError"},
             {"wrong type", {{"json", {{"text", Json::array({1})}}}}, "APIResponseValidationError"},
             {"enormous", {{"big", net::MAX_RESPONSE_BYTES + 1024}}, "APIConnectionError", 60},
         }) {
        SCOPED_TRACE(c.name);
        // A copy, since the table is const; the endpoint is added here so that each row lists only
        // what is broken.
        Json step = c.step;
        step["endpoint"] = "transcriptions";
        script(Json::array({step}));
        ai::Transcriber t(cfg);
        try {
            t.transcribe(openai(c.timeout), wav_file());
            ADD_FAILURE() << "no error";
        } catch (const ai::AIError& e) {
            EXPECT_EQ(e.code, "E3");
            // rfind with position 0 can match only at the start, so this is a prefix test; the
            // rest of the detail is free to vary.
            EXPECT_EQ(e.detail.rfind(c.detail_start, 0), 0u) << e.detail;
        }
    }
}

TEST_F(WinNet, ClosedPortFailsAtOnceWithTheConnectKind) {
    // Port 9 on the loopback: nothing listens there in the test machine.
    net::Request r{"GET", "http://127.0.0.1:9/", {}, "", 5};
    auto started = std::chrono::steady_clock::now();
    try {
        net::system_transport()->send(r);
        ADD_FAILURE() << "connected";
    } catch (const net::TransportError& e) {
        EXPECT_EQ(e.kind, net::FailureKind::connect) << e.what();
    }
    std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
    // Below the request's own 5 s limit, so a refusal that merely ran into the time-out would fail
    // here.
    EXPECT_LT(spent.count(), 4.0);
}

TEST_F(WinNet, HttpsWithTheTrustedTestAuthority) {
    std::string port = env("VOZARI_APISIM_HTTPS");
    ASSERT_FALSE(port.empty());
    ai::Transcriber t(cfg);
    // Uses the name localhost because the certificate is checked against the host in the address;
    // the same server reached by IP is refused in the next test.
    EXPECT_EQ(t.transcribe(openai(10, "https://localhost:" + port + "/v1"), wav_file()),
              "xin chào");
    Json r = received();
    ASSERT_EQ(r.size(), 1u);
    // Recorded by the server side, so it proves the request really came over TLS.
    EXPECT_EQ(r[0]["tls"], true);
}

TEST_F(WinNet, UntrustedCertificateIsRefusedWithTheTlsKind) {
    std::string port = env("VOZARI_APISIM_UNTRUSTED");
    ASSERT_FALSE(port.empty());
    net::Request r{"GET",
                   "https://localhost:" + port + "/v1beta/models?pageSize=1",
                   {{"x-goog-api-key", "k"}},
                   "",
                   5};
    try {
        net::system_transport()->send(r);
        ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const net::TransportError& e) {
        EXPECT_EQ(e.kind, net::FailureKind::tls) << e.what() << " (" << e.system_code << ")";
    }
    // The trusted authority's server reached by its IP address: the name does not match.
    std::string trusted = env("VOZARI_APISIM_HTTPS");
    net::Request by_ip{"GET",
                       "https://127.0.0.1:" + trusted + "/v1beta/models?pageSize=1",
                       {{"x-goog-api-key", "k"}},
                       "",
                       5};
    // Only the host differs from an address that works, so the refusal comes from the name check.
    // Any TransportError passes here, whatever its kind.
    EXPECT_THROW(net::system_transport()->send(by_ip), net::TransportError);
}

}  // namespace
}  // namespace kalvoora
