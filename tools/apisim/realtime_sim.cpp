// The realtime transcription session as the service runs it: a "session.created" event on
// connect, the session update first (its exact shape is checked), appends of base64 16-bit PCM
// at 24 kHz, and a commit; a commit of less than 100 ms of audio gets the service's
// "input_audio_buffer_commit_empty" error, any other gets "input_audio_buffer.committed", a
// delta and one "conversation.item.input_audio_transcription.completed".
//
// A script step of endpoint "realtime" ({"endpoint": "realtime", "json": {...}}) changes that;
// all members are optional:
//   "reject": 401               answer the upgrade with this HTTP status instead
//   "transcript": "..."         the completed event's transcript (default "xin chào")
//   "delay_ms": 0               wait before answering the commit
//   "error": {...}              answer the commit with an error event carrying this object
//   "event": {...}              answer the commit with this event instead (any type)
//   "silent": true              never answer the commit
//   "echo_close": false         after the commit stop reading, so our close is never echoed;
//                               hold the connection "hold_ms" (default 3000) and then drop it
//   "close_after_appends": N    after the Nth append close with "close_code" (default 1011)
//   "drop_after_appends": N     after the Nth append drop the connection without a close
//   "close_after_answer": CODE  close with CODE right after the completed event
//   "upgrade_delay_ms": 0       wait this long before answering the upgrade
//   "end_at": STEP              end the session at one of its steps: "upgrade" (right after
//                               it, before "session.created"), "update", "append" (the first)
//                               or "commit" (each as soon as that message is read), the way
//                               "how" says: "close" (a close frame with "close_code"), "drop"
//                               (the link closed without a close frame) or "reset" (a TCP reset)
//
// The session's record holds the message types, the samples appended, how it ended, the
// problems found and, when a commit was answered, "service_ms": the stand-in's own time from
// reading the commit to having written its last answer event, and "answered_at", that moment on
// the wall clock (Unix seconds).
#include "realtime_sim.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace apisim {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Json = nlohmann::ordered_json;

constexpr int MIN_COMMIT_SAMPLES = 2400;  // 100 ms at 24 kHz

std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& item : object.items()) out.push_back(item.key());
    return out;
}

// The byte count of strict base64 with padding, or -1.
long long base64_bytes(const std::string& text) {
    if (text.size() % 4) return -1;
    std::size_t pad = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '+' || c == '/';
        if (c == '=' && i + 2 >= text.size()) {
            ++pad;
            continue;
        }
        if (!digit || pad) return -1;
    }
    return (long long)(text.size() / 4 * 3) - (long long)pad;
}

void check_update(const Json& m, std::vector<std::string>& problems) {
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok) problems.push_back("session.update: " + what);
    };
    expect(keys(m) == std::vector<std::string>{"type", "session"}, "members are not type, session");
    const Json& s = m.value("session", Json::object());
    expect(s.is_object() && keys(s) == std::vector<std::string>{"type", "audio"},
           "session members are not type, audio");
    expect(s.value("type", "") == "transcription", "session type is not transcription");
    const Json& audio = s.value("audio", Json::object());
    expect(audio.is_object() && keys(audio) == std::vector<std::string>{"input"},
           "audio members are not input");
    const Json& input = audio.value("input", Json::object());
    expect(input.is_object() &&
               keys(input) == std::vector<std::string>{"format", "transcription", "turn_detection"},
           "input members are not format, transcription, turn_detection");
    expect(input.value("format", Json()) == Json{{"type", "audio/pcm"}, {"rate", 24000}},
           "format is not audio/pcm at 24000");
    expect(input.contains("turn_detection") && input["turn_detection"].is_null(),
           "turn_detection is not null");
    const Json& t = input.value("transcription", Json::object());
    expect(t.is_object() && t.contains("model") && t["model"].is_string() &&
               !t["model"].get<std::string>().empty(),
           "no transcription model");
    auto tk = keys(t);
    if (!tk.empty() && tk.back() == "prompt") tk.pop_back();
    expect(tk == std::vector<std::string>{"model"} ||
               tk == std::vector<std::string>{"model", "language"},
           "transcription members are not model[, language][, prompt]");
    if (t.contains("language"))
        expect(t["language"].is_string() && !t["language"].get<std::string>().empty(),
               "language is not a code");
    if (t.contains("prompt"))
        expect(t["prompt"].is_string() && !t["prompt"].get<std::string>().empty(),
               "prompt is not a text");
}

Json event(const std::string& type, Json members = Json::object()) {
    static int counter = 0;
    Json e = {{"type", type}, {"event_id", "event_sim_" + std::to_string(++counter)}};
    for (const auto& item : members.items()) e[item.key()] = item.value();
    return e;
}

template <class Stream>
void reject(Stream& stream, const Request& request, int status) {
    http::response<http::string_body> res{static_cast<http::status>(status), request.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"error": {"message": "rejected by the script", "code": "invalid_api_key"}})";
    res.keep_alive(false);
    res.prepare_payload();
    beast::error_code ec;
    http::write(stream, res, ec);
}

template <class Stream>
void run(Stream& stream, const Request& request, const Json& script, const Record& record) {
    Json rec = {{"endpoint", "realtime"}, {"target", std::string(request.target())}};
    Json headers = Json::object();
    for (const auto& f : request) {
        std::string name(f.name_string());
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        headers[name] = std::string(f.value());
    }
    rec["headers"] = headers;
    std::vector<std::string> problems;
    std::vector<std::string> types;
    long long samples = 0, pending = 0;
    int appends = 0;
    bool committed = false;
    auto finish = [&](const std::string& end) {
        rec["messages"] = types;
        rec["samples"] = samples;
        rec["end"] = end;
        rec["problems"] = problems;
        record(rec);
    };

    const std::string auth = headers.value("authorization", "");
    if (auth.rfind("Bearer ", 0) != 0 || auth.size() <= 7)
        problems.push_back("missing Authorization: Bearer");
    if (headers.contains("openai-beta")) problems.push_back("the old beta header was sent");
    if (std::string(request.target()) != "/v1/realtime?intent=transcription")
        problems.push_back("target is not /v1/realtime?intent=transcription");
    if (script.contains("reject")) {
        reject(stream, request, script["reject"].get<int>());
        return finish("rejected");
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(script.value("upgrade_delay_ms", 0)));
    websocket::stream<Stream&> ws(stream);
    ws.read_message_max(0);  // no limit
    beast::error_code ec;
    ws.accept(request, ec);
    if (ec) {
        problems.push_back("upgrade failed: " + ec.message());
        return finish("upgrade failed");
    }
    ws.text(true);
    auto send = [&](const Json& e) {
        beast::error_code wec;
        ws.write(boost::asio::buffer(e.dump()), wec);
    };
    auto drop = [&] {
        beast::error_code dec;
        beast::get_lowest_layer(stream).close(dec);
    };
    const std::string end_at = script.value("end_at", std::string());
    // True when the script ends the session at this step; then it has been ended.
    auto ends_at = [&](const char* step) {
        if (end_at != step) return false;
        const std::string how = script.value("how", std::string("close"));
        beast::error_code eec;
        if (how == "reset") {
            beast::get_lowest_layer(stream).set_option(boost::asio::socket_base::linger(true, 0), eec);
            drop();
        } else if (how == "drop") {
            drop();
        } else {
            ws.close(websocket::close_reason(websocket::close_code(script.value("close_code", 1011)),
                                             "scripted close"),
                     eec);
        }
        finish(std::string("ended by the script at ") + step);
        return true;
    };
    if (ends_at("upgrade")) return;
    send(event("session.created", {{"session", {{"type", "transcription"}}}}));

    for (;;) {
        beast::flat_buffer buffer;
        ws.read(buffer, ec);
        const auto read_at = std::chrono::steady_clock::now();
        // Over TLS the client may drop the link without a TLS goodbye once the close frames
        // are exchanged; the close frame it sent is what counts.
        if (ec == websocket::error::closed || ws.reason().code != websocket::close_code::none)
            return finish("closed by the client");
        if (ec) return finish("read failed: " + ec.message());
        const Json m = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        if (!m.is_object() || !m.contains("type") || !m["type"].is_string()) {
            problems.push_back("message is not an object with a type");
            continue;
        }
        const std::string type = m["type"].get<std::string>();
        types.push_back(type);
        if (committed) problems.push_back("message after the commit: " + type);
        if (types.size() == 1 && type != "session.update")
            problems.push_back("first message is not session.update");
        if ((type == "session.update" && ends_at("update")) ||
            (type == "input_audio_buffer.append" && ends_at("append")) ||
            (type == "input_audio_buffer.commit" && ends_at("commit")))
            return;
        if (type == "session.update") {
            if (types.size() != 1) problems.push_back("session.update again");
            check_update(m, problems);
            rec["update"] = m;
            send(event("session.updated", {{"session", m.value("session", Json::object())}}));
        } else if (type == "input_audio_buffer.append") {
            if (keys(m) != std::vector<std::string>{"type", "audio"})
                problems.push_back("append members are not type, audio");
            const long long bytes = base64_bytes(m.value("audio", std::string()));
            if (bytes < 0 || bytes % 2)
                problems.push_back("append audio is not base64 of 16-bit samples");
            else {
                samples += bytes / 2;
                pending += bytes / 2;
            }
            ++appends;
            if (script.value("close_after_appends", -1) == appends) {
                ws.close(
                    websocket::close_reason(websocket::close_code(script.value("close_code", 1011)),
                                            "scripted close"),
                    ec);
                return finish("closed by the script");
            }
            if (script.value("drop_after_appends", -1) == appends) {
                drop();
                return finish("dropped by the script");
            }
        } else if (type == "input_audio_buffer.commit") {
            if (keys(m) != std::vector<std::string>{"type"})
                problems.push_back("commit has other members");
            committed = true;
            const bool silent = script.value("silent", false);
            if (!silent) {
                std::this_thread::sleep_for(std::chrono::milliseconds(script.value("delay_ms", 0)));
                if (script.contains("event")) {
                    send(script["event"]);
                } else if (script.contains("error")) {
                    send(event("error", {{"error", script["error"]}}));
                } else if (pending < MIN_COMMIT_SAMPLES) {
                    send(event(
                        "error",
                        {{"error",
                          {{"type", "invalid_request_error"},
                           {"code", "input_audio_buffer_commit_empty"},
                           {"message",
                            "Error committing input audio buffer: buffer too small. Expected at "
                            "least 100ms of audio, but buffer only has " +
                                std::to_string(pending / 24.0) + "ms of audio."},
                           {"param", nullptr},
                           {"event_id", nullptr}}}}));
                } else {
                    const std::string transcript =
                        script.value("transcript", std::string("xin chào"));
                    send(event("input_audio_buffer.committed",
                               {{"previous_item_id", nullptr}, {"item_id", "item_sim"}}));
                    send(event(
                        "conversation.item.input_audio_transcription.delta",
                        {{"item_id", "item_sim"}, {"content_index", 0}, {"delta", transcript}}));
                    send(event("conversation.item.input_audio_transcription.completed",
                               {{"item_id", "item_sim"},
                                {"content_index", 0},
                                {"transcript", transcript}}));
                }
                pending = 0;
                // The stand-in's own time on the commit, the scripted delay included.
                using ms = std::chrono::duration<double, std::milli>;
                const double spent = ms(std::chrono::steady_clock::now() - read_at).count();
                rec["service_ms"] = std::round(spent * 1000) / 1000;
                rec["answered_at"] = unix_seconds_now();
                if (script.contains("close_after_answer")) {
                    ws.close(websocket::close_reason(
                                 websocket::close_code(script["close_after_answer"].get<int>()),
                                 "scripted close"),
                             ec);
                    return finish("closed by the script");
                }
            }
            if (!script.value("echo_close", true)) {
                // Read no more: the client's close frame is never answered.
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(script.value("hold_ms", 3000)));
                drop();
                return finish("held and dropped");
            }
        } else {
            problems.push_back("unexpected message type " + type);
        }
    }
}

}  // namespace

void serve_realtime(boost::asio::ip::tcp::socket& stream, const Request& request,
                    const Json& script, const Record& record) {
    run(stream, request, script, record);
}

void serve_realtime(beast::ssl_stream<boost::asio::ip::tcp::socket>& stream, const Request& request,
                    const Json& script, const Record& record) {
    run(stream, request, script, record);
}

}  // namespace apisim
