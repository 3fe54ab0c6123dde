// The OpenAI recognizer over the fake transport: wire form, error mapping, the model switch,
// the clean-up step and the key check.
#include <cstdlib>

#include <gtest/gtest.h>

#include "fake_transport.h"
#include "kalvoora/ai.h"
#include "kalvoora/base.h"
#include "kalvoora/config.h"

namespace kalvoora::ai {
namespace {

using config::Json;
using testing::FakeTransport;
using testing::LogCapture;

const std::string KEY = "sk-test-0123456789abcdefABCDEF";
const std::string OPENAI_WAV =
    std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16) + std::string("\x00\x01\xff", 3);

std::string error_body(const std::string& message, const std::string& type, const Json& code = nullptr) {
    return Json{{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", code}}}}.dump();
}

class OpenAITest : public ::testing::Test {
protected:
    OpenAITest() : cfg(config::DEFAULTS()) {
        cfg.set("transcribe_model", "model-a");
        cfg.set("transcribe_fallback_model", "model-b");
        cfg.set("cleanup_model", "tidy-model");
    }
    Client client(const std::optional<std::string>& base = std::string("http://sim.test/v1")) {
        return make_client(KEY, 7.5, base, fake);
    }
    std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>();
    config::Settings cfg;
};

// ---- transcription on the wire ----

TEST_F(OpenAITest, TranscriptionSendsMultipartWithOnlyTheSetFields) {
    struct Case {
        const char* language;
        const char* prompt;
        bool expect_language;
        bool expect_prompt;
    };
    for (auto c : {Case{"vi", "", true, false}, Case{"auto", "từ khoá: Zalo", false, true},
                   Case{"en", "x", true, true}}) {
        SCOPED_TRACE(c.language);
        fake->requests.clear();
        cfg.set("language", c.language);
        cfg.set("transcribe_prompt", c.prompt);
        fake->reply(200, R"({"text": "  xin chào  "})");
        Transcriber t(cfg);
        EXPECT_EQ(t.transcribe(client(), OPENAI_WAV), "xin chào");
        ASSERT_EQ(fake->requests.size(), 1u);
        const auto& r = fake->requests[0];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.url, "http://sim.test/v1/audio/transcriptions");
        EXPECT_EQ(testing::header_of(r, "authorization"), "Bearer " + KEY);
        EXPECT_DOUBLE_EQ(r.timeout_seconds, 7.5);
        auto form = testing::parse_form(r);
        EXPECT_EQ(form["model"].value, "model-a");
        EXPECT_EQ(form["file"].value, OPENAI_WAV);
        EXPECT_EQ(form["file"].filename, "audio.wav");
        EXPECT_EQ(form["file"].content_type, "audio/wav");
        EXPECT_EQ(form.count("language"), c.expect_language ? 1u : 0u);
        if (c.expect_language) {
            EXPECT_EQ(form["language"].value, c.language);
        }
        EXPECT_EQ(form.count("prompt"), c.expect_prompt ? 1u : 0u);
        if (c.expect_prompt) {
            EXPECT_EQ(form["prompt"].value, c.prompt);
        }
        EXPECT_EQ(form.size(), 2u + c.expect_language + c.expect_prompt);
    }
}

TEST_F(OpenAITest, TranscriptionBodyIsThePlainFormOfItsFields) {
    std::string minute(1'920'044, '\0');
    for (std::size_t i = 0; i < minute.size(); ++i) minute[i] = char(i * 7919 % 251);
    cfg.set("language", "vi");
    cfg.set("transcribe_prompt", "Từ vựng: Zalo, \"email\", phở — “ngoặc” …");
    for (const std::string* wav : {&OPENAI_WAV, static_cast<const std::string*>(&minute)}) {
        SCOPED_TRACE(wav->size());
        fake->requests.clear();
        fake->reply(200, R"({"text": "xin chào"})");
        Transcriber(cfg).transcribe(client(), *wav);
        ASSERT_EQ(fake->requests.size(), 1u);
        const auto& r = fake->requests[0];
        // The texts as the form carries them (what they say is the test above's concern), the
        // audio as it was given, in the order the fields are sent.
        auto form = testing::parse_form(r);
        ASSERT_EQ(form.size(), 4u);
        const std::vector<net::FormPart> fields = {{"model", form["model"].value, "", ""},
                                                   {"file", *wav, "audio.wav", "audio/wav"},
                                                   {"language", form["language"].value, "", ""},
                                                   {"prompt", form["prompt"].value, "", ""}};
        EXPECT_TRUE(r.body == testing::plain_form(fields, testing::boundary_of(r)));
    }
}

TEST_F(OpenAITest, BaseAddressComesFromArgumentThenEnvironmentThenDefault) {
    testing::set_env(net::OPENAI_BASE_ENV, nullptr);
    EXPECT_EQ(make_client(KEY, 5, std::nullopt, fake).base_url, "https://api.openai.com/v1");
    testing::set_env(net::OPENAI_BASE_ENV, "http://127.0.0.1:9/v1/");
    EXPECT_EQ(make_client(KEY, 5, std::nullopt, fake).base_url, "http://127.0.0.1:9/v1");
    EXPECT_EQ(make_client(KEY, 5, std::string("https://proxy.example/v1"), fake).base_url,
              "https://proxy.example/v1");
    testing::set_env(net::OPENAI_BASE_ENV, nullptr);
    EXPECT_EQ(make_client(KEY, 5, std::nullopt, fake).max_retries, 0);
}

TEST_F(OpenAITest, TranscriptionAnswerShapes) {
    struct Case {
        std::string body;
        std::string text;  // expected text, or the expected error code prefixed with '!'
    };
    const std::string huge = R"({"text": ")" + std::string(net::MAX_RESPONSE_BYTES, 'a') + "\"}";
    for (const auto& c : std::vector<Case>{
             {R"("  only a string ")", "only a string"},
             {R"({"text": null})", ""},
             {R"({"language": "vi"})", ""},
             {R"({"text": "\u00a0 chào\n"})", "chào"},
             {R"({"text": 5})", "!E3: APIResponseValidationError"},
             {R"([1, 2])", "!E3: APIResponseValidationError"},
             {R"({"text": "cut)", "!E3: APIResponseValidationError"},
             {"", "!E3: APIResponseValidationError"},
             {"{\"text\": \"\xff\xfe\"}", "!E3: APIResponseValidationError"},
             {"<html>bad gateway</html>", "!E3: APIResponseValidationError"},
             {huge, "!E3: APIResponseValidationError"},
         }) {
        SCOPED_TRACE(c.body.substr(0, 40));
        fake->reply(200, c.body);
        Transcriber t(cfg);
        if (c.text.starts_with("!")) {
            try {
                t.transcribe(client(), OPENAI_WAV);
                ADD_FAILURE() << "no error";
            } catch (const AIError& e) {
                EXPECT_TRUE(std::string(e.what()).starts_with(c.text.substr(1))) << e.what();
            }
        } else {
            EXPECT_EQ(t.transcribe(client(), OPENAI_WAV), c.text);
        }
    }
}

// ---- error mapping ----

struct MapCase {
    const char* name;
    int status;
    std::string body;
    std::string code;
    std::string detail_prefix;
};

TEST_F(OpenAITest, TranscriptionFailuresMapToCodes) {
    std::vector<MapCase> cases = {
        {"401", 401, error_body("Incorrect API key provided", "invalid_request_error", "invalid_api_key"), "E1",
         "AuthenticationError"},
        {"429 quota code", 429, error_body("You exceeded your current quota", "insufficient_quota", "insufficient_quota"),
         "E5", "insufficient_quota"},
        {"429 billing message", 429, error_body("Please check your billing details", "requests"), "E5",
         "insufficient_quota"},
        {"429 type only", 429, R"({"error": {"type": "insufficient_quota"}})", "E5", "insufficient_quota"},
        {"429 code beside no error member", 429, R"({"code": "billing_not_active", "message": "x"})", "E5",
         "insufficient_quota"},
        {"429 hard limit", 429, error_body("limit", "requests", "billing_hard_limit_reached"), "E5",
         "insufficient_quota"},
        {"429 new type, unknown code", 429, error_body("Your account is out of credit", "insufficient_quota", "x_y"),
         "E5", "insufficient_quota"},
        {"429 rate limit", 429, error_body("Rate limit reached for requests", "requests", "rate_limit_exceeded"), "E3",
         "RateLimitError: Error code: 429 - Rate limit reached"},
        {"429 not JSON", 429, "slow down", "E3", "RateLimitError: Error code: 429 - slow down"},
        {"500", 500, error_body("The server had an error", "server_error"), "E3",
         "InternalServerError: Error code: 500 - The server had an error"},
        {"403", 403, error_body("Country not supported", "invalid_request_error", "unsupported_country"), "E3",
         "PermissionDeniedError"},
        {"422 error not an object", 422, R"({"error": "gone"})", "E3", "UnprocessableEntityError: Error code: 422 - HTTP 422"},
        {"502 empty", 502, "", "E3", "InternalServerError: Error code: 502 - HTTP 502"},
        {"400 not UTF-8", 400, "\xff\xfe\x80 bad", "E3", "BadRequestError: Error code: 400 - "},
    };
    // The service now reports an account without credit with these codes as well.
    for (const char* code : {"credit_balance_exhausted", "organization_spend_limit_exceeded",
                             "project_spend_limit_exceeded", "organization_usage_limit_exceeded"})
        cases.push_back({code, 429, error_body("Request blocked", "insufficient_quota", code), "E5",
                         "insufficient_quota"});
    cases.push_back({"credit code alone", 429, error_body("Request blocked", "requests", "credit_balance_exhausted"),
                     "E5", "insufficient_quota"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->reply(c.status, c.body);
        Transcriber t(cfg);
        try {
            t.transcribe(client(), OPENAI_WAV);
            ADD_FAILURE() << "no error";
        } catch (const AIError& e) {
            EXPECT_EQ(e.code, c.code);
            EXPECT_TRUE(e.detail.starts_with(c.detail_prefix)) << e.detail;
            EXPECT_TRUE(base::is_valid_utf8(e.what()));
        }
    }
    EXPECT_EQ(fake->requests.size(), cases.size());  // no retries
}

// Answers nested too deep to read are unreadable answers, like text that is not JSON.
TEST_F(OpenAITest, AnswersNestedTooDeepAreUnreadable) {
    const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
    const std::vector<MapCase> cases = {
        {"429", 429, R"({"error": {"message": "slow", "code": )" + deep + "}}", "E3",
         R"(RateLimitError: Error code: 429 - {"error": {"message": "slow", "code": [[[)"},
        {"200", 200, R"({"text": )" + deep + "}", "E3", "APIResponseValidationError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->reply(c.status, c.body);
        Transcriber t(cfg);
        try {
            t.transcribe(client(), OPENAI_WAV);
            ADD_FAILURE() << "no error";
        } catch (const AIError& e) {
            EXPECT_EQ(e.code, c.code);
            EXPECT_TRUE(e.detail.starts_with(c.detail_prefix)) << e.detail.substr(0, 200);
        }
    }
}

TEST_F(OpenAITest, TransportFailuresAreConnectionErrors) {
    for (auto [kind, name] : {std::pair{net::FailureKind::connect, "APIConnectionError"},
                              std::pair{net::FailureKind::tls, "APIConnectionError"},
                              std::pair{net::FailureKind::timeout, "APITimeoutError"},
                              std::pair{net::FailureKind::read, "APIConnectionError"}}) {
        fake->fail(kind);
        Transcriber t(cfg);
        try {
            t.transcribe(client(), OPENAI_WAV);
            ADD_FAILURE() << "no error";
        } catch (const AIError& e) {
            EXPECT_EQ(e.code, "E3");
            EXPECT_TRUE(e.detail.starts_with(std::string(name) + ": ")) << e.detail;
        }
    }
}

TEST_F(OpenAITest, KeyEchoedByTheServiceNeverReachesErrorsOrLog) {
    LogCapture logs;
    fake->reply(500, error_body("upstream said: bad key " + KEY + " for you", "server_error"));
    fake->fail(net::FailureKind::connect, "could not reach host?key=" + KEY);
    fake->reply(429, error_body("quota for " + KEY, "insufficient_quota"));
    Transcriber t(cfg);
    for (int i = 0; i < 2; ++i) {
        try {
            t.transcribe(client(), OPENAI_WAV);
        } catch (const AIError& e) {
            EXPECT_EQ(std::string(e.what()).find(KEY), std::string::npos) << e.what();
        }
    }
    cfg.set("mode", "viet_gon");
    finalize_text(client(), "ờ ờ tôi tôi muốn đặt bàn", "viet_gon", cfg);
    ASSERT_FALSE(logs.records().empty());
    for (const auto& r : logs.records()) EXPECT_EQ(r.line.find(KEY), std::string::npos) << r.line;
}

// ---- the model switch ----

TEST_F(OpenAITest, MissingPrimaryModelSwitchesOnceAndForGood) {
    LogCapture logs;
    fake->reply(404, error_body("The model `model-a` does not exist", "invalid_request_error", "model_not_found"));
    fake->reply(200, R"({"text": "một"})");
    fake->reply(200, R"({"text": "hai"})");
    Transcriber t(cfg);
    EXPECT_EQ(t.transcribe(client(), OPENAI_WAV), "một");
    EXPECT_TRUE(t.uses_fallback());
    EXPECT_EQ(testing::warnings_of(logs, "kalvoora.ai"),
              std::vector<std::string>{"Model chep 'model-a' khong dung duoc, chuyen sang 'model-b'"});
    cfg.set("transcribe_model", "model-c");  // the switch outlives any later setting
    EXPECT_EQ(t.transcribe(client(), OPENAI_WAV), "hai");
    ASSERT_EQ(fake->requests.size(), 3u);
    EXPECT_EQ(testing::parse_form(fake->requests[0])["model"].value, "model-a");
    EXPECT_EQ(testing::parse_form(fake->requests[1])["model"].value, "model-b");
    EXPECT_EQ(testing::parse_form(fake->requests[2])["model"].value, "model-b");

    // A failure of the fallback model is mapped and never retried with the primary.
    fake->reply(404, error_body("gone too", "invalid_request_error"));
    EXPECT_THROW(t.transcribe(client(), OPENAI_WAV), AIError);
    EXPECT_EQ(fake->requests.size(), 4u);
    EXPECT_EQ(testing::warnings_of(logs, "kalvoora.ai").size(), 1u);
}

TEST_F(OpenAITest, WhenTheModelSwitchApplies) {
    struct Case {
        const char* name;
        std::string fallback;
        int status;
        std::string message;
        bool switches;
    };
    for (const auto& c : std::vector<Case>{
             {"404", "model-b", 404, "Not found", true},
             {"400 does not exist", "model-b", 400, "The Model 'model-a' does NOT EXIST", true},
             {"400 not found", "model-b", 400, "model not found", true},
             {"400 no access", "model-b", 400, "Project does not have access to model model-a", true},
             {"400 invalid model", "model-b", 400, "Invalid model name", true},
             {"400 without the word", "model-b", 400, "Audio file does not exist", false},
             {"400 model, other reason", "model-b", 400, "model input too long", false},
             {"404 empty fallback", "", 404, "Not found", false},
             {"404 equal fallback", "model-a", 404, "Not found", false},
             {"500", "model-b", 500, "model not found", false},
         }) {
        SCOPED_TRACE(c.name);
        fake->requests.clear();
        cfg.set("transcribe_fallback_model", c.fallback);
        fake->reply(c.status, error_body(c.message, "invalid_request_error"));
        if (c.switches) fake->reply(200, R"({"text": "ok"})");
        Transcriber t(cfg);
        if (c.switches) {
            EXPECT_EQ(t.transcribe(client(), OPENAI_WAV), "ok");
            EXPECT_EQ(fake->requests.size(), 2u);
        } else {
            try {
                t.transcribe(client(), OPENAI_WAV);
                ADD_FAILURE() << "no error";
            } catch (const AIError& e) {
                EXPECT_EQ(e.code, "E3");
            }
            EXPECT_EQ(fake->requests.size(), 1u);
            EXPECT_FALSE(t.uses_fallback());
        }
    }
}

// ---- clean-up ----

Json chat_answer(const Json& content) {
    return Json{{"id", "x"}, {"choices", Json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}})}};
}

TEST_F(OpenAITest, CleanupRequestAndTagRemoval) {
    const std::string raw = "ờ thì là tôi tôi muốn đặt bàn cho hai người tối nay";
    fake->reply(200, chat_answer("<loi_noi>\nTôi muốn đặt bàn cho hai người tối nay.\n</loi_noi>").dump());
    auto [text, verbatim] = finalize_text(client(), raw, "viet_gon", cfg);
    EXPECT_EQ(text, "Tôi muốn đặt bàn cho hai người tối nay.");
    EXPECT_FALSE(verbatim);
    ASSERT_EQ(fake->requests.size(), 1u);
    const auto& r = fake->requests[0];
    EXPECT_EQ(r.url, "http://sim.test/v1/chat/completions");
    EXPECT_EQ(testing::header_of(r, "content-type"), "application/json");
    Json sent = Json::parse(r.body);
    Json expected = {
        {"model", "tidy-model"},
        {"temperature", 0},
        {"messages", Json::array({{{"role", "system"}, {"content", CLEANUP_SYSTEM_PROMPT}},
                                  {{"role", "user"}, {"content", "<loi_noi>\n" + raw + "\n</loi_noi>"}}})},
    };
    EXPECT_TRUE(config::same_value(sent, expected)) << sent.dump();
}

TEST_F(OpenAITest, CleanupFailuresPasteTheTranscriptFlagged) {
    const std::string raw = std::string("ờ tôi muốn ") + std::string(60, 'a');  // 71 code points, a filler
    struct Case {
        const char* name;
        std::function<void(FakeTransport&)> script;
        std::string warning;
    };
    for (const auto& c : std::vector<Case>{
             {"empty message", [](FakeTransport& f) { f.reply(200, chat_answer("").dump()); },
              "Buoc viet gon loi (CleanupResultError) -> dan ban nguyen van"},
             {"only tags", [](FakeTransport& f) { f.reply(200, chat_answer("<loi_noi></loi_noi>").dump()); },
              "Buoc viet gon loi (CleanupResultError) -> dan ban nguyen van"},
             {"null content", [](FakeTransport& f) { f.reply(200, chat_answer(nullptr).dump()); },
              "Buoc viet gon loi (CleanupResultError) -> dan ban nguyen van"},
             {"no choices", [](FakeTransport& f) { f.reply(200, R"({"choices": []})"); },
              "Buoc viet gon loi (CleanupResultError) -> dan ban nguyen van"},
             {"answer instead of tidy", [](FakeTransport& f) { f.reply(200, chat_answer(std::string(200, 'x')).dump()); },
              "Buoc viet gon loi (CleanupResultError) -> dan ban nguyen van"},
             {"content of wrong type", [](FakeTransport& f) { f.reply(200, chat_answer(Json::array({1})).dump()); },
              "Buoc viet gon loi (APIResponseValidationError) -> dan ban nguyen van"},
             {"choices of wrong type", [](FakeTransport& f) { f.reply(200, R"({"choices": "abc"})"); },
              "Buoc viet gon loi (APIResponseValidationError) -> dan ban nguyen van"},
             {"malformed", [](FakeTransport& f) { f.reply(200, "{"); },
              "Buoc viet gon loi (APIResponseValidationError) -> dan ban nguyen van"},
             {"no credit", [](FakeTransport& f) { f.reply(429, error_body("quota", "insufficient_quota", "insufficient_quota")); },
              "Buoc viet gon loi (RateLimitError, het tien) -> dan ban nguyen van"},
             {"rate limit", [](FakeTransport& f) { f.reply(429, error_body("slow", "requests", "rate_limit_exceeded")); },
              "Buoc viet gon loi (RateLimitError) -> dan ban nguyen van"},
             {"time-out", [](FakeTransport& f) { f.fail(net::FailureKind::timeout); },
              "Buoc viet gon loi (APITimeoutError) -> dan ban nguyen van"},
         }) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        c.script(*fake);
        auto [text, verbatim] = finalize_text(client(), raw, "viet_gon", cfg);
        EXPECT_EQ(text, raw);
        EXPECT_TRUE(verbatim);
        EXPECT_EQ(testing::warnings_of(logs, "kalvoora.ai"), std::vector<std::string>{c.warning});
    }
}

TEST_F(OpenAITest, CleanupLengthLimitIsOneAndAHalfPlusForty) {
    const std::string source = "um " + std::string(97, 'b');  // 100 code points, starts with a filler
    for (auto [length, ok] : {std::pair{190, true}, std::pair{191, false}}) {
        fake->reply(200, chat_answer(std::string(length, 'c')).dump());
        auto [text, verbatim] = finalize_text(client(), source, "viet_gon", cfg);
        EXPECT_EQ(verbatim, !ok) << length;
        EXPECT_EQ(text, ok ? std::string(length, 'c') : source);
    }
}

TEST_F(OpenAITest, CleanupIsSkippedWhereItIsNotNeeded) {
    struct Case {
        const char* text;
        const char* mode;
        Json max_words;
        bool requests;
    };
    for (const auto& c : std::vector<Case>{
             {"ờ tôi tôi muốn", "nguyen_van", 6, false},
             {"tôi muốn đặt bàn hai người", "viet_gon", 6, false},
             {"tôi muốn đặt bàn cho hai người", "viet_gon", 6, true},
             {"tôi muốn đặt", "viet_gon", 2.9, true},   // truncated toward zero: 2
             {"tôi muốn", "viet_gon", 2.9, false},
             {"một hai", "viet_gon", -0.5, true},       // truncated to 0: any word needs clean-up
             {"ừm", "viet_gon", 6, true},
             {"", "viet_gon", 6, false},
         }) {
        SCOPED_TRACE(c.text);
        fake->requests.clear();
        cfg.set("cleanup_skip_max_words", c.max_words);
        if (c.requests) fake->reply(200, chat_answer("Tidy.").dump());
        auto [text, verbatim] = finalize_text(client(), c.text, c.mode, cfg);
        EXPECT_EQ(fake->requests.size(), c.requests ? 1u : 0u);
        EXPECT_EQ(text, c.requests ? std::string("Tidy.") : std::string(c.text));
        EXPECT_FALSE(verbatim);
    }
}

// ---- key check ----

TEST_F(OpenAITest, KeyCheckOutcomes) {
    struct Case {
        const char* name;
        std::function<void(FakeTransport&)> script;
        std::string status;
        std::vector<std::string> warnings;
    };
    auto answer = [](int s, std::string b) { return [=](FakeTransport& f) { f.reply(s, b); }; };
    for (const auto& c : std::vector<Case>{
             {"success", answer(200, chat_answer("h").dump()), "ok", {}},
             {"401", answer(401, error_body("Incorrect API key", "invalid_request_error", "invalid_api_key")), "invalid", {}},
             {"no credit", answer(429, error_body("quota", "insufficient_quota", "insufficient_quota")), "no_quota", {}},
             {"credit exhausted", answer(429, error_body("blocked", "insufficient_quota", "credit_balance_exhausted")),
              "no_quota", {}},
             {"spend limit", answer(429, error_body("blocked", "insufficient_quota", "project_spend_limit_exceeded")),
              "no_quota", {}},
             {"rate limit", answer(429, error_body("Rate limit reached", "requests", "rate_limit_exceeded")), "ok", {}},
             {"model retired (404)", answer(404, error_body("The model `gpt-4o-mini` does not exist", "invalid_request_error")),
              "ok", {}},
             {"model missing (400)", answer(400, error_body("invalid model ID", "invalid_request_error")), "ok", {}},
             {"other 400", answer(400, error_body("bad messages", "invalid_request_error")), "other",
              {"Kiem tra khoa: OpenAI tra ma 400"}},
             {"403", answer(403, error_body("Country, region, or territory not supported", "request_forbidden")), "other",
              {"Kiem tra khoa: OpenAI tra ma 403"}},
             {"500", answer(500, ""), "other", {"Kiem tra khoa: OpenAI tra ma 500"}},
             {"connect", [](FakeTransport& f) { f.fail(net::FailureKind::connect); }, "network", {}},
             {"name", [](FakeTransport& f) { f.fail(net::FailureKind::name_resolution); }, "network", {}},
             {"time-out", [](FakeTransport& f) { f.fail(net::FailureKind::timeout); }, "network", {}},
             {"malformed", answer(200, "not json"), "other", {"Kiem tra khoa loi: APIResponseValidationError"}},
         }) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        fake->requests.clear();
        c.script(*fake);
        Client cl = client();
        EXPECT_EQ(check_key(KEY, 20, &cl), c.status);
        EXPECT_EQ(testing::warnings_of(logs, "kalvoora.ai"), c.warnings);
        ASSERT_EQ(fake->requests.size(), 1u);
        Json sent = Json::parse(fake->requests[0].body);
        EXPECT_TRUE(config::same_value(
            sent, Json{{"model", "gpt-4o-mini"},
                       {"max_completion_tokens", 1},
                       {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}}))
            << sent.dump();
        EXPECT_EQ(fake->requests[0].url, "http://sim.test/v1/chat/completions");
    }
}

TEST_F(OpenAITest, KeyCheckRejectsMalformedKeysWithoutARequest) {
    Client cl = client();
    for (const std::string key : {"", "sk-abc def", "sk-abc\tdef", "sk-abc\n", "sk-khoá-123", "sk-\x1f"})
        EXPECT_EQ(check_key(key, 20, &cl), "invalid") << key;
    EXPECT_TRUE(fake->requests.empty());
}

TEST(OpenAIPrompt, CleanupPromptIsTwelveLinesWithTheRightPunctuation) {
    const std::string& p = CLEANUP_SYSTEM_PROMPT;
    EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 11);
    EXPECT_NE(p.back(), '\n');
    EXPECT_NE(p.find("\"tôi tôi muốn\" \u2192 \"tôi muốn\""), std::string::npos);
    EXPECT_NE(p.find("tôi...) \u2014 KHÔNG"), std::string::npos);
    EXPECT_TRUE(p.starts_with("Bạn là công cụ DỌN CHỮ"));
    EXPECT_TRUE(p.ends_with("không lặp lại thẻ <loi_noi>."));
}

}  // namespace
}  // namespace kalvoora::ai
