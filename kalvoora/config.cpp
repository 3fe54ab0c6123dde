/*
 * Loads, repairs and saves the settings in config.json, and reads API keys from a .env file next
 * to it. load_config lays the file's values over the defaults, resets unknown choices, moves
 * outdated defaults to the current ones and saves again if the result differs from what was read.
 * The values live in a Settings object, whose own mutex guards each access, while saves are
 * serialised by one process-wide lock. A file that could not be read is remembered by folder, and
 * the next save renames it before writing. Problems with the files are logged, and the load then
 * goes on with defaults or without a key.
 */
#include "kalvoora/config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <stdexcept>
#include <system_error>

#include "kalvoora/base.h"
#include "kalvoora/logsetup.h"

namespace kalvoora::config {

const char* app_version() {
    return VOZARI_VERSION;
}

namespace {

const logsetup::Logger log{"kalvoora.config"};

// Thrown by the parse callback at the first object or list nested too deep.
struct TooDeep {};

// Saves from different threads never interleave: each writes and renames its temp file whole.
std::mutex& save_lock() {
    // Allocated once and never freed, so the mutex remains usable for a thread that still saves
    // while static objects are being destroyed.
    static auto* m = new std::mutex;
    return *m;
}

// Folders whose config.json could not be read at load; the first save moves it aside first so
// the user's hand edits are not overwritten with defaults.
std::set<std::string>& unreadable_folders() {
    // Read and changed only while save_lock() is held: load_config adds entries, and
    // move_aside_if_unreadable, called from save_config, removes them.
    static auto* s = new std::set<std::string>;
    return *s;
}

// For each key, the list of values that load_config replaces with the current default. The extra
// array around the last entry is needed because the old value is itself a list.
const std::vector<std::pair<std::string, Json>>& old_model_defaults() {
    static const std::vector<std::pair<std::string, Json>> table = {
        {"transcribe_model", Json::array({"gpt-4o-transcribe"})},
        {"transcribe_fallback_model", Json::array({"whisper-1"})},
        {"cleanup_model", Json::array({"gpt-4o-mini"})},
        {"gemini_fallback_models", Json::array({Json::array({"gemini-flash-lite-latest"})})},
    };
    return table;
}

bool is_number(const Json& v) { return v.is_number(); }  // nlohmann: booleans are not numbers

// Null, empty containers and strings, false and zero count as empty. load_config uses this to
// decide whether the file held something worth rewriting.
bool is_empty_value(const Json& v) {
    if (v.is_null()) return true;
    if (v.is_object() || v.is_array()) return v.empty();
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number()) return v.get<double>() == 0.0;
    return true;
}

// Escapes only what JSON requires, so Vietnamese text stays readable in the file. Bytes of
// multi-byte UTF-8 characters pass through unchanged.
void escape_into(std::string& out, const std::string& s) {
    out += '"';
    for (const char ch : s) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and would
        // be taken for control characters.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    out += '"';
}

// Fractional numbers keep a fractional form: 150.0 stays "150.0", 0.5 is "0.5".
std::string number_text(const Json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
    const double d = v.get<double>();
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(d)) return "null";
    char buf[64];
    // to_chars gives the shortest text that reads back as the same double, and it ignores the
    // locale, so the decimal sign is always a point.
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    // 150.0 comes out as "150" and gets ".0", so that it is read back as a fractional number. A
    // form with an exponent is already fractional to the parser.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

void serialize_into(std::string& out, const Json& v, int depth) {
    // Members sit one level deeper than their brackets: at depth 0 they get two spaces and the
    // closing bracket none.
    const std::string pad(static_cast<size_t>(2 * (depth + 1)), ' ');
    const std::string close_pad(static_cast<size_t>(2 * depth), ' ');
    if (v.is_object()) {
        if (v.empty()) {
            out += "{}";
            return;
        }
        out += "{";
        bool first = true;
        for (const auto& [key, value] : v.items()) {
            // The separator is written before each member, so no comma follows the last one. Lines
            // end in CRLF, which depends on the file being written in binary mode.
            out += first ? "\r\n" : ",\r\n";
            first = false;
            out += pad;
            escape_into(out, key);
            out += ": ";
            serialize_into(out, value, depth + 1);
        }
        out += "\r\n" + close_pad + "}";
    } else if (v.is_array()) {
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += "[";
        bool first = true;
        for (const auto& value : v) {
            out += first ? "\r\n" : ",\r\n";
            first = false;
            out += pad;
            serialize_into(out, value, depth + 1);
        }
        out += "\r\n" + close_pad + "]";
    } else if (v.is_string()) {
        escape_into(out, v.get_ref<const std::string&>());
    } else if (v.is_number()) {
        out += number_text(v);
    } else if (v.is_boolean()) {
        out += v.get<bool>() ? "true" : "false";
    } else {
        out += "null";
    }
}

bool contains_text(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

std::string strip_bom(std::string s) {
    // In .env the three bytes would otherwise stick to the first name, and that assignment would
    // not be found.
    if (s.rfind("\xEF\xBB\xBF", 0) == 0) s.erase(0, 3);
    return s;
}

std::string trim_ws(std::string_view s) {
    const auto ws = " \t\r\n\f\v";
    const size_t b = s.find_first_not_of(ws);
    // Text of nothing but white space has no first character to start from and gives an empty
    // string.
    if (b == std::string_view::npos) return "";
    const size_t e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

std::string folder_key(const std::filesystem::path& folder) {
    // Purely textual: "a/./b" and "a/b" give the same key without touching the disk.
    return base::path_text(folder.lexically_normal());
}

// The parse of config.json: throws with a short description on any failure.
Json read_config_file(const std::filesystem::path& file) {
    // The mark is removed before the UTF-8 check and the parse. A failure at each stage arrives in
    // load_config as a std::exception.
    const std::string text = strip_bom(base::read_file(file));
    if (!base::is_valid_utf8(text)) throw std::runtime_error("config.json khong phai UTF-8");
    return parse_json(text);
}

// Before the first save after an unreadable file: keep the user's file as config.json.bad.
[[nodiscard]] bool move_aside_if_unreadable(const std::filesystem::path& folder) {
    // The caller must hold save_lock(). True means that the save may go on; false means that the
    // user's file is still in place and must not be overwritten.
    auto& pending = unreadable_folders();
    const auto it = pending.find(folder_key(folder));
    if (it == pending.end()) return true;
    const auto file = config_path(folder);
    std::filesystem::path bad = file;
    bad += ".bad";
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
        try {
            base::replace_file(file, bad);
        } catch (...) {
            log.exception(std::current_exception(),
                          "Khong doi ten duoc config.json hong thanh config.json.bad, khong ghi de");
            // The folder stays in the set, so the next save tries the rename again.
            return false;
        }
        log.warning("config.json hong da duoc doi ten thanh config.json.bad");
    }
    // Reached also when the file has disappeared in the meantime, as there is then nothing left to
    // protect.
    pending.erase(it);
    return true;
}

}  // namespace

// The first text of each pair is the id stored in config.json and the second is the label.
// load_config also checks the stored mode, language and provider against these tables, so removing
// an entry resets that setting for users who have it.
const LabelTable MODE_LABELS = {{MODE_CLEAN, "Viết gọn"}, {MODE_RAW, "Nguyên văn"}};
const LabelTable LANGUAGE_LABELS = {
    {LANG_VI, "Tiếng Việt (mặc định)"}, {LANG_EN, "English"}, {LANG_AUTO, "Tự đoán"}};
const LabelTable PROVIDER_LABELS = {{PROVIDER_GEMINI, "Gemini (miễn phí)"},
                                    {PROVIDER_OPENAI, "OpenAI"}};
const LabelTable PROVIDER_NAMES = {{PROVIDER_GEMINI, "Gemini"}, {PROVIDER_OPENAI, "OpenAI"}};
const LabelTable ENV_VARS = {{PROVIDER_GEMINI, "GEMINI_API_KEY"}, {PROVIDER_OPENAI, "OPENAI_API_KEY"}};

// Keys that _to_file leaves out while they equal their default. Each one must also be in
// DEFAULTS(), because the look-up there throws for an unknown key.
const std::vector<std::string> MODEL_KEYS = {"transcribe_model", "transcribe_fallback_model",
                                             "cleanup_model",    "openai_stream_model",
                                             "gemini_model",     "gemini_fallback_models"};
// These keys are dropped on saving. A file that still has one differs from the saved form, so
// load_config rewrites it.
const std::vector<std::string> OBSOLETE_KEYS = {"stream_language", "gemini_fallback_model"};
// A stored prompt equal to one of these texts is replaced with an empty one at load.
const std::vector<std::string> OLD_TRANSCRIBE_PROMPTS = {
    "Tiếng Việt có dấu, có thể lẫn từ tiếng Anh như booking, Facebook, Zalo, email."};

std::optional<std::string> label_of(const LabelTable& table, std::string_view id) {
    // Tables are searched from the start and the match is exact, including case.
    for (const auto& [key, label] : table) {
        if (key == id) return label;
    }
    return std::nullopt;
}

bool is_valid(const LabelTable& table, std::string_view id) { return label_of(table, id).has_value(); }

const Json& DEFAULTS() {
    // Built on the first call, so it does not depend on the order in which static objects are
    // initialised. Callers get a shared constant and copy it before changing values, as
    // load_config does.
    static const Json defaults = [] {
        Json d = Json::object();
        d["hotkey"] = "ctrl+shift+space";
        d["mode"] = MODE_CLEAN;
        d["provider"] = PROVIDER_GEMINI;
        d["gemini_model"] = "gemini-flash-latest";
        // A list, like the setting itself: load_config rejects a plain string here as the wrong
        // kind.
        d["gemini_fallback_models"] = Json::array({"gemini-3.8-flash"});
        d["gemini_retry_budget_seconds"] = 30;
        d["fallback_after_seconds"] = 12;
        d["transcribe_model"] = "gpt-transcribe";
        d["transcribe_fallback_model"] = "gpt-4o-transcribe";
        d["cleanup_model"] = "gpt-4.1-mini";
        d["stream_enabled"] = true;
        d["openai_stream_model"] = "gpt-transcribe";
        d["stream_finish_timeout_seconds"] = 4;
        d["cleanup_skip_max_words"] = 6;
        d["provider_explicit"] = false;
        d["language"] = LANG_VI;
        d["transcribe_prompt"] = "";
        d["api_timeout_seconds"] = 30;
        d["max_record_seconds"] = 300;
        d["min_record_seconds"] = 0.5;
        d["min_speech_seconds"] = 0.3;
        d["silence_threshold"] = 200;
        d["clipboard_restore_delay_ms"] = 300;
        d["history_max"] = 200;
        d["first_success_done"] = false;
        return d;
    }();
    return defaults;
}

Json parse_json(std::string_view text, bool allow_exceptions) {
    // `depth` is the number of objects and lists around the value being started.
    const Json::parser_callback_t limit = [](int depth, Json::parse_event_t event, Json&) {
        // The outermost value has depth 0, so a limit of 3 would allow three levels and refuse the
        // fourth. The check runs as a container starts, before its content is read. It also bounds
        // serialize_into and same_value, which call themselves once per level of a parsed value.
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth >= MAX_JSON_DEPTH)
            throw TooDeep{};
        return true;
    };
    try {
        return Json::parse(text, limit, allow_exceptions);
    } catch (const TooDeep&) {
        // Matches what the library returns for bad text when exceptions are off, so callers test
        // for one result only.
        if (!allow_exceptions) return Json(Json::value_t::discarded);
        // Turned into the library's own parse error, because TooDeep is no std::exception and
        // would slip past the handlers in load_config.
        throw Json::parse_error::create(
            101, 0, "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels", nullptr);
    }
}

// ---- Settings ----

Settings::Settings() : map_(Json::object()) {}
// A value that is not an object is dropped for an empty one, so the look-ups can rely on map_
// being an object.
Settings::Settings(Json object) : map_(object.is_object() ? std::move(object) : Json::object()) {}
// A mutex cannot be moved, so this copies the content under the other object's lock. The source
// keeps its values.
Settings::Settings(Settings&& other) noexcept : map_(other.snapshot()) {}
Settings& Settings::operator=(Settings&& other) noexcept {
    if (this != &other) {
        // The copy is complete before this object's lock is taken. The two locks are never held
        // together, so two threads assigning in opposite directions cannot deadlock.
        Json taken = other.snapshot();
        std::lock_guard<std::mutex> g(lock_);
        map_ = std::move(taken);
    }
    return *this;
}

Json Settings::get(const std::string& key) const {
    std::lock_guard<std::mutex> g(lock_);
    const auto it = map_.find(key);
    // Returns a copy, since a reference would outlive the lock. A missing key gives null, the same
    // as a stored null; contains() tells them apart.
    return it == map_.end() ? Json() : *it;
}

void Settings::set(const std::string& key, Json value) {
    std::lock_guard<std::mutex> g(lock_);
    map_[key] = std::move(value);
}

bool Settings::contains(const std::string& key) const {
    std::lock_guard<std::mutex> g(lock_);
    return map_.contains(key);
}

Json Settings::snapshot() const {
    // The whole map is copied under one lock, so the result is consistent even while other threads
    // call set().
    std::lock_guard<std::mutex> g(lock_);
    return map_;
}

std::string Settings::text(const std::string& key, const std::string& fallback) const {
    // The type check and the conversion work on the same copy, so a set() in between cannot change
    // the type. A missing key or another type gives the fallback.
    const Json v = get(key);
    return v.is_string() ? v.get<std::string>() : fallback;
}

double Settings::number(const std::string& key, double fallback) const {
    const Json v = get(key);
    // Integers and fractions are both accepted, so 30 reads as 30.0. A boolean is not a number
    // here and gives the fallback.
    return is_number(v) ? v.get<double>() : fallback;
}

bool Settings::flag(const std::string& key, bool fallback) const {
    const Json v = get(key);
    return v.is_boolean() ? v.get<bool>() : fallback;
}

// ---- file form ----

std::filesystem::path config_path(const std::filesystem::path& folder) { return folder / "config.json"; }

bool _same_kind(const Json& default_value, const Json& value) {
    // Integers and fractions are one kind, so a user may write 12.5 where the default is 12.
    if (is_number(default_value)) return is_number(value);
    if (default_value.is_string()) return value.is_string();
    if (default_value.is_boolean()) return value.is_boolean();
    if (default_value.is_array()) return value.is_array();
    if (default_value.is_object()) return value.is_object();
    return value.type() == default_value.type();
}

bool same_value(const Json& a, const Json& b) {
    if (is_number(a) || is_number(b)) {
        if (!is_number(a) || !is_number(b)) return false;
        // Two integers are compared exactly; as doubles, large neighbours such as 2^53 and 2^53 +
        // 1 would look equal. If either is fractional they are compared by value, so 30 equals
        // 30.0.
        if ((a.is_number_integer() || a.is_number_unsigned()) &&
            (b.is_number_integer() || b.is_number_unsigned())) {
            return a == b;
        }
        return a.get<double>() == b.get<double>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        // With equal sizes, finding each key of `a` in `b` is enough; no second pass is needed and
        // key order does not matter.
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            const auto it = b.find(key);
            if (it == b.end() || !same_value(value, *it)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (!same_value(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

Json _to_file(const Json& cfg) {
    Json out = Json::object();
    const Json& defaults = DEFAULTS();
    for (const auto& [key, value] : cfg.items()) {
        if (contains_text(OBSOLETE_KEYS, key)) continue;
        // A model still at its default is not written, so a later change of that default reaches
        // the user at the next load. Other settings are written even at their default.
        if (contains_text(MODEL_KEYS, key) && same_value(value, defaults.at(key))) continue;
        out[key] = value;
    }
    return out;
}

std::string serialize(const Json& value) {
    std::string out;
    serialize_into(out, value, 0);
    return out;
}

void save_config(const Settings& cfg, const std::filesystem::path& folder) {
    // Held for the whole save. The snapshot is taken inside it, so of two saves of the same
    // settings the later one never writes older values.
    std::lock_guard<std::mutex> guard(save_lock());
    try {
        // Must come before the write, which would otherwise replace the user's unreadable file.
        if (!move_aside_if_unreadable(folder)) return;
        const std::string text = serialize(_to_file(cfg.snapshot()));
        const auto target = config_path(folder);
        std::filesystem::path temp = target;
        // The temp file is in the target's folder, so the final move stays on one volume.
        temp += ".tmp";
        base::replace_file_contents(target, temp, text);
    } catch (const std::exception& e) {
        // A failed save is logged and not passed on; the settings in memory stay in use.
        log.error("Khong ghi duoc config.json: %s", e.what());
    }
}

Settings load_config(const std::filesystem::path& folder) {
    // Starts from the defaults, so keys missing in the file already have a value.
    Json cfg = DEFAULTS();
    Json file_content;  // null: nothing read
    const auto file = config_path(folder);
    std::error_code ec;
    const bool exists = std::filesystem::exists(file, ec);
    if (exists) {
        bool usable = false;
        try {
            Json parsed = read_config_file(file);
            // Kept as read, to be compared later with what a save would write. It is set before
            // the object check, so a file holding a list, for example, is kept here too.
            file_content = parsed;
            if (!parsed.is_object()) throw std::runtime_error("config.json phai la mot object");
            usable = true;
            const Json& defaults = DEFAULTS();
            for (const auto& [key, value] : parsed.items()) {
                const auto known = defaults.find(key);
                // A known key with the wrong kind of value keeps its default. Unknown keys are
                // taken over, so they survive the next save.
                if (known != defaults.end() && !_same_kind(*known, value)) {
                    log.warning("config.json: '%s' sai kieu, dung mac dinh", key.c_str());
                    continue;
                }
                cfg[key] = value;
            }
        } catch (const std::exception& e) {
            log.error("Khong doc duoc config.json (%s), dung mac dinh", e.what());
            // Drops values that may have been taken over before the failure.
            cfg = DEFAULTS();
            // Whatever the user wrote is kept as config.json.bad before defaults replace it.
            if (!usable) {
                // Set only when the text did not parse or was not an object. The lock is released
                // at the end of this block, before save_config below takes it again; the mutex is
                // not recursive.
                std::lock_guard<std::mutex> guard(save_lock());
                unreadable_folders().insert(folder_key(folder));
            }
        }
    }
    Settings settings(cfg);
    // A first start writes the defaults at once. file_content is still null then, so the save at
    // the end is skipped.
    if (!exists) save_config(settings, folder);

    if (!is_valid(MODE_LABELS, settings.text("mode"))) settings.set("mode", MODE_CLEAN);
    if (!is_valid(LANGUAGE_LABELS, settings.text("language"))) settings.set("language", LANG_VI);
    for (const auto& [key, olds] : old_model_defaults()) {
        // Read once before the inner loop, so a default set here is not itself compared with the
        // remaining old values. "gpt-4o-mini" as cleanup_model becomes "gpt-4.1-mini", and a model
        // the user chose otherwise stays.
        const Json current = settings.get(key);
        for (const Json& old : olds) {
            if (same_value(current, old)) settings.set(key, DEFAULTS().at(key));
        }
    }
    if (contains_text(OLD_TRANSCRIBE_PROMPTS, settings.text("transcribe_prompt"))) {
        settings.set("transcribe_prompt", "");
    }
    if (!is_valid(PROVIDER_LABELS, settings.text("provider"))) settings.set("provider", PROVIDER_GEMINI);
    std::vector<std::string> ignored;
    // The resulting map is thrown away; the call only collects the rejected entries for the
    // warning.
    paste_keys(settings.get("paste_keys"), &ignored);
    if (!ignored.empty()) {
        std::string list;
        for (const auto& text : ignored) list += (list.empty() ? "" : ", ") + text;
        log.warning("config.json: 'paste_keys' bo qua %s", list.c_str());
    }

    // Compared with the saved form rather than the settings, because defaults left out on purpose
    // would otherwise cause a save at each start. After a syntax error file_content is null, so
    // the broken file stays until a later save. A non-empty list was kept above, so it is moved
    // aside and replaced right here.
    if (!is_empty_value(file_content) && !same_value(file_content, _to_file(settings.snapshot()))) {
        save_config(settings, folder);
    }
    return settings;
}

const std::vector<std::string> PASTE_KEY_CHOICES = {"ctrl+v", "shift+insert", "ctrl+shift+v"};

std::map<std::string, std::string> paste_keys(const Json& setting,
                                              std::vector<std::string>* problems) {
    // Built-in choices that the setting can override by name. The names are in lower case, like
    // the ones added below, so look-ups need a lower-case name.
    std::map<std::string, std::string> keys = {
        {"putty.exe", "shift+insert"},
        {"kitty.exe", "shift+insert"},
        {"mintty.exe", "shift+insert"},
    };
    auto problem = [problems](std::string text) {
        if (problems) problems->push_back(std::move(text));
    };
    // An absent setting is normal and is not reported as a problem.
    if (setting.is_null()) return keys;
    if (!setting.is_object()) {
        problem("khong phai object");
        return keys;
    }
    for (const auto& [name, value] : setting.items()) {
        // The text must match a choice exactly; "Ctrl+V" is reported and skipped. The type check
        // comes first, as reading a non-string as a string would throw.
        if (!value.is_string() || !contains_text(PASTE_KEY_CHOICES, value.get<std::string>())) {
            std::string shown = value.dump();
            if (shown.size() > 40) {
                // Cut where a character starts: the text goes into the log.
                size_t cut = 40;
                while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
                shown = shown.substr(0, cut) + "...";
            }
            problem("'" + name + "': " + shown);
            continue;
        }
        std::string image = name;
        // Only A to Z are changed, independent of the locale; bytes of UTF-8 characters stay as
        // they are. "PuTTY.exe" thus replaces the built-in "putty.exe".
        std::transform(image.begin(), image.end(), image.begin(), [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        });
        keys[image] = value.get<std::string>();
    }
    return keys;
}

std::optional<std::string> api_language(const Settings& cfg) {
    const Json v = cfg.get("language");
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        // No value means that the language is left to be detected. An unknown or non-string
        // setting falls back to Vietnamese below, not to detection.
        if (s == LANG_AUTO) return std::nullopt;
        if (s == LANG_VI || s == LANG_EN) return s;
    }
    return std::string(LANG_VI);
}

// ---- .env ----

std::vector<std::pair<std::string, std::string>> parse_env(std::string_view content) {
    std::vector<std::pair<std::string, std::string>> entries;
    size_t pos = 0;
    // Each round moves pos past the line end, and after a last line without a newline to size + 1,
    // which ends the loop. Text ending in a newline gives one more, empty line, which is skipped.
    while (pos <= content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string_view::npos) end = content.size();
        // Trimming also removes the carriage return of CRLF files.
        std::string line = trim_ws(content.substr(pos, end - pos));
        pos = end + 1;
        if (line.rfind("export ", 0) == 0) line = trim_ws(std::string_view(line).substr(7));
        // Also after the export word: "export # NAME=…" is a line commented out.
        if (line.empty() || line[0] == '#') continue;
        // Only the first '=' separates, so a value may contain more of them: K=ab== gives "ab==".
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;  // not an assignment: ignored
        std::string name = trim_ws(std::string_view(line).substr(0, eq));
        std::string rest = trim_ws(std::string_view(line).substr(eq + 1));
        std::string value;
        if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
            const char q = rest[0];
            const size_t close = rest.find(q, 1);
            if (close == std::string::npos) {
                value = rest;  // unbalanced quote: kept as written; the caller trims quotes
            } else {
                // Takes the text between the quotes; what follows the closing one, such as a
                // comment, is dropped.
                value = rest.substr(1, close - 1);
                // Escapes count only in double quotes: \n and \t become a newline and a tab, and
                // another escaped character stands for itself. In single quotes a backslash is
                // ordinary text.
                if (q == '"') {
                    std::string unescaped;
                    for (size_t i = 0; i < value.size(); ++i) {
                        if (value[i] == '\\' && i + 1 < value.size()) {
                            const char n = value[++i];
                            unescaped += n == 'n' ? '\n' : n == 't' ? '\t' : n;
                        } else {
                            unescaped += value[i];
                        }
                    }
                    value = unescaped;
                }
            }
        } else {
            // An unquoted value ends at a comment that follows white space.
            const size_t hash = rest.find(" #");
            // abc#1 stays whole, while "abc #1" is cut to "abc".
            value = trim_ws(hash == std::string::npos ? rest : rest.substr(0, hash));
        }
        // A line without a name is dropped, but an empty value is kept, so that a later "K=" can
        // cancel an earlier one.
        if (!name.empty()) entries.emplace_back(std::move(name), std::move(value));
    }
    return entries;
}

std::optional<std::string> load_api_key(const std::filesystem::path& folder, std::string_view name) {
    const auto file = folder / ".env";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> entries;
    try {
        const std::string text = strip_bom(base::read_file(file));
        if (!base::is_valid_utf8(text)) throw std::runtime_error(".env khong phai UTF-8");
        entries = parse_env(text);
    } catch (...) {
        log.exception(std::current_exception(), "Khong doc duoc file .env");
        // An unreadable file gives the same result as a missing key; only the log shows the
        // difference.
        return std::nullopt;
    }
    std::string value;
    for (const auto& [key, v] : entries) {
        if (key == name) value = v;  // the last assignment wins
    }
    // Removes quotes that parse_env left because they had no partner: "abc with only an opening
    // quote gives abc. Double quotes go first, then single ones.
    value = trim_ws(value);
    while (!value.empty() && value.front() == '"') value.erase(0, 1);
    while (!value.empty() && value.back() == '"') value.pop_back();
    while (!value.empty() && value.front() == '\'') value.erase(0, 1);
    while (!value.empty() && value.back() == '\'') value.pop_back();
    // An assignment with nothing left in it counts as no key, so a returned value is never empty.
    if (value.empty()) return std::nullopt;
    return value;
}

}  // namespace kalvoora::config
