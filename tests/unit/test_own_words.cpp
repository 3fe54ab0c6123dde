// The user's own words: the file's reading, the line they travel in, and where each recognizer's
// request carries them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kalvoora/ai.h"
#include "kalvoora/base.h"
#include "kalvoora/config.h"
#include "kalvoora/gemini.h"
#include "kalvoora/realtime.h"
#include "tests/unit/fake_transport.h"
#include "tests/unit/test_support.h"

namespace kalvoora::ai {
namespace {

using config::Json;
using logsetup::Level;
using testing::FakeTransport;
using testing::LogCapture;
using testing::TempDir;
using Words = std::vector<std::string>;

// n entries "tên 1", "tên 2", … one a line.
std::string numbered(int n, const std::string& end = "\n") {
    std::string out;
    for (int i = 1; i <= n; ++i) out += "tên " + std::to_string(i) + end;
    return out;
}
// What parsing numbered(n) should give. The first 100 of these hold 9 × 5 + 90 × 6 + 7 = 592
// characters, so a list of them reaches the limit of 100 entries well before the one of 1,000
// characters.
Words numbered_words(int n) {
    Words out;
    for (int i = 1; i <= n; ++i) out.push_back("tên " + std::to_string(i));
    return out;
}

// ---- the file's text ----

struct ParseCase {
    const char* name;
    std::string content;
    Words entries;
    // Lines dropped because they are not UTF-8. The zero defaults here and below let a case stop
    // after its entries when nothing is dropped.
    int invalid_lines = 0;
    // Valid entries that did not fit the limits. Comments, blank lines and invalid lines are not
    // counted here.
    int left_out = 0;
};

// The parser works on the text alone, so no file is needed. Its limits are 100 entries and 1,000
// characters over the entries it keeps. An entry too long for them is passed over without ending
// the list: after the line of 5,000 characters, "Zalo" and "Vozarí" are still taken and left_out
// is 1.
TEST(OwnWords, ParsesTheFile) {
    const std::string forty(40, 'x');  // 25 of these fill the 1,000 characters exactly
    std::string forties;
    // 30 lines make 1,200 characters. The first 25 use up the 1,000, which also shows that line
    // ends do not count, and the other 5 are left out.
    for (int i = 0; i < 30; ++i) forties += forty + "\n";
    std::string ten_thousand;  // 10,000 lines: comments, blank lines and 200 entries
    // Multiples of 50 become the entries 1 to 200, the odd lines comments and the remaining even
    // ones blank. The parser keeps 100 entries and leaves out 100, so neither comments nor blank
    // lines use up the limit.
    for (int i = 0; i < 10000; ++i)
        ten_thousand += i % 50 == 0 ? "tên " + std::to_string(i / 50 + 1) + "\r\n"
                        : i % 2     ? "# ghi chú\r\n"
                                    : "\r\n";
    const std::vector<ParseCase> cases = {
        {"empty", "", {}},
        {"only a byte-order mark", "\xEF\xBB\xBF", {}},
        {"comments and blank lines", "# ghi chú\n\n   # thụt vào\n\t\nZalo\n\n", {"Zalo"}},
        {"byte-order mark and CR LF",
         "\xEF\xBB\xBFNguyễn Thị Hằng\r\nVozarí\r\n",
         {"Nguyễn Thị Hằng", "Vozarí"}},
        {"no line end at the end", "một\ntwo", {"một", "two"}},
        {"white space around entries",
         "  Zalo \t\r\n\u00a0Ngân hàng ACB\u3000\n",
         {"Zalo", "Ngân hàng ACB"}},
        {"# inside an entry belongs to it", "C#\nF# thứ\n", {"C#", "F# thứ"}},
        {"a comment behind a no-break or ideographic space",
         "\u00a0# ghi chú\n\u3000\u00a0#Zalo\n \u2003 # x\nZalo\n",
         {"Zalo"}},
        {"decomposed entries are composed", "Ha\u0306\u0300ng\n", {"Hằng"}},
        {"lines that are not UTF-8",
         "Tốt\n\xC3\x28 hỏng\nHằng\n\xFFx\n\xE1\xBA\n",
         {"Tốt", "Hằng"},
         3},
        {"a comment saved in another code page is still a comment",
         "# T\xEAn ri\xEAng\nZalo\n",
         {"Zalo"}},
        {"100 entries of 150", numbered(150), numbered_words(100), 0, 50},
        {"10,000 lines", ten_thousand, numbered_words(100), 0, 100},
        {"1,000 characters in all", forties, Words(25, forty), 0, 5},
        {"a line of 5,000 characters",
         std::string(5000, 'y') + "\nZalo\nVozarí\n",
         {"Zalo", "Vozarí"},
         0,
         1},
        {"1,000 characters in one entry fit",
         std::string(1000, 'z') + "\nZalo\n",
         {std::string(1000, 'z')},
         0,
         1},
        {"characters are code points",
         std::string(250, 'a') + "\n" +
             [] {
                 std::string s;
                 // This letter takes three bytes in UTF-8. With the 250 before it the text has
                 // exactly 1,000 code points but 2,500 bytes, so a limit counted in bytes would
                 // wrongly drop this entry.
                 for (int i = 0; i < 750; ++i) s += "ễ";
                 return s;
             }() +
             "\nb\n",
         {std::string(250, 'a'),
          [] {
              std::string s;
              for (int i = 0; i < 750; ++i) s += "ễ";
              return s;
          }()},
         0,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OwnWords w = parse_own_words(c.content);
        EXPECT_EQ(w.entries, c.entries);
        EXPECT_EQ(w.invalid_lines, c.invalid_lines);
        EXPECT_EQ(w.left_out, c.left_out);
    }
}

// Three states of the same path, one a block: missing, present with bad lines and too many
// entries, and unreadable. Each block has its own LogCapture, so its checks see only the messages
// of its own read.
TEST(OwnWords, ReadsTheFileAndLogsWhatItLeftOutOnce) {
    TempDir dir;
    const auto file = dir.path() / "tu-rieng.txt";
    {
        LogCapture logs;
        EXPECT_EQ(read_own_words(file), Words{}) << "no file: no words";
        EXPECT_TRUE(logs.records().empty()) << "a missing file is no problem";
    }
    {
        // Zalo and the 120 numbered lines are 121 valid entries. 100 are kept, Zalo and the first
        // 99 numbered ones, which leaves out 21; the two lines between them are the invalid ones.
        base::write_file(file, "Zalo\n\xFF\n\xFE\n" + numbered(120));
        LogCapture logs;
        Words expected = {"Zalo"};
        for (const auto& w : numbered_words(99)) expected.push_back(w);
        EXPECT_EQ(read_own_words(file), expected);
        // The whole list of messages is compared, so one warning for each bad line, or a repeated
        // one, would fail here.
        EXPECT_EQ(logs.messages(Level::warning),
                  std::vector<std::string>{"tu-rieng.txt: bo qua 2 dong khong phai UTF-8"});
        EXPECT_EQ(
            logs.messages(Level::info),
            std::vector<std::string>{
                "tu-rieng.txt: chi dung 100 muc (toi da 100 muc, 1000 ky tu), bo qua 21 muc"});
    }
    {
        // The file has to go first, since a directory cannot be created where a regular file
        // stands.
        std::filesystem::remove(file);
        std::filesystem::create_directory(file);  // a folder in its place
        LogCapture logs;
        EXPECT_EQ(read_own_words(file), Words{});
        // An assertion that ends the test, because the next check indexes the first message.
        ASSERT_EQ(logs.messages(Level::warning).size(), 1u);
        // rfind from position 0 compares only the start. What follows the bracket is the reason
        // for the failure and is left open.
        EXPECT_EQ(logs.messages(Level::warning)[0].rfind("Khong doc duoc tu-rieng.txt (", 0), 0u);
    }
}

TEST(OwnWords, ReadsOnlyTheFirstMegabyte) {
    TempDir dir;
    const auto file = dir.path() / "tu-rieng.txt";
    // Comments up to the limit, then an entry that lies beyond it.
    std::string content;
    while (content.size() < OWN_WORDS_MAX_BYTES - 10) content += "# " + std::string(97, '-') + "\n";
    // The loop adds 100 bytes at a time and may overshoot, so this cuts the text to exactly 10
    // bytes under the limit. The line end, "Zalo" and its line end then take 6 of them, and the
    // limit falls after "Voza". That half line must not become an entry.
    content.resize(OWN_WORDS_MAX_BYTES - 10, '-');
    content += "\nZalo\nVozarí\n";
    base::write_file(file, content);
    LogCapture logs;
    const Words words = read_own_words(file);
    EXPECT_EQ(words, Words{"Zalo"}) << "the line cut at the limit is left out";
    // The cut line is not counted among the entries left out, hence 0; the message reports the
    // part past the limit separately.
    EXPECT_TRUE(logs.has(Level::info,
                         "tu-rieng.txt: chi dung 1 muc (toi da 100 muc, 1000 ky tu), bo qua 0 muc "
                         "va phan sau 1 MB dau"));
}

TEST(OwnWords, NewFileHoldsTheExplanationAndNoEntries) {
    TempDir dir;
    const auto file = dir.path() / "tu-rieng.txt";
    create_own_words_file(file);
    const std::string made = base::read_file(file);
    EXPECT_EQ(made, OWN_WORDS_TEMPLATE);
    // The mark has to be followed directly by a comment sign. The parser skips the mark, so the
    // first line still reads as a comment and not as an entry.
    EXPECT_EQ(made.rfind("\xEF\xBB\xBF# ", 0), 0u)
        << "UTF-8 with a byte-order mark, for every Notepad";
    EXPECT_TRUE(base::is_valid_utf8(made));
    EXPECT_EQ(std::count(made.begin(), made.end(), '\n'), 2);
    EXPECT_EQ(parse_own_words(made).entries, Words{});

    // Creating is a no-op when something already stands at the path, be it a file with entries or,
    // further down, a folder. The call may be repeated without checking first.
    base::write_file(file, "Zalo\n");
    create_own_words_file(file);
    EXPECT_EQ(base::read_file(file), "Zalo\n") << "the user's file is never replaced";
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    EXPECT_NO_THROW(create_own_words_file(file));
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

// ---- the line and its echoes ----

TEST(OwnWords, LineAndInstructions) {
    // No words means no line at all, not an introduction with nothing after it. with_own_words
    // relies on the same rule: it returns its text unchanged for an empty list, and adds no
    // leading line break when the text is empty.
    EXPECT_EQ(own_words_line({}), "");
    EXPECT_EQ(own_words_line({"Zalo"}), "Các từ riêng, hãy viết đúng như sau: Zalo.");
    EXPECT_EQ(own_words_line({"A", "B", "C"}), "Các từ riêng, hãy viết đúng như sau: A, B, C.");
    EXPECT_EQ(with_own_words("Dòng một.", {"A", "B"}),
              "Dòng một.\nCác từ riêng, hãy viết đúng như sau: A, B.");
    EXPECT_EQ(with_own_words("", {"A"}), "Các từ riêng, hãy viết đúng như sau: A.");
    EXPECT_EQ(with_own_words("Dòng một.", {}), "Dòng một.");
}

// An output is an echo when it is the whole line, even without accents, capitals and punctuation,
// or the complete list in its order. A list of one entry counts only with the introduction before
// it, because the bare word may well have been dictated. Extra words around the entries, another
// order or a missing entry make it ordinary speech.
TEST(OwnWords, EchoesOfTheLineOrTheList) {
    const Words two = {"Nguyễn Thị Thu Hằng", "Vozarí"};
    struct Case {
        std::string output;
        Words entries;
        bool echo;
    };
    for (const auto& c : std::vector<Case>{
             {"Các từ riêng, hãy viết đúng như sau: Nguyễn Thị Thu Hằng, Vozarí.", two, true},
             {"cac tu rieng hay viet dung nhu sau nguyen thi thu hang vozari", two, true},
             {"Nguyễn Thị Thu Hằng, Vozarí.", two, true},
             {"Nguyễn Thị Thu Hằng Vozarí", two, true},
             {"Nguyễn Thị Thu Hằng.", two, false},  // one of the user's own words, dictated
             {"Chị Nguyễn Thị Thu Hằng dùng Vozarí.", two, false},
             {"Vozarí, Nguyễn Thị Thu Hằng", two, false},
             {"Vozarí", {"Vozarí"}, false},
             {"Các từ riêng, hãy viết đúng như sau: Vozarí.", {"Vozarí"}, true},
             {"Vozarí", {}, false},
             {"", two, false},
         }) {
        EXPECT_EQ(echoes_own_words(c.output, c.entries), c.echo) << c.output;
    }
}

// ---- the words in each recognizer's request ----

const Words WORDS = {"Nguyễn Thị Hằng", "Vozarí"};
// Written out instead of built with own_words_line, so the request tests compare against fixed
// text.
const std::string LINE = "Các từ riêng, hãy viết đúng như sau: Nguyễn Thị Hằng, Vozarí.";
// The length must be given: the literal contains zero bytes, and without it the string would end
// after the fifth byte.
const std::string OWN_WORDS_WAV = std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16);

// A new fixture is built for each test, so settings changed and replies queued in one do not reach
// the next.
class OwnWordsRequests : public ::testing::Test {
  protected:
    OwnWordsRequests() : cfg(config::DEFAULTS()) {}
    // Shared with the clients the tests make: a test queues replies here before a call and reads
    // the recorded requests afterwards.
    std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>();
    config::Settings cfg;
};

TEST_F(OwnWordsRequests, OpenAITranscriptionPromptFollowsTheSetting) {
    struct Case {
        std::string setting;
        Words words;
        std::optional<std::string> prompt;  // the form field; absent: none sent
    };
    for (const auto& c :
         std::vector<Case>{{"", WORDS, LINE},
                           {"Tiếng Việt, Zalo.", WORDS, "Tiếng Việt, Zalo.\n" + LINE},
                           {"Tiếng Việt, Zalo.", {}, "Tiếng Việt, Zalo."},
                           {"", {}, std::nullopt}}) {
        SCOPED_TRACE(c.setting);
        // The fixture lives through the whole loop, so without this the count of one and
        // requests[0] would take in earlier cases.
        fake->requests.clear();
        cfg.set("transcribe_prompt", c.setting);
        fake->reply(200, R"({"text": "xin chào"})");
        Transcriber t(cfg);
        EXPECT_EQ(t.transcribe(
                      make_client("sk-test-0123456789", 5, std::string("http://sim.test/v1"), fake),
                      OWN_WORDS_WAV, c.words),
                  "xin chào");
        ASSERT_EQ(fake->requests.size(), 1u);
        auto form = testing::parse_form(fake->requests[0]);
        // Checks presence before the value: with neither a setting nor words the field has to be
        // absent, not sent empty.
        ASSERT_EQ(form.count("prompt"), c.prompt ? 1u : 0u);
        if (c.prompt) {
            EXPECT_EQ(form["prompt"].value, *c.prompt);
        }
    }
}

TEST_F(OwnWordsRequests, OpenAICleanUpKeepsTheSpellings) {
    fake->reply(
        200, Json{{"choices", Json::array({{{"message", {{"content", "Gửi Nguyễn Thị Hằng."}}}}})}}
                 .dump());
    const auto client =
        make_client("sk-test-0123456789", 5, std::string("http://sim.test/v1"), fake);
    const auto [text, verbatim] =
        finalize_text(client, "ờ ờ gửi nguyễn thị hằng", "viet_gon", cfg, WORDS);
    EXPECT_EQ(text, "Gửi Nguyễn Thị Hằng.");
    // False means that the cleaned text was used, not the recognized words as they came.
    EXPECT_FALSE(verbatim);
    ASSERT_EQ(fake->requests.size(), 1u);
    const Json body = Json::parse(fake->requests[0].body);
    EXPECT_EQ(body["messages"][0]["content"], CLEANUP_SYSTEM_PROMPT + "\n" + LINE);
    EXPECT_EQ(body["messages"][1]["content"], "<loi_noi>\nờ ờ gửi nguyễn thị hằng\n</loi_noi>")
        << "the words go only into the instruction";
}

TEST_F(OwnWordsRequests, GeminiInstructionEndsWithTheLine) {
    struct Case {
        const char* language;
        bool clean;
        std::string expected;
    };
    // Taken by position, so the first entry of LANG_LINES has to stay the one for "vi". "auto"
    // adds no language line, and the words then follow the base instruction directly.
    const std::string vi = gemini::LANG_LINES[0].second;
    for (const auto& c :
         std::vector<Case>{{"vi", false, gemini::RAW_INSTRUCTION + "\n" + vi + "\n" + LINE},
                           {"vi", true, gemini::CLEAN_INSTRUCTION + "\n" + vi + "\n" + LINE},
                           {"auto", false, gemini::RAW_INSTRUCTION + "\n" + LINE}}) {
        SCOPED_TRACE(std::string(c.language) + (c.clean ? " clean" : " raw"));
        cfg.set("language", c.language);
        EXPECT_EQ(gemini::instruction_for(c.clean, cfg, WORDS), c.expected);
        EXPECT_EQ(gemini::instruction_for(c.clean, cfg, {}), gemini::instruction_for(c.clean, cfg));
    }
    // And the request the recognizer sends, also for its verbatim second try.
    cfg.set("language", "vi");
    // Two replies are queued. The first holds text that is not JSON, which makes the clean mode
    // ask again; the second answers that verbatim try.
    fake->reply(
        200, Json{{"candidates",
                   Json::array(
                       {{{"content", {{"parts", Json::array({{{"text", "không phải JSON"}}})}}}}})}}
                 .dump());
    fake->reply(200,
                Json{{"candidates",
                      Json::array({{{"content", {{"parts", Json::array({{{"text", "Hằng"}}})}}}}})}}
                    .dump());
    // The first callback does nothing and the second returns 0.0 each time, so no real waiting or
    // time enters the test.
    gemini::GeminiTranscriber t(
        cfg, [](double) {}, [] { return 0.0; });
    t.transcribe(gemini::make_client("AIzaTest0123456789", 10, fake), OWN_WORDS_WAV, "viet_gon", 10,
                 WORDS);
    ASSERT_EQ(fake->requests.size(), 2u);
    for (const auto& r : fake->requests) {
        const std::string instruction =
            Json::parse(r.body)["systemInstruction"]["parts"][0]["text"];
        // Compares the end of the instruction. Were it shorter than LINE, the subtraction would
        // wrap round and substr would throw, so the test still fails.
        EXPECT_EQ(instruction.substr(instruction.size() - LINE.size()), LINE);
    }
}

TEST(OwnWordsRealtime, SessionUpdateCarriesThePrompt) {
    const Json with = realtime::session_update("gpt-transcribe", std::string("vi"), LINE);
    EXPECT_EQ(with["session"]["audio"]["input"]["transcription"],
              (Json{{"model", "gpt-transcribe"}, {"language", "vi"}, {"prompt", LINE}}));
    // Without a language and with an empty prompt both keys are missing, not null or empty. The
    // comparison takes the whole object, so a stray key fails it.
    const Json without = realtime::session_update("gpt-transcribe", std::nullopt, "");
    EXPECT_EQ(without["session"]["audio"]["input"]["transcription"],
              (Json{{"model", "gpt-transcribe"}}));
}

}  // namespace
}  // namespace kalvoora::ai
