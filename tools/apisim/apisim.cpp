// apisim: a local stand-in for the parts of the OpenAI and Gemini APIs the program uses.
//
// It listens on 127.0.0.1 (plain HTTP, and HTTPS when given a certificate), checks every request
// against what the real services require (headers, multipart fields, JSON member names and
// shapes, the WAV header and its sizes, base64 audio), records what it received, and answers
// from a script that tests set through a small control API on the same port:
//
//   POST /_sim/script    a JSON list of steps, appended to the queue of their endpoint
//   GET  /_sim/requests  what was received so far, with the problems found in each request and
//                        "service_ms", the stand-in's own time on it (below)
//   POST /_sim/reset     empties the queues and the record
//
// A step: {"endpoint": "transcriptions" | "chat" | "generate" | "models",
//          "status": 200, "json": {...} | "body": "raw text" | "body_b64": "raw bytes in base64",
//          "big": bytes of padding,
//          "headers": {...}, "delay_ms": 0, "drop": false,
//          "fault": "reset" | "cut" | "stall" | "endless", "trickle_ms": 0,
//          "upload_bps": 0, "upload_slow_bytes": 0, "stall_upload": false, "hold_ms": 20000}
// Faults of the answer, after "delay_ms": "reset" aborts the connection (a TCP reset) instead
// of answering; "cut" announces the whole body and sends half of it before closing; "stall"
// sends the headers and then nothing for "hold_ms"; "endless" announces a body far larger than
// any answer and keeps sending it until the client gives up; "trickle_ms" sends the body one
// byte at a time with that pause between bytes. Faults of the upload, read before the body:
// "upload_bps" reads the request body at that many bytes a second through a small receive
// buffer, for its first "upload_slow_bytes" bytes when that is given (a sender's own buffers
// can hold a few megabytes: only beyond them does it feel the pace), and the rest at full
// speed; "stall_upload" reads none of it for "hold_ms" and then closes.
// Without a step an endpoint answers with a small success of its kind. A request that fails
// the checks gets HTTP 400 with the problems in the error message.
//
// The realtime transcription WebSocket (GET /v1/realtime with an upgrade) is served by
// realtime_sim.cpp; its script steps use the endpoint "realtime" and are described there.
//
// A client's timing must not carry the stand-in's own costs: every socket sends without
// Nagle's wait (TCP_NODELAY), so a second small write never waits for the client's delayed
// acknowledgement, and each record's "service_ms" is what the stand-in itself spent between
// having the whole request and having written the whole answer (its checks, the scripted
// delay, the writing); for a realtime session, between reading the commit and writing its
// last answer event. It is added once the answer is out, and is absent for a request that got
// none (a dropped connection, a fault).
//
// Usage: apisim --port-file FILE [--cert PEM --key PEM]
// The file receives {"http": PORT, "https": PORT} once the listeners are ready.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "realtime_sim.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t MAX_REQUEST_BYTES = 64u * 1024u * 1024u;

// ---- the shared state ----

struct Step {
    int status = 200;
    std::optional<std::string> body;
    std::size_t big = 0;
    Json headers = Json::object();
    int delay_ms = 0;
    bool drop = false;
    std::string fault;
    int trickle_ms = 0;
    long upload_bps = 0;
    long upload_slow_bytes = 0;
    bool stall_upload = false;
    int hold_ms = 20000;
};

std::mutex state_lock;
std::map<std::string, std::deque<Step>> queues;
Json received = Json::array();
long long next_record = 0;  // numbers the records, so that a late time finds its own

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

void add_record(Json record) {
    std::lock_guard<std::mutex> g(state_lock);
    record["record"] = ++next_record;
    received.push_back(std::move(record));
}

// Adds the stand-in's own time to record `number` (gone after a reset: then nothing), and the
// moment its answer was out on the wall clock (Unix seconds), which the program's log shares.
void add_service_time(long long number, double ms) {
    const double answered_at = apisim::unix_seconds_now();
    std::lock_guard<std::mutex> g(state_lock);
    for (auto it = received.rbegin(); it != received.rend(); ++it) {
        if ((*it)["record"] != number) continue;
        (*it)["service_ms"] = std::round(ms * 1000) / 1000;
        (*it)["answered_at"] = answered_at;
        return;
    }
}

// ---- checks ----

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::uint32_t le32(const std::string& b, std::size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
    return std::uint16_t(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8);
}

// What the program sends: 16-bit mono PCM at 16 kHz with sizes that agree with the file.
Json check_wav(const std::string& wav, std::vector<std::string>& problems) {
    Json info = {{"bytes", wav.size()}};
    if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) {
        problems.push_back("audio is not a RIFF/WAVE file");
        return info;
    }
    if (le32(wav, 4) != wav.size() - 8) problems.push_back("RIFF size does not match the file");
    std::size_t pos = 12;
    bool fmt = false, data = false;
    while (pos + 8 <= wav.size()) {
        std::string id = wav.substr(pos, 4);
        std::uint32_t size = le32(wav, pos + 4);
        if (id == "fmt " && pos + 8 + 16 <= wav.size()) {
            fmt = true;
            info["format"] = le16(wav, pos + 8);
            info["channels"] = le16(wav, pos + 10);
            info["sample_rate"] = le32(wav, pos + 12);
            info["bits"] = le16(wav, pos + 22);
            if (info["format"] != 1 || info["channels"] != 1 || info["sample_rate"] != 16000 || info["bits"] != 16)
                problems.push_back("audio is not 16-bit mono PCM at 16000 Hz");
            if (le32(wav, pos + 16) != 32000 || le16(wav, pos + 20) != 2)
                problems.push_back("WAV byte rate or block align is wrong");
        } else if (id == "data") {
            data = true;
            info["data_bytes"] = size;
            if (pos + 8 + std::size_t(size) != wav.size()) problems.push_back("WAV data size does not match the file");
            if (size % 2) problems.push_back("WAV data is not whole samples");
        }
        pos += 8 + std::size_t(size) + (size & 1);
    }
    if (!fmt || !data) problems.push_back("WAV without fmt or data chunk");
    return info;
}

std::optional<std::string> base64_decode(const std::string& in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (in.size() % 4) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 4) {
        int v[4];
        for (int k = 0; k < 4; ++k) {
            char c = in[i + k];
            if (c == '=' && i + 4 == in.size() && k >= 2) v[k] = -2;
            else if ((v[k] = value(c)) < 0) return std::nullopt;
        }
        if (v[2] == -2 && v[3] != -2) return std::nullopt;
        out += char(v[0] << 2 | v[1] >> 4);
        if (v[2] >= 0) out += char((v[1] & 15) << 4 | v[2] >> 2);
        if (v[3] >= 0) out += char((v[2] & 3) << 6 | v[3]);
    }
    return out;
}

void only_members(const Json& object, std::initializer_list<const char*> allowed, const std::string& where,
                  std::vector<std::string>& problems) {
    if (!object.is_object()) return;
    for (const auto& [name, _] : object.items()) {
        bool ok = false;
        for (const char* a : allowed) ok = ok || name == a;
        if (!ok) problems.push_back("unexpected member " + where + "." + name);
    }
}

struct Field {
    std::string value, filename, content_type;
};

std::optional<std::map<std::string, Field>> parse_multipart(const std::string& content_type, const std::string& body,
                                                            std::vector<std::string>& problems) {
    auto b = content_type.find("boundary=");
    if (lower(content_type).rfind("multipart/form-data", 0) != 0 || b == std::string::npos) {
        problems.push_back("transcription is not multipart/form-data");
        return std::nullopt;
    }
    std::string boundary = content_type.substr(b + 9);
    if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
    std::string delim = "--" + boundary;
    std::map<std::string, Field> fields;
    std::size_t pos = body.find(delim);
    if (pos != 0) {
        problems.push_back("multipart body does not start with the boundary");
        return std::nullopt;
    }
    for (;;) {
        pos += delim.size();
        if (body.compare(pos, 2, "--") == 0) break;
        if (body.compare(pos, 2, "\r\n") != 0) {
            problems.push_back("multipart boundary line not ended by CR LF");
            return std::nullopt;
        }
        pos += 2;
        auto head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) {
            problems.push_back("multipart part without headers");
            return std::nullopt;
        }
        auto next = body.find("\r\n" + delim, head_end + 4);
        if (next == std::string::npos) {
            problems.push_back("multipart part not closed");
            return std::nullopt;
        }
        std::string head = body.substr(pos, head_end - pos);
        Field f;
        f.value = body.substr(head_end + 4, next - head_end - 4);
        auto n = head.find("name=\"");
        if (n == std::string::npos) {
            problems.push_back("multipart part without a name");
            return std::nullopt;
        }
        std::string name = head.substr(n + 6, head.find('"', n + 6) - n - 6);
        if (auto fn = head.find("filename=\""); fn != std::string::npos)
            f.filename = head.substr(fn + 10, head.find('"', fn + 10) - fn - 10);
        if (auto t = lower(head).find("content-type: "); t != std::string::npos) {
            auto end = head.find("\r\n", t);
            f.content_type = head.substr(t + 14, end == std::string::npos ? std::string::npos : end - t - 14);
        }
        if (fields.count(name)) problems.push_back("multipart field twice: " + name);
        fields[name] = f;
        pos = next + 2;
    }
    return fields;
}

std::string header(const http::request<http::string_body>& req, const char* name) {
    auto it = req.find(name);
    return it == req.end() ? std::string() : std::string(it->value());
}

void check_openai_auth(const http::request<http::string_body>& req, std::vector<std::string>& problems) {
    auto auth = header(req, "Authorization");
    if (auth.rfind("Bearer ", 0) != 0 || auth.size() <= 7) problems.push_back("missing Authorization: Bearer");
}

Json check_transcription(const http::request<http::string_body>& req, std::vector<std::string>& problems) {
    check_openai_auth(req, problems);
    Json seen = Json::object();
    auto fields = parse_multipart(header(req, "Content-Type"), req.body(), problems);
    if (!fields) return seen;
    for (const auto& [name, f] : *fields) {
        if (name == "file") {
            if (f.filename != "audio.wav") problems.push_back("file is not named audio.wav");
            if (f.content_type != "audio/wav") problems.push_back("file content type is not audio/wav");
            seen["file"] = {{"filename", f.filename}, {"content_type", f.content_type},
                            {"wav", check_wav(f.value, problems)}};
        } else if (name == "model" || name == "language" || name == "prompt") {
            if (f.value.empty()) problems.push_back("empty field " + name);
            seen[name] = f.value;
        } else {
            problems.push_back("unexpected field " + name);
        }
    }
    if (!fields->count("model")) problems.push_back("no model field");
    if (!fields->count("file")) problems.push_back("no file field");
    return seen;
}

Json parse_json_body(const http::request<http::string_body>& req, std::vector<std::string>& problems) {
    if (lower(header(req, "Content-Type")).rfind("application/json", 0) != 0)
        problems.push_back("content type is not application/json");
    Json body = Json::parse(req.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        problems.push_back("body is not a JSON object");
        return Json::object();
    }
    return body;
}

Json check_chat(const http::request<http::string_body>& req, std::vector<std::string>& problems) {
    check_openai_auth(req, problems);
    Json body = parse_json_body(req, problems);
    only_members(body, {"model", "messages", "temperature", "max_completion_tokens"}, "", problems);
    if (!body.contains("model") || !body["model"].is_string()) problems.push_back("model missing or not text");
    if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty()) {
        problems.push_back("messages missing or empty");
    } else {
        for (const auto& m : body["messages"]) {
            only_members(m, {"role", "content"}, "messages[]", problems);
            if (!m.is_object() || !m.contains("role") || !m["role"].is_string() || !m.contains("content") ||
                !m["content"].is_string())
                problems.push_back("message without text role and content");
        }
    }
    return body;
}

Json check_generate(const http::request<http::string_body>& req, std::vector<std::string>& problems) {
    if (header(req, "x-goog-api-key").empty()) problems.push_back("missing x-goog-api-key");
    if (std::string(req.target()).find("key=") != std::string::npos) problems.push_back("key in the URL");
    Json body = parse_json_body(req, problems);
    only_members(body, {"contents", "systemInstruction", "generationConfig"}, "", problems);
    Json seen = body;
    const Json* parts = nullptr;
    if (body.contains("contents") && body["contents"].is_array() && body["contents"].size() == 1 &&
        body["contents"][0].is_object() && body["contents"][0].contains("parts") &&
        body["contents"][0]["parts"].is_array())
        parts = &body["contents"][0]["parts"];
    if (!parts || parts->size() != 2) {
        problems.push_back("contents is not one entry with two parts");
    } else {
        const Json& audio = (*parts)[0];
        const Json& text = (*parts)[1];
        if (!audio.contains("inlineData") || !audio["inlineData"].is_object()) {
            problems.push_back("first part is not inlineData");
        } else {
            const Json& data = audio["inlineData"];
            only_members(data, {"mimeType", "data"}, "inlineData", problems);
            if (data.value("mimeType", "") != "audio/wav") problems.push_back("inline audio is not audio/wav");
            auto wav = data.contains("data") && data["data"].is_string()
                           ? base64_decode(data["data"].get<std::string>())
                           : std::nullopt;
            if (!wav) problems.push_back("inline audio is not base64");
            seen["contents"][0]["parts"][0]["inlineData"]["data"] =
                wav ? check_wav(*wav, problems) : Json("<bad base64>");
        }
        if (!text.contains("text") || !text["text"].is_string()) problems.push_back("second part is not text");
    }
    if (!body.contains("systemInstruction") || !body["systemInstruction"].contains("parts"))
        problems.push_back("no systemInstruction");
    if (!body.contains("generationConfig") || !body["generationConfig"].is_object()) {
        problems.push_back("no generationConfig");
    } else {
        const Json& g = body["generationConfig"];
        only_members(g, {"temperature", "responseMimeType", "responseSchema"}, "generationConfig", problems);
        std::string mime = g.value("responseMimeType", "");
        if (mime != "text/plain" && mime != "application/json") problems.push_back("unexpected responseMimeType");
        if ((mime == "application/json") != g.contains("responseSchema"))
            problems.push_back("responseSchema must come with application/json only");
    }
    return seen;
}

// ---- answers ----

std::string default_body(const std::string& endpoint) {
    if (endpoint == "transcriptions") return R"({"text": "xin chào"})";
    if (endpoint == "chat")
        return R"({"id": "sim", "object": "chat.completion", "choices": [{"index": 0, "message": {"role": "assistant", "content": "Xin chào."}, "finish_reason": "stop"}]})";
    if (endpoint == "generate")
        return R"({"candidates": [{"content": {"role": "model", "parts": [{"text": "xin chào"}]}, "finishReason": "STOP"}]})";
    if (endpoint == "models") return R"({"models": [{"name": "models/gemini-flash-latest"}]})";
    return "{}";
}

std::string endpoint_of(const http::request<http::string_body>& req) {
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    auto ends = [&](const char* s) {
        std::size_t n = std::strlen(s);
        return path.size() >= n && path.compare(path.size() - n, n, s) == 0;
    };
    if (req.method() == http::verb::post && ends("/audio/transcriptions")) return "transcriptions";
    if (req.method() == http::verb::post && ends("/chat/completions")) return "chat";
    if (req.method() == http::verb::post && path.find("/v1beta/models/") != std::string::npos && ends(":generateContent"))
        return "generate";
    if (req.method() == http::verb::get && ends("/v1beta/models")) return "models";
    if (ends("/realtime")) return "realtime";
    return "";
}

struct Answer {
    Step step;
    std::string body;
    long long record = 0;  // the record of the request, 0 for the control API
};

Answer handle(const http::request<http::string_body>& req, bool tls) {
    std::string target(req.target());
    Answer a;
    if (target.rfind("/_sim/", 0) == 0) {
        std::lock_guard<std::mutex> g(state_lock);
        if (target == "/_sim/requests") {
            a.body = received.dump();
        } else if (target == "/_sim/reset" && req.method() == http::verb::post) {
            queues.clear();
            received = Json::array();
            a.body = "{}";
        } else if (target == "/_sim/script" && req.method() == http::verb::post) {
            Json steps = Json::parse(req.body(), nullptr, false);
            if (!steps.is_array()) {
                a.step.status = 400;
                a.body = R"({"error": "script is not a list"})";
                return a;
            }
            for (const auto& s : steps) {
                Step step;
                step.status = s.value("status", 200);
                if (s.contains("json")) step.body = s["json"].dump();
                if (s.contains("body")) step.body = s["body"].get<std::string>();
                if (s.contains("body_b64")) step.body = base64_decode(s["body_b64"].get<std::string>()).value_or("");
                step.big = s.value("big", std::size_t(0));
                step.headers = s.value("headers", Json::object());
                step.delay_ms = s.value("delay_ms", 0);
                step.drop = s.value("drop", false);
                step.fault = s.value("fault", std::string());
                step.trickle_ms = s.value("trickle_ms", 0);
                step.upload_bps = s.value("upload_bps", 0L);
                step.upload_slow_bytes = s.value("upload_slow_bytes", 0L);
                step.stall_upload = s.value("stall_upload", false);
                step.hold_ms = s.value("hold_ms", 20000);
                queues[s.value("endpoint", std::string())].push_back(step);
            }
            a.body = "{}";
        } else {
            a.step.status = 404;
            a.body = "{}";
        }
        return a;
    }

    std::string endpoint = endpoint_of(req);
    std::vector<std::string> problems;
    Json seen;
    if (endpoint == "transcriptions") seen = check_transcription(req, problems);
    else if (endpoint == "chat") seen = check_chat(req, problems);
    else if (endpoint == "generate") seen = check_generate(req, problems);
    else if (endpoint == "models") {
        if (header(req, "x-goog-api-key").empty()) problems.push_back("missing x-goog-api-key");
        if (target.find("pageSize=1") == std::string::npos) problems.push_back("pageSize is not 1");
        if (target.find("key=") != std::string::npos) problems.push_back("key in the URL");
    }

    Json headers = Json::object();
    for (const auto& f : req) headers[lower(std::string(f.name_string()))] = std::string(f.value());
    std::lock_guard<std::mutex> g(state_lock);
    a.record = ++next_record;
    received.push_back({{"endpoint", endpoint},
                        {"method", std::string(req.method_string())},
                        {"target", target},
                        {"tls", tls},
                        {"headers", headers},
                        {"body", seen},
                        {"problems", problems},
                        {"record", a.record}});
    if (endpoint.empty() || endpoint == "realtime") {
        a.step.status = endpoint.empty() ? 404 : 501;
        a.body = R"({"error": {"message": "not imitated here"}})";
        return a;
    }
    if (!problems.empty()) {
        std::string message;
        for (const auto& p : problems) message += (message.empty() ? "" : "; ") + p;
        a.step.status = 400;
        a.body = Json{{"error", {{"message", "apisim: " + message}, {"code", 400}, {"status", "INVALID_ARGUMENT"}}}}.dump();
        return a;
    }
    auto& q = queues[endpoint];
    if (!q.empty()) {
        a.step = q.front();
        q.pop_front();
    }
    a.body = a.step.body ? *a.step.body : a.step.big ? std::string() : default_body(endpoint);
    if (a.step.big) a.body.append(a.step.big, ' ');
    return a;
}

// ---- serving ----

// The upload faults of the step the request will get, looked at before its body is read.
Step next_step_of(const std::string& endpoint) {
    std::lock_guard<std::mutex> g(state_lock);
    auto& q = queues[endpoint];
    return q.empty() ? Step{} : q.front();
}

// Reads the body at `bps` bytes a second through a small receive buffer, so that the client's
// sending is held back to that pace; after `slow_bytes` (when not 0) the rest at full speed.
template <class Stream>
void read_body_slowly(Stream& stream, beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser,
                      long bps, long slow_bytes, beast::error_code& ec) {
    long taken = 0;
    // Small enough that the client feels the pace, large enough that the acknowledgements
    // of the loopback do not slow it further.
    beast::get_lowest_layer(stream).set_option(asio::socket_base::receive_buffer_size(65536), ec);
    const std::size_t piece = std::size_t(std::clamp(bps / 20, 1L, 65536L));
    while (!parser.is_done()) {
        if (slow_bytes > 0 && taken >= slow_bytes) return void(http::read(stream, buffer, parser, ec));
        if (buffer.size() == 0) {
            std::size_t n = stream.read_some(buffer.prepare(piece), ec);
            if (ec) return;
            buffer.commit(n);
            taken += long(n);
            std::this_thread::sleep_for(std::chrono::microseconds(long(n * 1e6 / double(bps))));
        }
        std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == http::error::need_more) ec = {};
        if (ec) return;
    }
}

template <class Stream>
void abort_connection(Stream& stream) {
    auto& socket = beast::get_lowest_layer(stream);
    beast::error_code ec;
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
}

// Answers with a fault of the body; the connection is closed afterwards.
template <class Stream>
void answer_with_fault(Stream& stream, http::response<http::string_body>& res, const Step& step) {
    beast::error_code ec;
    const std::string body = res.body();
    const bool endless = step.fault == "endless";
    res.content_length(endless ? std::uint64_t(1) << 40 : body.size());
    res.keep_alive(false);
    http::response_serializer<http::string_body> head{res};
    http::write_header(stream, head, ec);
    if (ec) return;
    auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    if (step.fault == "cut") {
        asio::write(stream, asio::buffer(body.data(), body.size() / 2), ec);
    } else if (step.fault == "stall") {
        pause(step.hold_ms);
    } else if (endless) {
        const std::string padding(1024, ' ');
        // Until the client closes, and at most two minutes.
        for (int i = 0; i < 12000 && !ec; ++i) {
            asio::write(stream, asio::buffer(padding), ec);
            pause(10);
        }
    } else {
        for (std::size_t i = 0; i < body.size() && !ec; ++i) {
            asio::write(stream, asio::buffer(body.data() + i, 1), ec);
            pause(step.trickle_ms);
        }
    }
}

template <class Stream>
void serve(Stream& stream, bool tls) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(MAX_REQUEST_BYTES);
        beast::error_code ec;
        http::read_header(stream, buffer, parser, ec);
        if (ec) return;
        const Step coming = next_step_of(endpoint_of(parser.get()));
        if (coming.stall_upload) {
            std::this_thread::sleep_for(std::chrono::milliseconds(coming.hold_ms));
            return;
        }
        if (coming.upload_bps > 0)
            read_body_slowly(stream, buffer, parser, coming.upload_bps, coming.upload_slow_bytes, ec);
        else http::read(stream, buffer, parser, ec);
        if (ec) return;
        const Clock::time_point in_hand = Clock::now();
        auto req = parser.release();
        if (beast::websocket::is_upgrade(req) && endpoint_of(req) == "realtime") {
            Json script = Json::object();
            {
                std::lock_guard<std::mutex> g(state_lock);
                auto& q = queues["realtime"];
                if (!q.empty()) {
                    if (q.front().body) script = Json::parse(*q.front().body, nullptr, false);
                    q.pop_front();
                }
            }
            apisim::serve_realtime(stream, req, script.is_object() ? script : Json::object(), [tls](Json record) {
                record["tls"] = tls;
                add_record(std::move(record));
            });
            return;
        }
        Answer a = handle(req, tls);
        if (a.step.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.step.delay_ms));
        if (a.step.drop) return;  // closed without a word
        if (a.step.fault == "reset") return abort_connection(stream);
        http::response<http::string_body> res{static_cast<http::status>(a.step.status), req.version()};
        res.set(http::field::server, "apisim");
        res.set(http::field::content_type, "application/json");
        for (const auto& item : a.step.headers.items()) {
            const Json& v = item.value();
            res.set(item.key(), v.is_string() ? v.template get<std::string>() : v.dump());
        }
        res.keep_alive(req.keep_alive());
        res.body() = std::move(a.body);
        if (!a.step.fault.empty() || a.step.trickle_ms > 0) return answer_with_fault(stream, res, a.step);
        res.prepare_payload();
        http::write(stream, res, ec);
        if (!ec && a.record) add_service_time(a.record, ms_since(in_hand));
        if (ec || !res.keep_alive()) return;
    }
}

void accept_loop(tcp::acceptor& acceptor, asio::ssl::context* tls) {
    for (;;) {
        tcp::socket socket(acceptor.get_executor());
        beast::error_code ec;
        acceptor.accept(socket, ec);
        if (ec) continue;
        // Every write goes out at once, also the WebSocket's small events one after another.
        socket.set_option(tcp::no_delay(true), ec);
        std::thread([s = std::move(socket), tls]() mutable {
            try {
                if (tls) {
                    beast::ssl_stream<tcp::socket> stream(std::move(s), *tls);
                    beast::error_code ec;
                    stream.handshake(asio::ssl::stream_base::server, ec);
                    if (ec) return;  // the client refused our certificate: nothing to serve
                    serve(stream, true);
                    stream.shutdown(ec);
                } else {
                    serve(s, false);
                    beast::error_code ec;
                    s.shutdown(tcp::socket::shutdown_send, ec);
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "apisim: connection failed: %s\n", e.what());
            }
        }).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string port_file, cert, key;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--port-file") port_file = argv[i + 1];
        else if (a == "--cert") cert = argv[i + 1];
        else if (a == "--key") key = argv[i + 1];
        else {
            std::fprintf(stderr, "apisim: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (port_file.empty()) {
        std::fprintf(stderr, "usage: apisim --port-file FILE [--cert PEM --key PEM]\n");
        return 2;
    }
    try {
        asio::io_context io;
        auto loopback = asio::ip::make_address("127.0.0.1");
        tcp::acceptor plain(io, {loopback, 0});
        std::optional<tcp::acceptor> secure;
        asio::ssl::context tls(asio::ssl::context::tls_server);
        if (!cert.empty()) {
            tls.use_certificate_chain_file(cert);
            tls.use_private_key_file(key, asio::ssl::context::pem);
            secure.emplace(io, tcp::endpoint{loopback, 0});
        }
        Json ports = {{"http", plain.local_endpoint().port()}};
        if (secure) ports["https"] = secure->local_endpoint().port();
        {
            std::ofstream out(port_file + ".tmp");
            out << ports.dump() << "\n";
        }
        std::rename((port_file + ".tmp").c_str(), port_file.c_str());
        std::thread secure_thread;
        if (secure) secure_thread = std::thread([&] { accept_loop(*secure, &tls); });
        accept_loop(plain, nullptr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "apisim: %s\n", e.what());
        return 1;
    }
}
