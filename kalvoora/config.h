// The program's fixed vocabulary and its settings (config.json).
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kalvoora::config {

using Json = nlohmann::ordered_json;
// Deepest nesting of objects and lists any JSON the program reads may have. Copies, dump() and
// the file writer recurse once per level, so a deeper text (a hand-edited file, a service's
// answer) would overflow the stack; it is read as malformed JSON instead.
inline constexpr int MAX_JSON_DEPTH = 64;

// Json::parse with nesting limited to MAX_JSON_DEPTH: deeper text throws Json::parse_error, or
// gives a discarded value when `allow_exceptions` is false, exactly like malformed text.
Json parse_json(std::string_view text, bool allow_exceptions = true);

// An ordered label table: identifier -> label, in menu order.
using LabelTable = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* APP_NAME = "Vozarí";
// The program's version ("0.1.0"): the one in project() of CMakeLists.txt.
const char* app_version();
inline constexpr const char* MODE_CLEAN = "viet_gon";
inline constexpr const char* MODE_RAW = "nguyen_van";
inline constexpr const char* LANG_VI = "vi";
inline constexpr const char* LANG_EN = "en";
inline constexpr const char* LANG_AUTO = "auto";
inline constexpr const char* PROVIDER_GEMINI = "gemini";
inline constexpr const char* PROVIDER_OPENAI = "openai";

extern const LabelTable MODE_LABELS;
extern const LabelTable LANGUAGE_LABELS;
extern const LabelTable PROVIDER_LABELS;
extern const LabelTable PROVIDER_NAMES;
extern const LabelTable ENV_VARS;

// The label of `id` in `table`, or nullopt when `id` is not one of its identifiers.
std::optional<std::string> label_of(const LabelTable& table, std::string_view id);
bool is_valid(const LabelTable& table, std::string_view id);

const Json& DEFAULTS();  // every known key with its default, in file order
extern const std::vector<std::string> MODEL_KEYS;
extern const std::vector<std::string> OBSOLETE_KEYS;
extern const std::vector<std::string> OLD_TRANSCRIBE_PROMPTS;

// The settings map shared by every collaborator: each read and each write of one key is
// indivisible. Values are JSON (whole and fractional numbers keep their form).
class Settings {
public:
    Settings();
    explicit Settings(Json object);
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    Settings(Settings&& other) noexcept;
    Settings& operator=(Settings&& other) noexcept;

    Json get(const std::string& key) const;  // null when missing
    void set(const std::string& key, Json value);
    bool contains(const std::string& key) const;
    Json snapshot() const;  // a copy of the whole map, in order

    // Typed reads with the kind checks a hand-edited file may defeat; `fallback` when the
    // value is missing or of another kind.
    std::string text(const std::string& key, const std::string& fallback = "") const;
    double number(const std::string& key, double fallback = 0) const;
    bool flag(const std::string& key, bool fallback = false) const;

private:
    mutable std::mutex lock_;
    Json map_;
};

std::filesystem::path config_path(const std::filesystem::path& folder);
Settings load_config(const std::filesystem::path& folder);
void save_config(const Settings& cfg, const std::filesystem::path& folder);
Json _to_file(const Json& cfg);
bool _same_kind(const Json& default_value, const Json& value);
// Equality by value: member order ignored, 1 == 1.0, booleans are never numbers.
bool same_value(const Json& a, const Json& b);
// The file form: two-space indent, CR LF, no final line end, non-ASCII as is.
std::string serialize(const Json& value);
std::optional<std::string> api_language(const Settings& cfg);

// How long a paste waits for the target to read the text (`paste_confirm_ms`, read with this
// default when missing; not written into a new settings file).
inline constexpr int DEFAULT_PASTE_CONFIRM_MS = 3000;
// The values a `paste_keys` entry may have.
extern const std::vector<std::string> PASTE_KEY_CHOICES;
// The paste keys of programs that do not paste on Ctrl+V, by lower-case image name: the
// built-in entries (terminals that paste on Shift+Insert) with those of the `paste_keys`
// setting (an object of image name -> one of PASTE_KEY_CHOICES) over them. An entry of any
// other value is left out, as is a setting that is not an object; `problems` then gets one text
// for each. The setting itself is never changed: the file keeps what the user wrote.
std::map<std::string, std::string> paste_keys(const Json& setting,
                                              std::vector<std::string>* problems = nullptr);
std::optional<std::string> load_api_key(const std::filesystem::path& folder,
                                        std::string_view name = "OPENAI_API_KEY");

// The .env reader: NAME=value lines, # comments, optional quotes. Throws on unreadable input.
std::vector<std::pair<std::string, std::string>> parse_env(std::string_view content);

}  // namespace kalvoora::config
