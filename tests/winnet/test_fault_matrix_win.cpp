// Every failure of the services, at every stage, through the real WinHTTP code against the
// stand-in: for both recognizers, the fallback between them and the streaming session, each case
// ends in exactly one outcome with its error code and user message (or its stream failure),
// within the time it is allowed, and leaves no thread or handle of the process behind. Each
// table is printed (case, outcome, time, limit) so that a run shows the whole matrix.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kalvoora/ai.h"
#include "kalvoora/app.h"
#include "kalvoora/config.h"
#include "kalvoora/gemini.h"
#include "kalvoora/net.h"
#include "kalvoora/realtime.h"
#include "winnet_support.h"

namespace kalvoora {
namespace {

using config::Json;
using Clock = std::chrono::steady_clock;
using winnet::env;
using winnet::tone_block;
using winnet::wav_file;

const std::string FAULT_MATRIX_KEY = "sk-fault-matrix-0123456789abcdef";

// The limits the cases run under, small so that the matrix stays quick.
constexpr double OPENAI_TIMEOUT = 2.0;  // each OpenAI request
constexpr double GEMINI_BUDGET = 3.0;   // Gemini's whole retry loop
constexpr double STREAM_FINISH = 2.0;   // the wait for the streamed transcript
constexpr double STREAM_CONNECT = 1.5;  // the streaming handshake
// What the machine adds to a limit (thread wake-ups, Wine's socket polling, a loaded machine
// building a 300 s upload); none of the product's own waits hide in it, and a limit that is not
// kept still shows: the slowest faults run 6 s or for ever. 0.75 s was once not enough beside
// fifteen other Wine tests.
constexpr double SLACK = 1.5;
// How long a case's threads and handles may take to go once its outcome is known: the
// streaming session lets its reader see the service's close for up to two seconds.
constexpr double SETTLE_SECONDS = 8.0;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string nested(int depth) {
    return std::string(std::size_t(depth), '[') + std::string(std::size_t(depth), ']');
}

// ---- what a case leaves behind ----

struct Resources {
    int threads = 0;
    DWORD handles = 0;
};

Resources resources() {
    Resources r;
    GetProcessHandleCount(GetCurrentProcess(), &r.handles);
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return r;
    THREADENTRY32 t{};
    t.dwSize = sizeof t;
    for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t))
        if (t.th32OwnerProcessID == GetCurrentProcessId()) ++r.threads;
    CloseHandle(snap);
    // The snapshot's own handle is closed again before the count is read next time.
    return r;
}

// Empty when the process is back to `before` within the settle time; else what is left over.
std::string leftovers(const Resources& before) {
    const auto start = Clock::now();
    Resources now = resources();
    while (now.threads > before.threads || now.handles > before.handles) {
        if (since(start) > SETTLE_SECONDS)
            return "+" + std::to_string(now.threads - before.threads) + " threads, +" +
                   std::to_string(long(now.handles) - long(before.handles)) + " handles";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = resources();
    }
    return "";
}

// ---- the table ----

struct Row {
    std::string name;
    std::string outcome;
    double seconds;
    double limit;
    std::string left;
};

void print_matrix(const std::string& title, const std::vector<Row>& rows) {
    std::printf("\n%s\n%-34s | %-64s | %6s | %6s | %s\n", title.c_str(), "case", "outcome",
                "time", "limit", "left behind");
    for (const auto& r : rows)
        std::printf("%-34s | %-64s | %5.2fs | %5.2fs | %s\n", r.name.c_str(), r.outcome.c_str(),
                    r.seconds, r.limit, r.left.empty() ? "nothing" : r.left.c_str());
    std::fflush(stdout);
}

// The one outcome of a recognition: "ok" with the text, or the error's code with its detail.
struct Outcome {
    std::string code;
    std::string detail;
    std::string text() const {
        if (code == "ok") return "ok \"" + detail + "\"";
        return code + " \"" + app::message_for(code) + "\" (" + detail + ")";
    }
};

Outcome outcome_of(const std::function<std::string()>& run) {
    try {
        return {"ok", run()};
    } catch (const ai::AIError& e) {
        return {e.code, e.detail};
    } catch (const std::exception& e) {
        return {"unexpected", e.what()};
    }
}

// One scripted HTTP case: the answers the stand-in gives (each step gets the endpoint), what
// the recognizer must end in, and the time it may take.
struct HttpCase {
    std::string name;
    Json steps;
    std::string code;    // "ok" or the AIError code
    std::string detail;  // the detail's beginning
    double limit;
    std::string address = "";  // instead of the stand-in's
    double wav_seconds = 0.25;
};

Json repeat(const Json& step, int times) {
    Json out = Json::array();
    for (int i = 0; i < times; ++i) out.push_back(step);
    return out;
}

class FaultMatrix : public winnet::ApiSimTest {
  protected:
    void SetUp() override {
        ApiSimTest::SetUp();
        if (HasFatalFailure()) return;
        cfg.set("transcribe_model", "gpt-transcribe");
        cfg.set("transcribe_fallback_model", "gpt-4o-transcribe");
    }
    void TearDown() override {
        _putenv_s(net::GEMINI_BASE_ENV, "");
        _putenv_s(net::OPENAI_BASE_ENV, "");
    }

    void script(const std::string& endpoint, Json steps) {
        for (auto& s : steps) s["endpoint"] = endpoint;
        control("/_sim/script", steps.dump());
    }

    // Runs every case: script, run, outcome, time, what is left; then checks and prints.
    void run_matrix(const std::string& title, const std::string& endpoint,
                    const std::vector<HttpCase>& cases,
                    const std::function<std::string(const HttpCase&, const std::string&)>& run) {
        std::vector<Row> rows;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            control("/_sim/reset", "");
            script(endpoint, c.steps);
            const std::string wav = wav_file(c.wav_seconds);
            const Resources before = resources();
            const auto start = Clock::now();
            const Outcome o = outcome_of([&] { return run(c, wav); });
            const double seconds = since(start);
            rows.push_back({c.name, o.text(), seconds, c.limit, leftovers(before)});
            EXPECT_EQ(o.code, c.code) << o.detail;
            EXPECT_EQ(o.detail.rfind(c.detail, 0), 0u) << o.detail;
            EXPECT_LE(seconds, c.limit + SLACK);
            EXPECT_EQ(rows.back().left, "");
        }
        print_matrix(title, rows);
    }

    using Runner = std::function<std::string(const HttpCase&, const std::string&)>;
    Runner openai_runner() {
        return [this](const HttpCase& c, const std::string& wav) {
            ai::Transcriber t(cfg);
            return t.transcribe(ai::make_client(FAULT_MATRIX_KEY, OPENAI_TIMEOUT,
                                                (c.address.empty() ? base() : c.address) + "/v1"),
                                wav);
        };
    }
    Runner gemini_runner() {
        return [this](const HttpCase& c, const std::string& wav) {
            _putenv_s(net::GEMINI_BASE_ENV, (c.address.empty() ? base() : c.address).c_str());
            gemini::GeminiTranscriber t(cfg);
            return t
                .transcribe(gemini::make_client(FAULT_MATRIX_KEY, GEMINI_BUDGET), wav, "nguyen_van",
                            GEMINI_BUDGET)
                .first;
        };
    }

    // The stand-in's own requests and the transport's session cost threads and handles the
    // first time; the baseline of every case is taken once they exist.
    void warm_up() {
        control("/_sim/requests", "");
        ai::Transcriber t(cfg);
        t.transcribe(ai::make_client(FAULT_MATRIX_KEY, 10, base() + "/v1"), wav_file(0.25));
        control("/_sim/reset", "");
    }

    config::Settings cfg{config::DEFAULTS()};
};

// The faults every recognizer meets on the wire, with the detail each must show. `network`
// is what a transport failure is named in that recognizer's details.
std::vector<HttpCase> wire_faults(const std::string& network, const std::string& timeout,
                                  const std::string& answer_error, double limit, int copies) {
    auto many = [&](Json step) { return repeat(step, copies); };
    return {
        {"refused connection", Json::array(), "E3", network, limit, "http://127.0.0.1:9"},
        {"reset after the request", many({{"fault", "reset"}}), "E3", network, limit},
        {"closed without an answer", many({{"drop", true}}), "E3", network, limit},
        {"body cut off", many({{"fault", "cut"}}), "E3", network, limit},
        {"headers, then silence", many({{"fault", "stall"}}), "E3", timeout, limit},
        {"body that never ends", many({{"fault", "endless"}}), "E3", timeout, limit},
        {"a byte a second", many({{"trickle_ms", 1000}}), "E3", timeout, limit},
        {"slower than the time-out", many({{"delay_ms", 6000}}), "E3", timeout, limit},
        {"invalid JSON", many({{"body", "{\"text\": "}}), "E3", answer_error, limit},
        {"JSON too deep", many({{"body", nested(100000)}}), "E3", answer_error, limit},
        {"upload that stalls (300 s of audio)", many({{"stall_upload", true}}), "E3", timeout,
         limit, "", 300},
    };
}

TEST_F(FaultMatrix, OpenAIRecognizer) {
    warm_up();
    const double one = OPENAI_TIMEOUT;
    std::vector<HttpCase> cases = wire_faults("APIConnectionError", "APITimeoutError",
                                              "APIResponseValidationError", one, 1);
    auto error = [](int status, Json body) {
        return Json::array({{{"status", status}, {"json", {{"error", body}}}}});
    };
    const std::vector<HttpCase> statuses = {
        {"HTTP 401", error(401, {{"message", "Incorrect API key"}, {"code", "invalid_api_key"}}),
         "E1", "AuthenticationError", one},
        {"HTTP 429 without credit",
         error(429, {{"message", "You exceeded your current quota"},
                     {"code", "insufficient_quota"}}),
         "E5", "insufficient_quota", one},
        {"HTTP 429 rate limit",
         error(429, {{"message", "Rate limit reached"}, {"code", "rate_limit_exceeded"}}), "E3",
         "RateLimitError", one},
        {"HTTP 429 nested too deep", Json::array({{{"status", 429}, {"body", nested(100000)}}}),
         "E3", "RateLimitError", one},
        {"HTTP 400", error(400, {{"message", "Invalid file format."}}), "E3", "BadRequestError",
         one},
        {"HTTP 403", error(403, {{"message", "Country not supported"}}), "E3",
         "PermissionDeniedError", one},
        {"HTTP 404 for both models",
         repeat({{"status", 404}, {"json", {{"error", {{"message", "no such model"}}}}}}, 2),
         "E3", "NotFoundError", 2 * one},
        {"HTTP 404, the fallback model answers",
         Json::array({{{"status", 404}, {"json", {{"error", {{"message", "no such model"}}}}}}}),
         "ok", "xin chào", 2 * one},
        {"HTTP 400 model does not exist, twice",
         repeat({{"status", 400},
                 {"json", {{"error", {{"message", "The model `x` does not exist"}}}}}},
                2),
         "E3", "BadRequestError", 2 * one},
        {"HTTP 500", error(500, {{"message", "server error"}}), "E3", "InternalServerError", one},
        {"HTTP 503", error(503, {{"message", "overloaded"}}), "E3", "InternalServerError", one},
    };
    cases.insert(cases.end(), statuses.begin(), statuses.end());
    run_matrix("OpenAI transcription, time-out " + std::to_string(int(one)) + " s per request",
               "transcriptions", cases, openai_runner());
}

TEST_F(FaultMatrix, GeminiRecognizer) {
    warm_up();
    const double budget = GEMINI_BUDGET;
    // Transport failures are retried until the budget is spent; then they are "mat mang".
    std::vector<HttpCase> cases =
        wire_faults("gemini: mat mang", "gemini: mat mang", "gemini other", budget, 8);
    auto error = [](int status, const std::string& name, const std::string& message) {
        return Json{{"status", status},
                    {"json", {{"error", {{"code", status}, {"message", message}, {"status", name}}}}}};
    };
    const std::vector<HttpCase> statuses = {
        {"HTTP 400 key not valid",
         Json::array({error(400, "INVALID_ARGUMENT", "API key not valid. Please pass a valid key.")}),
         "E1", "gemini key", budget},
        {"HTTP 400", Json::array({error(400, "INVALID_ARGUMENT", "Invalid audio")}), "E3",
         "gemini other", budget},
        {"HTTP 400 nested too deep", Json::array({{{"status", 400}, {"body", nested(100000)}}}),
         "E3", "gemini other", budget},
        {"HTTP 401", Json::array({error(401, "UNAUTHENTICATED", "no key")}), "E1", "gemini key",
         budget},
        {"HTTP 403", Json::array({error(403, "PERMISSION_DENIED", "denied")}), "E1", "gemini key",
         budget},
        {"HTTP 429", Json::array({error(429, "RESOURCE_EXHAUSTED", "quota")}), "E6",
         "gemini quota", budget},
        {"HTTP 404 for every model", repeat(error(404, "NOT_FOUND", "no such model"), 4), "E3",
         "gemini model", budget},
        {"HTTP 404, the next model answers",
         Json::array({error(404, "NOT_FOUND", "no such model")}), "ok", "xin chào", budget},
        {"HTTP 500 until the budget is spent", repeat(error(500, "INTERNAL", "internal"), 8), "E7",
         "gemini: qua tai", budget},
        {"HTTP 502 until the budget is spent", repeat(error(502, "", "bad gateway"), 8), "E7",
         "gemini: qua tai", budget},
        {"HTTP 503 until the budget is spent", repeat(error(503, "UNAVAILABLE", "overloaded"), 8),
         "E7", "gemini: qua tai", budget},
        {"HTTP 504 until the budget is spent",
         repeat(error(504, "DEADLINE_EXCEEDED", "deadline"), 8), "E7", "gemini: qua tai", budget},
    };
    cases.insert(cases.end(), statuses.begin(), statuses.end());
    run_matrix("Gemini generate content, budget " + std::to_string(int(budget)) + " s", "generate",
               cases, gemini_runner());
}

// An upload may take longer than the time-out as long as it makes progress: 300 s of audio
// (9.6 MB; 12.8 MB as Gemini's JSON) whose first 4.8 MB the service reads at 1.2 MB/s, so
// that the upload itself lasts about twice the time-out. Beyond that the machine's own socket
// buffers (up to 4 MB) would hide the pace from the sender.
TEST_F(FaultMatrix, SlowUploadThatMakesProgress) {
    warm_up();
    const double bps = 1'200'000, slow = 4'800'000;
    const Json pace = Json::array({{{"upload_bps", bps}, {"upload_slow_bytes", slow}}});
    run_matrix("OpenAI upload, 4.8 MB at 1.2 MB/s, time-out 2 s", "transcriptions",
               {{"300 s of audio", pace, "ok", "xin chào", slow / bps + OPENAI_TIMEOUT, "", 300}},
               openai_runner());
    run_matrix("Gemini upload, 4.8 MB at 1.2 MB/s, budget 3 s", "generate",
               {{"300 s of audio", pace, "ok", "xin chào", slow / bps + GEMINI_BUDGET, "", 300}},
               gemini_runner());
}

// Both keys saved: the primary gets its budget, the other at least 8 s more.
TEST_F(FaultMatrix, FallbackBetweenRecognizers) {
    warm_up();
    _putenv_s(net::GEMINI_BASE_ENV, base().c_str());
    const double total = 5, primary = 2;
    const double limit = primary + std::max(8.0, total - primary);
    struct Case {
        std::string name;
        Json generate, transcriptions;
        std::string code, detail;
    };
    const std::vector<Case> cases = {
        {"Gemini overloaded, OpenAI answers",
         repeat({{"status", 503}, {"json", {{"error", {{"code", 503}, {"status", "UNAVAILABLE"}}}}}},
                8),
         Json::array(), "ok", "xin chào"},
        {"Gemini silent, OpenAI slower than its 8 s", repeat({{"fault", "stall"}}, 8),
         Json::array({{{"delay_ms", 12000}}}), "E3", "gemini: mat mang"},
    };
    std::vector<Row> rows;
    const ai::ProviderKeys keys = {{"gemini", FAULT_MATRIX_KEY}, {"openai", FAULT_MATRIX_KEY}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        control("/_sim/reset", "");
        script("generate", c.generate);
        script("transcriptions", c.transcriptions);
        const std::string wav = wav_file(0.25);
        ai::Transcriber openai(cfg);
        gemini::GeminiTranscriber g(cfg);
        const Resources before = resources();
        const auto start = Clock::now();
        const Outcome o = outcome_of([&] {
            auto attempt = [&](const std::string& p, const std::string& key, double budget) {
                if (p == "gemini")
                    return ai::AttemptResult{
                        g.transcribe(gemini::make_client(key, budget), wav, "nguyen_van", budget).first};
                return ai::AttemptResult{
                    openai.transcribe(ai::make_client(key, budget, base() + "/v1"), wav)};
            };
            return ai::run_with_fallback("gemini", keys, attempt,
                                         {.total_budget = total, .primary_budget = primary})
                .text;
        });
        const double seconds = since(start);
        rows.push_back({c.name, o.text(), seconds, limit, leftovers(before)});
        EXPECT_EQ(o.code, c.code) << o.detail;
        EXPECT_EQ(o.detail.rfind(c.detail, 0), 0u) << o.detail;
        EXPECT_LE(seconds, limit + SLACK);
        EXPECT_EQ(rows.back().left, "");
    }
    print_matrix("Fallback Gemini -> OpenAI, total 5 s, primary 2 s", rows);
}

TEST_F(FaultMatrix, StreamingSession) {
    warm_up();
    struct Case {
        std::string name;
        Json behaviour;
        std::vector<std::string> failure;  // what the failure text may start with; empty: success
        std::string address = "";
    };
    // A link that breaks is seen by whichever of the reader and the sender meets it first, and
    // Wine reports a dropped link as a server response it cannot read.
    const std::vector<std::string> broken = {"ReadError: ", "WriteError: ", "ProtocolError: "};
    auto end_at = [](const char* step, const char* how) {
        return Json{{"end_at", step}, {"how", how}};
    };
    const std::vector<Case> cases = {
        {"refused connection", Json::object(), {"ConnectError: "}, "http://127.0.0.1:9/v1"},
        {"handshake answered 401", {{"reject", 401}}, {"ProtocolError: HTTP 401"}},
        {"handshake answered 503", {{"reject", 503}}, {"ProtocolError: HTTP 503"}},
        {"handshake slower than its limit", {{"upgrade_delay_ms", 4000}}, {"TimeoutError: "}},
        {"closed (1011) after the upgrade", end_at("upgrade", "close"), broken},
        {"reset after the upgrade", end_at("upgrade", "reset"), broken},
        {"closed (1011) at the session update", end_at("update", "close"), broken},
        {"reset at the session update", end_at("update", "reset"), broken},
        {"closed (1011) at the first append", end_at("append", "close"), broken},
        {"reset at the first append", end_at("append", "reset"), broken},
        {"dropped at the first append", end_at("append", "drop"), broken},
        {"closed (1011) at the commit", end_at("commit", "close"), broken},
        {"reset at the commit", end_at("commit", "reset"), broken},
        {"closed normally at the commit", {{"end_at", "commit"}, {"close_code", 1000}},
         {"server dong ket noi"}},
        {"error event", {{"error", {{"code", "server_error"}, {"message", "boom"}}}},
         {"server: server_error boom"}},
        {"no answer to the commit", {{"silent", true}}, {"qua 2s chua co ket qua"}},
        {"event that is not an object", {{"event", Json::array({1})}},
         {"ProtocolError: event is not a JSON object"}},
        {"event nested too deep", {{"event", Json::parse(nested(1000))}},
         {"qua 2s chua co ket qua"}},
        {"transcript, then an abnormal close", {{"close_after_answer", 1011}}, {}},
    };
    std::vector<Row> rows;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        control("/_sim/reset", "");
        control("/_sim/script",
                Json::array({{{"endpoint", "realtime"}, {"json", c.behaviour}}}).dump());
        _putenv_s(net::OPENAI_BASE_ENV, (c.address.empty() ? base() + "/v1" : c.address).c_str());
        const Resources before = resources();
        std::string outcome;
        double seconds = 0;
        bool threads_ended = false;
        {
            realtime::RealtimeSession s(FAULT_MATRIX_KEY, "gpt-transcribe", "vi", nullptr,
                                        STREAM_CONNECT);
            s.start();
            for (int i = 0; i < 12; ++i) {  // 0.36 s at the microphone's pace: three appends
                s.feed(tone_block(i));
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            const auto start = Clock::now();
            try {
                outcome = "ok \"" + s.finish(STREAM_FINISH) + "\"";
            } catch (const realtime::StreamError& e) {
                outcome = std::string("StreamError \"") + e.what() + "\"";
            } catch (const std::exception& e) {
                outcome = std::string("unexpected ") + e.what();
            }
            seconds = since(start);
            threads_ended = s.join_for(SETTLE_SECONDS);
        }
        rows.push_back({c.name, outcome, seconds, STREAM_FINISH, leftovers(before)});
        if (c.failure.empty()) {
            EXPECT_EQ(outcome, "ok \"xin chào\"");
        } else {
            bool matched = false;
            for (const auto& f : c.failure)
                matched = matched || outcome.rfind("StreamError \"" + f, 0) == 0;
            EXPECT_TRUE(matched) << outcome;
        }
        EXPECT_LE(seconds, STREAM_FINISH + SLACK);
        EXPECT_TRUE(threads_ended);
        EXPECT_EQ(rows.back().left, "");
    }
    print_matrix("Streaming session, finish after 2 s, handshake limit 1.5 s", rows);
}

}  // namespace
}  // namespace kalvoora
