#include "tests/fuzz/targets.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <utf8proc.h>

#include "kalvoora/ai.h"
#include "kalvoora/base.h"
#include "kalvoora/config.h"
#include "kalvoora/gemini.h"
#include "kalvoora/history.h"
#include "kalvoora/hotkey.h"
#include "kalvoora/keystore.h"
#include "kalvoora/logsetup.h"
#include "kalvoora/overlay.h"
#include "kalvoora/realtime.h"
#include "tests/unit/fake_transport.h"
#include "tests/unit/fake_websocket.h"

namespace kalvoora::fuzz {
namespace {

namespace fs = std::filesystem;
using config::Json;

void check(bool holds, const std::string& what) {
    if (!holds) throw Violation(what);
}

// A folder of this process for the targets that go through files; emptied for every input and
// removed when the process ends (a fuzzing round's time is up, or the replay is done).
struct ScratchFolder {
    fs::path path;
    ScratchFolder() {
        const fs::path shm = "/dev/shm";
        std::error_code ec;
        const fs::path root = fs::is_directory(shm, ec) ? shm : fs::temp_directory_path();
        path = root / ("vozari-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(path);
    }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
};
const fs::path& scratch() {
    static const ScratchFolder dir;
    return dir.path;
}
const fs::path& fresh_scratch() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(scratch(), ec))
        fs::remove_all(entry.path(), ec);
    return scratch();
}

// The input cut in two at a point its first byte chooses.
std::pair<std::string_view, std::string_view> split(std::string_view bytes) {
    if (bytes.empty()) return {{}, {}};
    const size_t at = std::min<size_t>(static_cast<unsigned char>(bytes[0]), bytes.size() - 1);
    return {bytes.substr(1, at), bytes.substr(1 + at)};
}

// ---- config.json ----

void config_round_trip(std::string_view bytes) {
    const fs::path& dir = fresh_scratch();
    base::write_file(dir / "config.json", bytes);
    config::Settings cfg = config::load_config(dir);  // never throws: a bad file gives defaults
    const Json first = cfg.snapshot();
    check(first.is_object(), "settings are an object");
    for (const auto& [key, value] : config::DEFAULTS().items()) {
        check(first.contains(key) && config::_same_kind(value, first.at(key)), "kind of " + key);
    }
    check(config::is_valid(config::MODE_LABELS, cfg.text("mode")), "mode normalised");
    check(config::is_valid(config::LANGUAGE_LABELS, cfg.text("language")), "language normalised");
    check(config::is_valid(config::PROVIDER_LABELS, cfg.text("provider")), "provider normalised");

    // What is saved reads back as the same settings, and saving those again writes the same bytes.
    config::save_config(cfg, dir);
    const std::string saved = base::read_file(config::config_path(dir));
    check(saved == config::serialize(config::_to_file(first)), "saved file is the file form");
    config::Settings again = config::load_config(dir);
    check(config::same_value(config::_to_file(again.snapshot()), config::_to_file(first)),
          "settings survive save and reload");
    config::save_config(again, dir);
    check(base::read_file(config::config_path(dir)) == saved, "second save writes the same bytes");
}

// ---- .env ----

void env_file(std::string_view bytes) {
    const auto entries = config::parse_env(bytes);
    for (const auto& [name, value] : entries) {
        check(!name.empty(), "entry without a name");
        check(name.find('=') == std::string::npos, "name holds '='");
        check(name.find('\n') == std::string::npos, "name spans lines");
        check(name.front() != '#', "comment read as an entry");
        const auto ws = std::string_view(" \t\r\n\f\v");
        check(ws.find(name.front()) == std::string_view::npos &&
                  ws.find(name.back()) == std::string_view::npos,
              "name not trimmed");
    }
    const fs::path& dir = fresh_scratch();
    base::write_file(dir / ".env", bytes);
    if (const auto key = config::load_api_key(dir, "OPENAI_API_KEY")) {
        check(!key->empty(), "an empty key is no key");
    }
}

// ---- history ----

std::string line_breaks_as_lf(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

void history_file(std::string_view bytes) {
    const auto [file, text] = split(bytes);
    const std::string escaped = history::_escape(text);
    check(escaped.find_first_of("\r\n") == std::string::npos, "escaped text holds a line break");
    check(history::_unescape(escaped) == line_breaks_as_lf(text), "escape round trip");

    const fs::path path = fresh_scratch() / "history.txt";
    base::write_file(path, file);
    const int before = history::count(path);
    history::append(path, "L", text, 0);
    check(history::count(path) == before + 1, "an append adds exactly one line");
    check(base::is_valid_utf8(base::read_file(path)), "the rewritten file is not UTF-8");
    check(history::last_text(path) == line_breaks_as_lf(base::sanitize_utf8(text)),
          "the appended text reads back");
    // The rewritten file reads back line for line, and a second append changes nothing before.
    const auto lines = history::_read_lines(path);
    history::append(path, "L", "x", 0);
    auto after = history::_read_lines(path);
    after.pop_back();
    check(after == lines, "a rewrite keeps every line");
}

// ---- hotkeys ----

void hotkey_text(std::string_view bytes) {
    const std::string text(bytes);
    std::pair<unsigned, unsigned> parsed;
    try {
        parsed = hotkey::parse_hotkey(text);
    } catch (const hotkey::HotkeyError& e) {
        check(base::is_valid_utf8(e.what()), "reason is text");
        return;
    }
    const std::string label = hotkey::hotkey_label(text);
    check(hotkey::parse_hotkey(label) == parsed, "the label parses to the same hotkey");
    check(hotkey::hotkey_label(label) == label, "the label is stable");
}

// ---- the recognizers through the fake transport ----

const int STATUSES[] = {200, 201, 204, 301, 302, 400, 401, 403, 404, 408,
                        409, 413, 422, 429, 500, 502, 503, 504, 520, 599};
const std::string OPENAI_KEY = "sk-fuzz-0123456789abcdefghijklmnopqrstuv";
const std::string GEMINI_KEY = "AIzaFuzzKey0123456789abcdefghijklmnopqr";
const std::string WAV = std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
const std::vector<std::string> CODES = {"E1", "E2", "E3", "E4", "E5", "E6", "E7"};

// Status from the first byte, the body from the rest.
std::shared_ptr<testing::FakeTransport> answering(std::string_view bytes) {
    const int status =
        bytes.empty() ? 200 : STATUSES[static_cast<unsigned char>(bytes[0]) % std::size(STATUSES)];
    const std::string body(bytes.empty() ? bytes : bytes.substr(1));
    auto fake = std::make_shared<testing::FakeTransport>();
    fake->always([status, body](const net::Request&) { return net::Response{status, {}, body}; });
    return fake;
}

void check_ai_error(const ai::AIError& e, const std::string& key) {
    check(std::find(CODES.begin(), CODES.end(), e.code) != CODES.end(), "unknown code " + e.code);
    const std::string what = e.what();
    check(what.find(key) == std::string::npos && e.detail.find(key) == std::string::npos,
          "key in an error text");
}

void openai_answer(std::string_view bytes) {
    config::Settings cfg(config::DEFAULTS());
    auto fake = answering(bytes);
    const ai::Client client =
        ai::make_client(OPENAI_KEY, 5, std::string("http://sim.test/v1"), fake);
    ai::Transcriber transcriber(cfg);
    try {
        const std::string text = transcriber.transcribe(client, WAV);
        check(text == ai::trim_space(text), "transcript trimmed");
    } catch (const ai::AIError& e) {
        check_ai_error(e, OPENAI_KEY);
    }
    // The clean-up step never fails: any answer gives a text to paste.
    const std::string raw = "ừm thì là mình muốn nói là một hai ba bốn năm sáu bảy";
    const auto [text, verbatim] = ai::finalize_text(client, raw, config::MODE_CLEAN, cfg);
    check(!verbatim || text == raw, "a failed clean-up pastes the transcript");
}

void gemini_answer(std::string_view bytes) {
    config::Settings cfg(config::DEFAULTS());
    auto fake = answering(bytes);
    testing::set_env(net::GEMINI_BASE_ENV, "https://sim.test");
    const gemini::Client client = gemini::make_client(GEMINI_KEY, 5, fake);
    double now = 0;
    gemini::GeminiTranscriber transcriber(
        cfg, [&now](double s) { now += std::max(s, 0.001); }, [&now] { return now; });
    const std::string mode =
        !bytes.empty() && (bytes[0] & 0x80) ? config::MODE_RAW : config::MODE_CLEAN;
    try {
        (void)transcriber.transcribe(client, WAV, mode, 30);
    } catch (const ai::AIError& e) {
        check_ai_error(e, GEMINI_KEY);
    }
}

// ---- realtime events through the fake WebSocket ----

void realtime_events(std::string_view bytes) {
    static const std::string KEY = "sk-fuzz-realtime-0123456789abcdefghij";
    auto connector = std::make_shared<testing::FakeConnector>();
    std::vector<std::string> events;
    for (size_t start = 0; start <= bytes.size();) {
        size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        events.emplace_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    connector->socket->on_text = [events](testing::FakeWebSocket& ws, const std::string& text) {
        if (text.find("input_audio_buffer.commit") == std::string::npos) return;
        for (const auto& e : events) ws.push(e);
        ws.close_normal();
    };
    auto clock = std::make_shared<std::atomic<double>>(0.0);
    realtime::Timing timing{[clock] { return clock->load(); },
                            [clock](double s) {
                                clock->store(clock->load() + s);
                                std::this_thread::yield();
                            }};
    {
        realtime::RealtimeSession session(KEY, realtime::DEFAULT_MODEL, std::string("vi"),
                                          testing::FakeConnector::function(connector), 5.0,
                                          realtime::IN_RATE, timing);
        session.start();
        session.feed(std::vector<std::int16_t>(480, 100));
        try {
            const std::string text = session.finish(4);
            check(!session.failed(), "a transcript from a failed session");
            (void)text;
        } catch (const realtime::StreamError& e) {
            check(std::string(e.what()).find(KEY) == std::string::npos, "key in a stream error");
        }
        connector->socket->close_abnormal("fuzz input over");
        check(session.join_for(10), "session threads still running");
    }
}

// ---- the transcript guards and the pasted key ----

void guards(std::string_view bytes) {
    const auto [a, b] = split(bytes);
    (void)ai::needs_cleanup(bytes);
    (void)ai::cleaned_looks_wrong(a, b);
    (void)ai::foreign_text(bytes, std::nullopt);
    for (const char* lang : {"vi", "en"}) (void)ai::foreign_text(bytes, std::string(lang));
    const std::vector<std::string> prompts = {std::string(a),
                                              "Tiếng Việt có dấu. Chép đúng từng lời: không thêm"};
    const bool echo = ai::is_prompt_echo(b, prompts);
    check(echo == ai::is_prompt_echo(b, prompts), "guard is deterministic");
    const double r = ai::similarity_ratio(a, b);
    check(r >= 0.0 && r <= 1.0, "similarity out of range");
    check(ai::similarity_ratio(a, a) == 1.0, "a text is like itself");
    const std::string n = ai::_normalize(bytes);
    check(base::is_valid_utf8(n), "normal form is text");
    check(ai::_normalize(n) == n, "normal form is stable");
    check(ai::trim_space(ai::trim_space(bytes)) == ai::trim_space(bytes), "trim is stable");
}

void pasted_key(std::string_view bytes) {
    const std::string key = keystore::clean_pasted_key(bytes);
    check(base::is_valid_utf8(key), "key holds bytes that are not UTF-8");
    check(key.size() <= bytes.size(), "key longer than the paste");
    const std::wstring wide = base::widen(key);
    for (size_t i = 0; i < wide.size(); ++i) {
        check(!keystore::is_unicode_space(static_cast<char32_t>(wide[i])),
              "white space left in the key");
    }
}

// ---- the pill's text cut to its room ----

// A measure the input chooses: each code point (a lead byte and the continuation bytes behind
// it, as the cut counts them) as wide as the table says for its lead byte. Widths add up and are
// never negative, as a font's are.
struct TableMeasure {
    std::array<int, 8> widths{};
    int operator()(std::string_view text) const {
        int total = 0;
        for (unsigned char c : text) {
            if ((c & 0xC0) != 0x80) total += widths[c % widths.size()];
        }
        return total;
    }
};

void fit_text(std::string_view bytes) {
    if (bytes.size() < 1 + 8) return;
    const int available = (static_cast<unsigned char>(bytes[0]) - 16) * 4;
    TableMeasure table;
    for (size_t i = 0; i < table.widths.size(); ++i)
        table.widths[i] = static_cast<unsigned char>(bytes[1 + i]) % 32;
    const overlay::Measure measure = [&table](const std::string& t, bool) { return table(t); };
    const std::string text(bytes.substr(9));
    const std::string ellipsis = overlay::ELLIPSIS;

    const std::string fitted = overlay::fit_text(text, available, measure);
    if (fitted == text) {
        check(table(text) <= available || text.empty(), "a text kept whole that does not fit");
        return;
    }
    if (fitted.empty()) {
        check(table(ellipsis) > available, "nothing kept though the ellipsis fits");
        return;
    }
    check(fitted.size() >= ellipsis.size() && fitted.ends_with(ellipsis),
          "a cut text without the ellipsis");
    check(table(fitted) <= available, "the cut text is wider than its room");
    const std::string kept = fitted.substr(0, fitted.size() - ellipsis.size());
    check(text.starts_with(kept), "the cut text is not the start of the text");
    check(kept.size() == text.size() ||
              (static_cast<unsigned char>(text[kept.size()]) & 0xC0) != 0x80,
          "the text is cut inside a code point");
    check(kept.empty() || kept.back() != ' ', "a blank left before the ellipsis");
    // As much as fits: the kept start, the blanks dropped from its end and one more code point
    // would not (when only blanks follow, the whole text would not).
    size_t next = kept.size();
    while (next < text.size() && text[next] == ' ') ++next;
    if (next < text.size()) {
        do ++next;
        while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80);
    }
    check(table(text.substr(0, next) + ellipsis) > available, "the cut keeps less than fits");

    // In the pill: a message the work area caps is drawn within it.
    const overlay::Geometry g(1.0);
    const int max_width = std::max(1, available + g.text_padding);
    const overlay::Scene scene = overlay::make_scene(overlay::STATE_ERROR, text, overlay::Levels{},
                                                     "", 1.0, measure, max_width);
    check(scene.width <= max_width, "the pill is wider than the work area");
    for (const auto& shape : scene.shapes) {
        if (shape.kind == overlay::Shape::Kind::text)
            check(table(shape.text) + g.text_padding <= scene.width, "a text wider than the pill");
    }
}

// ---- the log's redaction with several secrets ----

// Secrets cut from one pool of the input, so that they nest, overlap and touch as the fuzzer
// likes; the text may quote pieces of the pool with a 0x01 byte followed by a start and a length.
void redaction(std::string_view bytes) {
    if (bytes.size() < 2) return;
    const size_t count = 1 + static_cast<unsigned char>(bytes[0]) % 6;
    const std::string_view pool = bytes.substr(1, std::min<size_t>(48, bytes.size() - 1));
    size_t at = 1 + pool.size();
    auto next_byte = [&]() -> size_t {
        return at < bytes.size() ? static_cast<unsigned char>(bytes[at++]) : 0;
    };
    std::vector<std::string> secrets;
    for (size_t i = 0; i < count; ++i) {
        const size_t start = next_byte() % pool.size();
        const std::string secret(pool.substr(start, 8 + next_byte() % 41));
        // As the registry takes them: 8 characters or more. The masks are made of '*', so a
        // secret that holds one could be completed by a mask; keys never hold one.
        if (secret.size() >= 8 && secret.find('*') == std::string::npos) secrets.push_back(secret);
    }
    std::string text;
    while (at < bytes.size()) {
        const char c = bytes[at++];
        if (c != '\x01') {
            text += c;
            continue;
        }
        const size_t start = next_byte() % pool.size();
        text += pool.substr(start, next_byte() % 40);
    }

    const std::string out = logsetup::redact_with(text, secrets);
    for (const auto& secret : secrets)
        check(out.find(secret) == std::string::npos, "a registered secret is left in the text");
    std::vector<std::string> reversed(secrets.rbegin(), secrets.rend());
    check(logsetup::redact_with(text, reversed) == out, "the order of the secrets matters");
    check(logsetup::redact_with(out, secrets) == out, "redacting twice changes the text");
}

// ---- the user's own words (tu-rieng.txt) ----

constexpr std::string_view BOM = "\xEF\xBB\xBF";

size_t code_points_of(std::string_view text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

bool same_words(const ai::OwnWords& a, const ai::OwnWords& b) {
    return a.entries == b.entries && a.invalid_lines == b.invalid_lines && a.left_out == b.left_out;
}

// The entries written back one a line, as a user who keeps them would.
std::string as_file(const std::vector<std::string>& entries, const char* end) {
    std::string out;
    for (const auto& entry : entries) out += entry + end;
    return out;
}

void own_words(std::string_view bytes) {
    const ai::OwnWords words = ai::parse_own_words(bytes);
    check(words.entries.size() <= ai::OWN_WORDS_MAX_ENTRIES, "more than 100 entries");
    size_t chars = 0;
    for (const auto& entry : words.entries) {
        check(!entry.empty(), "an empty entry");
        check(base::is_valid_utf8(entry), "an entry that is not UTF-8");
        check(ai::trim_space(entry) == entry, "an entry not trimmed");
        check(ai::to_nfc(entry) == entry, "an entry not composed");
        check(entry.find('\n') == std::string::npos, "an entry spans lines");
        check(entry.front() != '#', "a comment read as an entry");
        chars += code_points_of(entry);
    }
    check(chars <= ai::OWN_WORDS_MAX_CHARS, "more than 1,000 characters of entries");
    const size_t lines = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
    check(words.entries.size() + static_cast<size_t>(words.invalid_lines + words.left_out) <= lines,
          "more entries, invalid and left-out lines than lines");
    const std::string_view body = bytes.starts_with(BOM) ? bytes.substr(BOM.size()) : bytes;
    check(words.invalid_lines == 0 || !base::is_valid_utf8(body), "a UTF-8 line taken as invalid");

    // The same file with a byte-order mark, or saved with CR LF, reads the same.
    if (!bytes.starts_with(BOM))
        check(same_words(ai::parse_own_words(std::string(BOM) + std::string(bytes)), words),
              "a byte-order mark changes the entries");
    if (bytes.find('\r') == std::string_view::npos) {
        std::string crlf;
        for (char c : bytes) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        check(same_words(ai::parse_own_words(crlf), words), "CR LF changes the entries");
    }
    // The entries written back under the new file's comments read back as themselves.
    for (const char* end : {"\n", "\r\n"}) {
        const ai::OwnWords again =
            ai::parse_own_words(ai::OWN_WORDS_TEMPLATE + as_file(words.entries, end));
        check(again.entries == words.entries && again.invalid_lines == 0 && again.left_out == 0,
              "the entries written back read differently");
    }
    // Through the file, as each dictation reads it.
    if (bytes.size() > ai::OWN_WORDS_MAX_BYTES) return;
    const fs::path file = fresh_scratch() / "tu-rieng.txt";
    base::write_file(file, bytes);
    check(ai::read_own_words(file) == words.entries, "the file reads otherwise than its text");

    // The line the instructions carry, and its echo.
    const std::string line = ai::own_words_line(words.entries);
    check(line.empty() == words.entries.empty(), "a line for no entries");
    check(ai::with_own_words("", words.entries) == line, "the line alone");
    if (words.entries.empty()) return;
    check(ai::with_own_words("Chép đúng.", words.entries) == "Chép đúng.\n" + line,
          "the line after the instruction");
    check(ai::echoes_own_words(line, words.entries), "the recited line is not an echo");
    std::string list;
    for (const auto& entry : words.entries) list += (list.empty() ? "" : ", ") + entry;
    check(ai::echoes_own_words(list, words.entries) == (words.entries.size() >= 2),
          "the recited list (one entry is the user's own word)");
}

// ---- the paste keys setting ----

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool is_choice(const Json& value) {
    return value.is_string() &&
           std::find(config::PASTE_KEY_CHOICES.begin(), config::PASTE_KEY_CHOICES.end(),
                     value.get<std::string>()) != config::PASTE_KEY_CHOICES.end();
}

void paste_keys_setting(std::string_view bytes) {
    const Json setting = config::parse_json(bytes, false);
    if (setting.is_discarded()) return;
    const auto built_in = config::paste_keys(Json());
    check(!built_in.empty(), "no built-in paste keys");
    std::vector<std::string> problems;
    const auto keys = config::paste_keys(setting, &problems);

    // What a setting gives: the built-in entries, each good entry over them by its lower-case
    // name (the last of the same name wins), and one problem for each other entry.
    auto expected = built_in;
    size_t bad = 0;
    if (setting.is_object()) {
        for (const auto& [name, value] : setting.items()) {
            if (is_choice(value))
                expected[ascii_lower(name)] = value.get<std::string>();
            else
                ++bad;
        }
    } else if (!setting.is_null()) {
        bad = 1;
    }
    check(keys == expected, "the paste keys are not the setting's over the built-in ones");
    check(problems.size() == bad, "not one problem for each entry left out");
    for (const auto& [image, choice] : keys) {
        check(ascii_lower(image) == image, "an image name with upper case");
        check(is_choice(Json(choice)), "paste keys outside the choices");
    }
    // The problems go into the log: text, and no more of a value than a glance needs.
    for (const auto& text : problems) {
        check(base::is_valid_utf8(text), "a problem that is not UTF-8");
        check(text.size() <= bytes.size() + 64, "a problem longer than the setting");
    }
    if (setting.is_object()) {
        size_t k = 0;
        for (const auto& [name, value] : setting.items()) {
            if (is_choice(value)) continue;
            const std::string& text = problems[k++];
            check(text.starts_with("'" + name + "': "), "a problem without its entry's name");
            check(text.size() <= name.size() + 4 + 40 + 3, "a problem with the whole value");
        }
    }
    // The result written as a setting gives itself, without a problem.
    Json written = Json::object();
    for (const auto& [image, choice] : keys) written[image] = choice;
    std::vector<std::string> none;
    check(config::paste_keys(written, &none) == keys && none.empty(),
          "the paste keys as a setting read otherwise");

    // In config.json the setting stays as the user wrote it, whatever it holds.
    Json file = Json::object();
    file["paste_keys"] = setting;
    const std::string text = file.dump();
    if (config::parse_json(text, false).is_discarded()) return;  // one level too deep
    const fs::path& dir = fresh_scratch();
    base::write_file(dir / "config.json", text);
    const config::Settings cfg = config::load_config(dir);
    check(cfg.get("paste_keys") == setting, "loading changed the paste keys setting");
    check(config::paste_keys(cfg.get("paste_keys")) == keys, "the loaded setting reads otherwise");
}

// ---- the invented-sentence guard's comparison form ----

std::string ascii_swapcase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        else if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string spaces_doubled(std::string_view text) {
    std::string out;
    for (char c : text) out += c == ' ' ? std::string("  ") : std::string(1, c);
    return out;
}

// Promised by the comparison form: lower case, no marks, "đ" as "d", only letters, digits and
// "_" in words joined by one space.
void check_comparison_form(const std::string& n) {
    check(base::is_valid_utf8(n), "comparison form is not text");
    check(n.empty() || (n.front() != ' ' && n.back() != ' '), "comparison form not trimmed");
    check(n.find("  ") == std::string::npos, "words joined by more than one space");
    for (const char32_t c : ai::_code_points(n)) {
        if (c == U' ') continue;
        const auto cp = static_cast<utf8proc_int32_t>(c);
        const auto cat = utf8proc_category(cp);
        const bool word = c == U'_' ||
                          (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
                          (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
        check(word, "comparison form holds a character that is not a word's");
        check(utf8proc_tolower(cp) == cp, "comparison form holds upper case");
        check(c != U'đ', "comparison form holds đ");
    }
}

void stock(std::string_view bytes) {
    if (bytes.empty()) return;
    const unsigned char how = static_cast<unsigned char>(bytes[0]);
    const std::string_view text = bytes.substr(1);

    const std::string n = ai::_normalize(text);
    check_comparison_form(n);
    check(ai::_normalize(n) == n, "comparison form is not stable");
    check(ai::_normalize(ascii_swapcase(text)) == n, "case changes the comparison form");
    check(ai::_normalize(ai::to_nfc(text)) == n, "composition changes the comparison form");
    const std::string composed = ai::to_nfc(text);
    check(base::is_valid_utf8(composed) && ai::to_nfc(composed) == composed, "NFC is not stable");

    // The guard's verdict: a plain text's never depends on case, composition or the width of
    // the blanks, and a result held invented with speech is so without it.
    for (const double voiced : {0.0, 10.0}) {
        const bool verdict = ai::is_stock_result(text, voiced);
        check(ai::is_stock_result(ascii_swapcase(text), voiced) == verdict,
              "case changes the verdict");
        check(ai::is_stock_result(composed, voiced) == verdict, "composition changes the verdict");
        check(ai::is_stock_result(spaces_doubled(text), voiced) == verdict,
              "blanks change the verdict");
    }
    check(!ai::is_stock_result(text, 10.0) || ai::is_stock_result(text, 0.0),
          "invented with speech but not without");

    // Stock sentences the input picks, in a row with the separators it picks: invented with any
    // speech; the rest of the input (without a sentence end) after an opening belongs to it;
    // any text around one stock sentence is invented when there is next to no speech.
    const auto& all = ai::STOCK_SENTENCES;
    static const char* const SEPARATORS[] = {" ", ". ", "! ", "? ", "\n", "\u2026 ", ", "};
    std::string made;
    for (size_t i = 0; i + 1 < text.size() && i < 12; i += 2) {
        const auto pick = static_cast<unsigned char>(text[i]);
        const auto sep = static_cast<unsigned char>(text[i + 1]);
        if (!made.empty()) made += SEPARATORS[sep % std::size(SEPARATORS)];
        made += all[pick % all.size()];
    }
    if (how & 1) made = ascii_swapcase(made);
    if (!made.empty()) {
        check(ai::is_stock_result(made, 10.0), "stock sentences in a row not taken as invented");
        // The rest without anything that ends a sentence.
        std::string rest = base::sanitize_utf8(text);
        std::erase_if(rest, [](char c) {
            return std::string_view(".!?\n\r").find(c) != std::string_view::npos;
        });
        for (size_t at; (at = rest.find("\u2026")) != std::string::npos;) rest.erase(at, 3);
        const std::string opening = "Hãy subscribe cho kênh";
        check(ai::is_stock_result(opening + " " + rest + ". " + made, 10.0),
              "an opening with any rest of its sentence not taken as invented");
        check(ai::is_stock_result(std::string(text) + " " + made + " " + std::string(text), 0.0),
              "a stock sentence amid a text without speech not taken as invented");
    }
}

}  // namespace

const std::vector<NamedTarget>& targets() {
    static const std::vector<NamedTarget> all = {
        {"config", config_round_trip},      {"env", env_file},
        {"history", history_file},          {"hotkey", hotkey_text},
        {"openai", openai_answer},          {"gemini", gemini_answer},
        {"realtime", realtime_events},      {"guards", guards},
        {"pasted_key", pasted_key},         {"fit_text", fit_text},
        {"redaction", redaction},           {"own_words", own_words},
        {"paste_keys", paste_keys_setting}, {"stock", stock},
    };
    return all;
}

}  // namespace kalvoora::fuzz
