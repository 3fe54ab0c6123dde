/*
 * Runs GoogleTest checks of how settings and API keys are read from a folder and written back.
 * Most tests create a fresh TempDir, put a raw config.json or .env in it, call load_config,
 * save_config, load_api_key or parse_env, and then compare three things: the value in memory, the
 * bytes left on disk and the log messages. LogCapture has to exist before the call whose messages
 * are checked. The expected log texts are compared literally, so rewording a message means
 * changing it here too.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "kalvoora/base.h"
#include "kalvoora/config.h"
#include "tests/unit/test_support.h"

namespace kalvoora::config {
namespace {

using kalvoora::testing::LogCapture;
using kalvoora::testing::TempDir;
using logsetup::Level;

// The exact bytes of a new config.json: CRLF line ends, two-space indent, keys in the order of
// DEFAULTS and no newline after the last brace. Settings such as transcribe_model and paste_keys
// have defaults but are absent, because defaults of that sort are left out of the file. Several
// tests compare against this text, so a changed default, key or key order must be changed here as
// well.
const char* const FIRST_START_FILE =
    "{\r\n"
    "  \"hotkey\": \"ctrl+shift+space\",\r\n"
    "  \"mode\": \"viet_gon\",\r\n"
    "  \"provider\": \"gemini\",\r\n"
    "  \"gemini_retry_budget_seconds\": 30,\r\n"
    "  \"fallback_after_seconds\": 12,\r\n"
    "  \"stream_enabled\": true,\r\n"
    "  \"stream_finish_timeout_seconds\": 4,\r\n"
    "  \"cleanup_skip_max_words\": 6,\r\n"
    "  \"provider_explicit\": false,\r\n"
    "  \"language\": \"vi\",\r\n"
    "  \"transcribe_prompt\": \"\",\r\n"
    "  \"api_timeout_seconds\": 30,\r\n"
    "  \"max_record_seconds\": 300,\r\n"
    "  \"min_record_seconds\": 0.5,\r\n"
    "  \"min_speech_seconds\": 0.3,\r\n"
    "  \"silence_threshold\": 200,\r\n"
    "  \"clipboard_restore_delay_ms\": 300,\r\n"
    "  \"history_max\": 200,\r\n"
    "  \"first_success_done\": false\r\n"
    "}";

// The bytes must come back untranslated, since the tests compare CRLF line ends and a byte order
// mark literally.
std::string file_of(const TempDir& dir) { return base::read_file(config_path(dir.path())); }
void write_config(const TempDir& dir, const std::string& text) {
    base::write_file(config_path(dir.path()), text);
}

TEST(ConfigLoad, FirstStartWritesTheDefaultFileByteForByte) {
    TempDir dir;
    Settings cfg = load_config(dir.path());
    EXPECT_EQ(file_of(dir), FIRST_START_FILE);
    // same_value ignores the order of object keys, so the dump comparison that follows is needed
    // to pin the order too.
    EXPECT_TRUE(same_value(cfg.snapshot(), DEFAULTS()));
    EXPECT_EQ(cfg.snapshot().dump(), DEFAULTS().dump()) << "order of DEFAULTS kept";
    // The temporary file used for writing must be gone once the load has finished, or each first
    // start would leave a stray file beside the settings.
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json.tmp"));
}

// Which files a load leaves as they are, and which it rewrites.
struct RewriteCase {
    const char* name;
    std::string content;
    bool rewritten;
};

TEST(ConfigLoad, RewriteDecision) {
    Json reordered = Json::object();
    // _to_file gives the form that belongs on disk, without the defaults that are left out there.
    // Starting from DEFAULTS() itself would give a file with more keys than a load expects.
    const Json full = _to_file(DEFAULTS());
    std::vector<std::string> keys;
    for (const auto& [k, v] : full.items()) keys.push_back(k);
    // Inserting the keys backwards gives the same content in another order, which works because
    // Json keeps insertion order. The file must then stay, as key order alone is no reason to
    // rewrite it.
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) reordered[*k] = full[*k];
    Json fractional = full;
    fractional["max_record_seconds"] = 300.0;  // 300 == 300.0
    Json missing = full;
    missing.erase("first_success_done");

    // The decision rests on the parsed value, not on the bytes: the reordered, compact and 300.0
    // variants all differ from the program's own layout and still stay. Empty or zero-like values
    // ({}, [], 0, false and "") stay as well, while [1] and 7 are replaced.
    const std::vector<RewriteCase> cases = {
        {"empty object stays", "{}", false},
        {"empty list stays", "[]", false},
        {"zero stays", "0", false},
        {"false stays", "false", false},
        {"empty text stays", "\"\"", false},
        {"non-empty list is rewritten", "[1]", true},
        {"a number other than 0 is rewritten", "7", true},
        {"reordered complete file stays", reordered.dump(2), false},
        {"compact complete file stays", full.dump(), false},
        {"300.0 equals 300", fractional.dump(), false},
        {"missing key is added", missing.dump(), true},
        {"number for a boolean is refused", R"({"stream_enabled": 1})", true},
        {"old model default is replaced", R"({"transcribe_model": "gpt-4o-transcribe"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_config(dir, c.content);
        load_config(dir.path());
        if (c.rewritten) {
            EXPECT_NE(file_of(dir), c.content);
        } else {
            EXPECT_EQ(file_of(dir), c.content);
        }
    }
}

TEST(ConfigLoad, NotAnObjectIsLoggedAndRewrittenWithDefaults) {
    TempDir dir;
    LogCapture logs;
    write_config(dir, "[1]");
    Settings cfg = load_config(dir.path());
    EXPECT_TRUE(logs.has(Level::error,
                         "Khong doc duoc config.json (config.json phai la mot object), dung mac dinh"));
    EXPECT_EQ(file_of(dir), FIRST_START_FILE);
    EXPECT_TRUE(same_value(cfg.snapshot(), DEFAULTS()));
}

// One file mixes values that are accepted, refused and translated. A refused kind falls back to
// its default with a warning; an unknown mode, provider or language falls back as well, and an
// outdated default (model, fallback list or prompt) becomes the current one.
TEST(ConfigLoad, KindsAndNormalisation) {
    TempDir dir;
    LogCapture logs;
    write_config(dir, R"({"stream_enabled": 1, "history_max": 150.0, "min_record_seconds": 1,
        "max_record_seconds": true, "mode": "fast", "provider": "OpenAI", "language": "fr",
        "transcribe_model": "gpt-4o-transcribe", "cleanup_model": "my-own-model",
        "gemini_fallback_models": ["gemini-flash-lite-latest"],
        "transcribe_prompt": "Tiếng Việt có dấu, có thể lẫn từ tiếng Anh như booking, Facebook, Zalo, email.",
        "stream_language": "vi", "zz_extra": {"a": [1, 2]}, "hotkey": ["wrong"]})");
    Settings cfg = load_config(dir.path());
    EXPECT_EQ(cfg.get("stream_enabled"), true);
    // Integers and fractions count as one kind, so 150.0 is accepted for history_max and stays a
    // float instead of being converted.
    EXPECT_TRUE(cfg.get("history_max").is_number_float());
    EXPECT_EQ(cfg.get("min_record_seconds"), 1);
    // The file says true here. A boolean is not taken as the number 1, so the default of 300
    // applies.
    EXPECT_EQ(cfg.get("max_record_seconds"), 300);
    EXPECT_EQ(cfg.get("mode"), "viet_gon");
    EXPECT_EQ(cfg.get("provider"), "gemini");
    EXPECT_EQ(cfg.get("language"), "vi");
    EXPECT_EQ(cfg.get("transcribe_model"), "gpt-transcribe");
    EXPECT_EQ(cfg.get("gemini_fallback_models"), Json::array({"gemini-3.8-flash"}));
    EXPECT_EQ(cfg.get("transcribe_prompt"), "");
    EXPECT_EQ(cfg.get("hotkey"), "ctrl+shift+space");
    for (const char* key : {"stream_enabled", "max_record_seconds", "hotkey"}) {
        EXPECT_TRUE(logs.has(Level::warning, std::string("config.json: '") + key +
                                                 "' sai kieu, dung mac dinh"));
    }
    const std::string file = file_of(dir);
    EXPECT_NE(file.find("\"history_max\": 150.0"), std::string::npos);
    // The comma is part of the search text so that 1.0 or 10 would not match: the integer must be
    // written as the user typed it, although the default is the fraction 0.5.
    EXPECT_NE(file.find("\"min_record_seconds\": 1,"), std::string::npos);
    EXPECT_NE(file.find("\"cleanup_model\": \"my-own-model\""), std::string::npos);
    // The old model name was turned into the current default, and a value equal to that default is
    // not written. A cleanup_model chosen by the user differs from the default and therefore stays
    // in the file.
    EXPECT_EQ(file.find("transcribe_model"), std::string::npos) << "default model left out";
    EXPECT_EQ(file.find("gemini_fallback_models"), std::string::npos);
    EXPECT_EQ(file.find("stream_language"), std::string::npos) << "obsolete key never written";
    EXPECT_TRUE(cfg.contains("stream_language")) << "but kept in memory";
    // The extra key follows the known keys, nested and indented.
    const auto extra = file.find("\"zz_extra\": {\r\n    \"a\": [\r\n      1,\r\n      2\r\n    ]\r\n  }");
    // Stops the test if the text was not found, because npos is the largest position and would
    // pass the greater-than check that follows.
    ASSERT_NE(extra, std::string::npos) << file;
    EXPECT_GT(extra, file.find("\"first_success_done\""));
    // The file ends with the closing brace, without a final newline.
    EXPECT_EQ(file.substr(file.size() - 1), "}");
}

// The paste settings are read with their defaults when missing and never written into a new
// file. A paste-keys setting the program cannot use costs one warning at the start, and the
// file keeps what the user wrote.
TEST(ConfigLoad, PasteSettings) {
    const std::map<std::string, std::string> built_in = {{"putty.exe", "shift+insert"},
                                                         {"kitty.exe", "shift+insert"},
                                                         {"mintty.exe", "shift+insert"}};
    // Program names are lowercased, so Alacritty.EXE is looked up as alacritty.exe, and a user
    // entry replaces the built-in one of the same name. Bad entries are dropped one by one while
    // c.exe beside them still counts, and all of them share one warning. In the long value, the
    // opening quote and 38 letters take 39 bytes and á takes the next two, so a cut at 40 bytes
    // would split it; the expected text stops before it.
    const struct {
        const char* name;
        std::string file;  // empty: no file
        std::map<std::string, std::string> keys;
        std::string warning;  // empty: none
    } cases[] = {
        {"first start", "", built_in, ""},
        {"the user's entries over the built-in ones",
         R"({"paste_keys": {"Alacritty.EXE": "ctrl+shift+v", "putty.exe": "ctrl+v"}})",
         {{"alacritty.exe", "ctrl+shift+v"},
          {"putty.exe", "ctrl+v"},
          {"kitty.exe", "shift+insert"},
          {"mintty.exe", "shift+insert"}},
         ""},
        {"unknown keys and kinds",
         R"({"paste_keys": {"a.exe": "alt+v", "b.exe": 3, "c.exe": "shift+insert"}})",
         [&] {
             auto k = built_in;
             k["c.exe"] = "shift+insert";
             return k;
         }(),
         "config.json: 'paste_keys' bo qua 'a.exe': \"alt+v\", 'b.exe': 3"},
        {"a long value is cut where a character starts",
         R"({"paste_keys": {"wt.exe": ")" + std::string(38, 'd') + R"(án lại"}})", built_in,
         "config.json: 'paste_keys' bo qua 'wt.exe': \"" + std::string(38, 'd') + "..."},
        {"not an object", R"({"paste_keys": ["putty.exe"]})", built_in,
         "config.json: 'paste_keys' bo qua khong phai object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (!c.file.empty()) write_config(dir, c.file);
        // Capture starts after the file is written and before the load, and the whole list of
        // warnings is compared, so a second or unrelated warning fails the case too.
        LogCapture logs;
        Settings cfg = load_config(dir.path());
        EXPECT_EQ(paste_keys(cfg.get("paste_keys")), c.keys);
        EXPECT_EQ(cfg.number("paste_confirm_ms", DEFAULT_PASTE_CONFIRM_MS), 3000);
        const auto warnings = logs.messages(Level::warning);
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty());
        } else {
            EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
        }
        if (c.file.empty()) {
            EXPECT_EQ(file_of(dir), FIRST_START_FILE);
        } else {
            // Completed with the missing settings, but the user's value as written.
            const Json written = parse_json(file_of(dir));
            // The value on disk keeps its original spelling, including capitals and unusable
            // entries; the cleaned table from paste_keys() exists in memory only.
            EXPECT_EQ(written.at("paste_keys"), parse_json(c.file).at("paste_keys"));
            EXPECT_FALSE(written.contains("paste_confirm_ms"));
        }
    }
}

TEST(ConfigLoad, ByteOrderMarkIsAccepted) {
    TempDir dir;
    // A complete file in compact form, so nothing but the byte order mark could give the load a
    // reason to rewrite it.
    const std::string body = _to_file(DEFAULTS()).dump();
    write_config(dir, "\xEF\xBB\xBF" + body);
    LogCapture logs;
    Settings cfg = load_config(dir.path());
    EXPECT_TRUE(logs.messages(Level::error).empty());
    EXPECT_EQ(file_of(dir), "\xEF\xBB\xBF" + body) << "same content: not rewritten";
}

// Returns lists nested to the given depth, for example "[[]]" for 2.
std::string nested_lists(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Unreadable files are left alone at load, and moved aside (not overwritten) at the next save.
TEST(ConfigLoad, UnreadableFileIsKeptAsBadOnTheNextSave) {
    // Three ways to be unreadable: a syntax error, invalid UTF-8 (0xC3 opens a two-byte character
    // but 0x28 cannot continue it) and nesting beyond the limit.
    for (const std::string& content :
         {std::string("{\"mode\": \"nguyen_van\",,}"), std::string("{\"mode\": \"\xC3\x28\"}"),
          "{\"x\": " + nested_lists(50'000) + "}"}) {
        TempDir dir;
        LogCapture logs;
        write_config(dir, content);
        Settings cfg = load_config(dir.path());
        // Must be an ASSERT, because the next line reads element 0. There, rfind with start
        // position 0 tests for a prefix, leaving the parser's own wording after the bracket open.
        ASSERT_EQ(logs.messages(Level::error).size(), 1u);
        EXPECT_EQ(logs.messages(Level::error)[0].rfind("Khong doc duoc config.json (", 0), 0u);
        EXPECT_EQ(file_of(dir), content) << "left untouched at load";
        EXPECT_EQ(cfg.get("mode"), "viet_gon");

        cfg.set("mode", "nguyen_van");
        save_config(cfg, dir.path());
        EXPECT_EQ(base::read_file(dir / "config.json.bad"), content);
        EXPECT_NE(file_of(dir).find("\"mode\": \"nguyen_van\""), std::string::npos);
        EXPECT_FALSE(logs.messages(Level::warning).empty());

        // Later saves overwrite normally and keep the moved file.
        cfg.set("mode", "viet_gon");
        save_config(cfg, dir.path());
        // The second save must not move the now valid config.json over the copy of the user's
        // original.
        EXPECT_EQ(base::read_file(dir / "config.json.bad"), content);
    }
}

// A file that is JSON but not an object is replaced by the defaults, and kept as
// config.json.bad like an unparsable one, whether the load itself rewrites it or a later save.
TEST(ConfigLoad, NotAnObjectIsKeptAsBad) {
    for (const std::string& content : {std::string("[1]"), std::string("\"my settings\""),
                                       std::string("[]"), std::string("7")}) {
        TempDir dir;
        write_config(dir, content);
        Settings cfg = load_config(dir.path());
        EXPECT_TRUE(same_value(cfg.snapshot(), DEFAULTS())) << content;
        // "[1]" and "7" are already replaced during the load, while "[]" is still on disk until
        // this save. Both paths must end with the same two files, and a save after a rewriting
        // load must not put the fresh defaults into config.json.bad.
        save_config(cfg, dir.path());
        EXPECT_EQ(file_of(dir), FIRST_START_FILE) << content;
        ASSERT_TRUE(std::filesystem::exists(dir / "config.json.bad")) << content;
        EXPECT_EQ(base::read_file(dir / "config.json.bad"), content);
    }
}

// Nesting is limited at parse time: copies, dump() and the file writer recurse per level.
TEST(ParseJson, NestingDeeperThanTheLimitIsMalformed) {
    const std::string deepest = nested_lists(MAX_JSON_DEPTH);
    const std::string too_deep = nested_lists(MAX_JSON_DEPTH + 1);
    const std::string objects_too_deep = [] {
        std::string t;
        // The loop includes MAX_JSON_DEPTH itself, so it opens one object more than allowed; the
        // same number of braces closes them.
        for (int i = 0; i <= MAX_JSON_DEPTH; ++i) t += "{\"a\":";
        t += "1";
        return t + std::string(MAX_JSON_DEPTH + 1, '}');
    }();
    EXPECT_EQ(parse_json(deepest).dump(), deepest);
    EXPECT_FALSE(parse_json(deepest, false).is_discarded());
    // The last text has an outer list around MAX_JSON_DEPTH levels, followed by another element.
    // With a limit of 2 it would be "[[[]], 1]", three levels deep: valid-looking input after the
    // deep part must not rescue the parse.
    for (const std::string& text :
         {too_deep, objects_too_deep, "{\"x\": " + nested_lists(200'000) + "}",
          "[" + nested_lists(MAX_JSON_DEPTH) + ", 1]"}) {
        EXPECT_THROW(parse_json(text), Json::parse_error) << text.substr(0, 80);
        // With false as second argument, malformed text gives a discarded value instead of an
        // exception, so callers have to test is_discarded().
        EXPECT_TRUE(parse_json(text, false).is_discarded()) << text.substr(0, 80);
    }
    EXPECT_THROW(parse_json("{,}"), Json::parse_error);
    EXPECT_TRUE(parse_json("{,}", false).is_discarded());
    EXPECT_EQ(parse_json(R"({"a": [1, {"b": null}]})").dump(), R"({"a":[1,{"b":null}]})");
}

TEST(ConfigSave, FileFormEscapesAndNonAscii) {
    Json v = Json::object();
    v["text"] = std::string("Tiếng \"Việt\"\\\n\t\x01");
    v["list"] = Json::array();
    v["obj"] = Json::object();
    v["f"] = 0.1;
    v["big"] = 12345678901234LL;
    EXPECT_EQ(serialize(v),
              "{\r\n  \"text\": \"Tiếng \\\"Việt\\\"\\\\\\u000a\\u0009\\u0001\",\r\n"
              "  \"list\": [],\r\n  \"obj\": {},\r\n  \"f\": 0.1,\r\n  \"big\": 12345678901234\r\n}");
    // Whatever we write reads back as the same value.
    EXPECT_TRUE(same_value(Json::parse(serialize(v)), v));
}

TEST(ConfigSave, WriteFailureIsLoggedAndMemoryKept) {
    TempDir dir;
    Settings cfg(DEFAULTS());
    LogCapture logs;
    // The folder does not exist and save_config does not create it. The failure is reported
    // through one logged error, not an exception, so callers go on with the settings in memory.
    save_config(cfg, dir / "missing-folder");
    ASSERT_EQ(logs.messages(Level::error).size(), 1u);
    EXPECT_EQ(logs.messages(Level::error)[0].rfind("Khong ghi duoc config.json: ", 0), 0u);
    EXPECT_EQ(cfg.get("mode"), "viet_gon");
}

TEST(ConfigSave, SavesFromManyThreadsNeverInterleave) {
    TempDir dir;
    Settings cfg = load_config(dir.path());
    LogCapture logs;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // All threads share cfg without a lock here, so Settings and save_config must do
                // their own locking. Each thread has its own key and letter, and the text grows
                // from 200 to 440 characters, so saves differ in length and a mixed or cut-off
                // file is likely to fail parsing.
                cfg.set("zz_writer_" + std::to_string(t), std::string(200 + i * 10, 'a' + t));
                save_config(cfg, dir.path());
                // On Windows a reader can miss the file for an instant while it is replaced;
                // whatever it does read must be one complete save.
                std::string text;
                try {
                    text = file_of(dir);
                } catch (const std::exception&) {
                    continue;
                }
                // EXPECT_NO_THROW keeps a parse error inside the thread; an exception leaving a
                // std::thread function would end the whole test program.
                EXPECT_NO_THROW(EXPECT_TRUE(Json::parse(text).is_object())) << text;
            }
        });
    }
    for (auto& th : threads) th.join();
    const std::vector<std::string> failed = logs.messages(Level::error);
    for (const auto& m : failed) {
#ifdef _WIN32
        // Replacing a file that another thread is reading fails on Windows; nothing else may.
        EXPECT_EQ(m.rfind("Khong ghi duoc config.json: cannot move ", 0), 0u) << m;
#else
        ADD_FAILURE() << m;
#endif
    }
    // The last save holds every writer's last value; after a save a reader made fail, the next
    // one, made once no reader is left, does.
    if (!failed.empty()) save_config(cfg, dir.path());
    const Json final_file = Json::parse(file_of(dir));
    // Compared through _to_file, since the snapshot also holds defaults that are not written to
    // disk.
    EXPECT_TRUE(same_value(final_file, _to_file(cfg.snapshot())));
}

TEST(ConfigValues, SameKindAndSameValue) {
    // Integers and fractions are one kind, but a boolean never matches a number in either
    // direction. same_value follows the same split: 1 equals 1.0, true does not equal 1, object
    // key order is ignored and list order counts.
    EXPECT_TRUE(_same_kind(30, 1.5));
    EXPECT_FALSE(_same_kind(30, true));
    EXPECT_FALSE(_same_kind(true, 1));
    EXPECT_TRUE(_same_kind(Json::array(), Json::array({1, "x"})));
    EXPECT_FALSE(_same_kind("text", Json::array()));
    EXPECT_TRUE(same_value(1, 1.0));
    EXPECT_FALSE(same_value(true, 1));
    EXPECT_TRUE(same_value(Json::parse(R"({"a":1,"b":[2.0]})"), Json::parse(R"({"b":[2],"a":1.0})")));
    EXPECT_FALSE(same_value(Json::parse(R"([1,2])"), Json::parse(R"([2,1])")));
}

TEST(ConfigValues, ApiLanguage) {
    // "auto" gives no value at all, so the caller has no language to pass on. Unsupported text and
    // wrong kinds fall back to "vi" instead of failing.
    const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
        {"auto", std::nullopt}, {"vi", "vi"}, {"en", "en"}, {"fr", "vi"}, {Json(), "vi"}, {3, "vi"}};
    for (const auto& [value, expected] : cases) {
        Settings cfg;
        // The null row stands for a missing setting: the key is left unset in an empty Settings.
        if (!value.is_null()) cfg.set("language", value);
        EXPECT_EQ(api_language(cfg), expected) << value.dump();
    }
}

TEST(EnvFile, FormsOfTheDotEnvFile) {
    struct Case {
        std::string content;
        std::string name;
        std::optional<std::string> expected;
    };
    // Spaces around the name, the value and the text inside quotes are trimmed, both layers of
    // nested quotes come off, and a trailing comment is cut. An empty value counts as no key, so
    // nullopt covers both a missing and a blank entry. A line that is not an assignment is skipped
    // without stopping the lines after it.
    const std::vector<Case> cases = {
        {"OPENAI_API_KEY=sk-plain\n", "OPENAI_API_KEY", "sk-plain"},
        {"OPENAI_API_KEY=\"  sk-spaced  \"\r\n", "OPENAI_API_KEY", "sk-spaced"},
        {"OPENAI_API_KEY='sk-single'\n", "OPENAI_API_KEY", "sk-single"},
        {"# comment\n\nGEMINI_API_KEY = AIzaKey123 # trailing\n", "GEMINI_API_KEY", "AIzaKey123"},
        {"export OPENAI_API_KEY=sk-exported\n", "OPENAI_API_KEY", "sk-exported"},
        {"\xEF\xBB\xBFOPENAI_API_KEY=sk-bom", "OPENAI_API_KEY", "sk-bom"},
        {"OPENAI_API_KEY=\n", "OPENAI_API_KEY", std::nullopt},
        {"OTHER=1\n", "OPENAI_API_KEY", std::nullopt},
        {"OPENAI_API_KEY=\"\"\n", "OPENAI_API_KEY", std::nullopt},
        {"OPENAI_API_KEY=\"'sk-both'\"\n", "OPENAI_API_KEY", "sk-both"},
        {"not an assignment\nOPENAI_API_KEY=sk-after\n", "OPENAI_API_KEY", "sk-after"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        base::write_file(dir / ".env", c.content);
        EXPECT_EQ(load_api_key(dir.path(), c.name), c.expected) << c.content;
    }
}

// A comment after the export word is still a comment, not an entry named "#…".
TEST(EnvFile, ExportFollowedByACommentIsNoEntry) {
    using Entries = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(parse_env("export #OPENAI_API_KEY=sk-old\nexport   # GEMINI_API_KEY=AIza\n"),
              Entries{});
    // The commented export must not swallow the next line either: the real entry after it is still
    // found.
    EXPECT_EQ(parse_env("export #\nexport OPENAI_API_KEY=sk-new\n"),
              (Entries{{"OPENAI_API_KEY", "sk-new"}}));
}

TEST(EnvFile, NoFileMeansNoKeyWhateverTheEnvironmentHolds) {
    TempDir dir;
#if defined(_WIN32)
    _putenv("OPENAI_API_KEY=sk-from-process-environment");
#else
    setenv("OPENAI_API_KEY", "sk-from-process-environment", 1);
#endif
    // The variable is set in the process, yet the result is nullopt: keys come from the .env file
    // alone, with no fallback to the environment.
    EXPECT_EQ(load_api_key(dir.path()), std::nullopt);
}

TEST(EnvFile, BadEncodingIsLoggedAndGivesNoKey) {
    TempDir dir;
    // The bytes 0xFF and 0xFE never occur in UTF-8. The file is rejected as a whole, so the
    // readable start of the value is not returned as a shortened key.
    base::write_file(dir / ".env", "OPENAI_API_KEY=sk-\xFF\xFE\n");
    LogCapture logs;
    EXPECT_EQ(load_api_key(dir.path()), std::nullopt);
    EXPECT_TRUE(logs.has(Level::error, "Khong doc duoc file .env"));
}

}  // namespace
}  // namespace kalvoora::config
