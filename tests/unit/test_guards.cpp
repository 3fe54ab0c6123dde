// The guards on recognized text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kalvoora/ai.h"

namespace ai = kalvoora::ai;

namespace {

// Test names show the case's text in plain ASCII (other bytes as "?").
std::string printable(std::string_view text) {
    std::string out;
    for (char c : text) out += (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != ';') ? c : '?';
    return out;
}

struct CleanupCase {
    const char* text;
    int max_words;
    bool expected;
};

void PrintTo(const CleanupCase& c, std::ostream* os) { *os << printable(c.text) << " / " << c.max_words; }

class NeedsCleanup : public ::testing::TestWithParam<CleanupCase> {};

TEST_P(NeedsCleanup, Decides) {
    const auto& c = GetParam();
    EXPECT_EQ(ai::needs_cleanup(c.text, c.max_words), c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NeedsCleanup,
    ::testing::Values(CleanupCase{"xin chào", 6, false},
                      CleanupCase{"một hai ba bốn năm sáu bảy", 6, true},
                      CleanupCase{"một hai ba bốn năm sáu", 6, false},
                      CleanupCase{"  một\thai ba\u00a0bốn   năm\nsáu  ", 6, false},  // runs of white space
                      CleanupCase{"một hai ba", 2, true},
                      CleanupCase{"ờ", 6, true},
                      CleanupCase{"Ừm, được", 6, true},  // lower-cased, comma stripped
                      CleanupCase{"(uh)", 6, true},
                      CleanupCase{"tôi tôi muốn", 6, true},
                      CleanupCase{"tôi, tôi muốn", 6, true},
                      CleanupCase{"Tôi TÔI muốn", 6, true},
                      CleanupCase{"... ... muốn", 6, false},  // equal but empty bare words are no stutter
                      CleanupCase{"kiểu như là đẹp", 6, true},
                      CleanupCase{"tôi làm thì làm được", 6, true},  // "thì là" inside "thì làm"
                      CleanupCase{"thì, là", 6, true},  // joined after stripping
                      CleanupCase{"   \t\n", 6, false},
                      CleanupCase{"", 6, false},
                      CleanupCase{"hôm nay trời đẹp", 6, false}));

TEST(CleanedLooksWrong, LengthLimitIsStrict) {
    const std::string raw(100, 'a');
    EXPECT_FALSE(ai::cleaned_looks_wrong(raw, std::string(190, 'b')));
    EXPECT_TRUE(ai::cleaned_looks_wrong(raw, std::string(191, 'b')));
    EXPECT_TRUE(ai::cleaned_looks_wrong(raw, "   "));
    EXPECT_TRUE(ai::cleaned_looks_wrong(raw, ""));
    EXPECT_TRUE(ai::cleaned_looks_wrong(raw, "\u3000\n"));
}

TEST(CleanedLooksWrong, LengthsAreCodePoints) {
    // 10 Vietnamese letters of two bytes each against 55 of them: 55 <= 1.5 * 10 + 40.
    std::string raw, cleaned;
    for (int i = 0; i < 10; ++i) raw += "ố";
    for (int i = 0; i < 55; ++i) cleaned += "ệ";
    EXPECT_FALSE(ai::cleaned_looks_wrong(raw, cleaned));
    EXPECT_TRUE(ai::cleaned_looks_wrong(raw, cleaned + "ệ"));
}

TEST(Normalize, RemovesMarksAndPunctuation) {
    EXPECT_EQ(ai::_normalize("Đây là BẢN ghi—thử, nhé!!"), "day la ban ghi thu nhe");
    EXPECT_EQ(ai::_normalize("  a_b 12 ½ ²  "), "a_b 12 ½ ²");
    EXPECT_EQ(ai::_normalize("...!?"), "");
    EXPECT_EQ(ai::_normalize("e\u0301\u0323"), "e");  // decomposed input too
    EXPECT_EQ(ai::_normalize("Hello, Wörld"), "hello world");
}

TEST(PromptPieces, WholeEntryThenLongSegments) {
    const std::vector<std::string> prompts = {"", "Một hai ba. Bốn năm\nsáu bảy tám; chín: mười một mười hai"};
    const std::vector<std::string> expected = {
        "Một hai ba. Bốn năm\nsáu bảy tám; chín: mười một mười hai", "Một hai ba",
        "sáu bảy tám", " mười một mười hai"};
    EXPECT_EQ(ai::_prompt_pieces(prompts), expected);
}

const std::vector<std::string> PROMPTS = {
    "",
    "Bạn là trợ lý chép lời.\nChỉ trả về văn bản đã sửa; không giải thích gì thêm.",
    "Tiếng Việt có dấu, có thể lẫn từ tiếng Anh như booking, Facebook, Zalo, email.",
};

struct EchoCase {
    const char* output;
    bool expected;
    const char* why;
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << printable(c.output); }

class PromptEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(PromptEcho, Decides) {
    const auto& c = GetParam();
    EXPECT_EQ(ai::is_prompt_echo(c.output, PROMPTS), c.expected) << c.why;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PromptEcho,
    ::testing::Values(
        EchoCase{"!!! ...", false, "normalises to empty"},
        EchoCase{"ban la tro ly chep loi", true, "one line, without marks"},
        EchoCase{"Bạn là trợ lý chép lời.", true, "one line as sent"},
        EchoCase{"không giải thích gì thêm", true, "four words inside a piece"},
        EchoCase{"giải thích gì", true, "three words: the ratio against the short segment is 0.70"},
        EchoCase{"tro ly chep", true, "three words: the ratio against the short line is 0.67"},
        EchoCase{"lẫn từ tiếng", false, "three words inside a long piece"},
        EchoCase{"chép lời", false, "two words, not a whole piece"},
        EchoCase{"Chỉ trả về văn bản đã sửa", true, "the beginning of a segment, six words"},
        EchoCase{"facebook zalo email booking tiếng anh", true, "most words from the piece"},
        EchoCase{"hôm nay tôi đi chợ mua rau", false, "ordinary dictation"},
        EchoCase{"Chỉ trả về văn bản đã sửa. Tôi đi học.", true, "ratio 0.82 against a segment"}));

TEST(PromptEcho, TwoWordsOnlyWhenEqualToAPiece) {
    EXPECT_TRUE(ai::is_prompt_echo("xin chào", {"Xin chào!"}));
    EXPECT_FALSE(ai::is_prompt_echo("xin chào", {"xin chào bạn nhé"}));
}

TEST(PromptEcho, SimilarityThresholdIsStrict) {
    // "abc def ghi" against "abc def ghj": 10 of 11 characters on each side match.
    const double r = ai::similarity_ratio("abc def ghi", "abc def ghj");
    EXPECT_DOUBLE_EQ(r, 20.0 / 22.0);
    EXPECT_FALSE(ai::is_prompt_echo("abc def ghi", {"abc def ghj"}, r));
    EXPECT_TRUE(ai::is_prompt_echo("abc def ghi", {"abc def ghj"}, r - 1e-9));
}

TEST(PromptEcho, WordRuleLimitsTheSizeOfThePiece) {
    // All four words occur in the piece; it has 12 distinct words (3 x 4): caught. One more
    // distinct word and only the other rules could catch it.
    const std::string words12 = "a1 b1 c1 d1 e1 f1 g1 h1 i1 j1 k1 l1";
    EXPECT_TRUE(ai::is_prompt_echo("l1 a1 k1 b1", {words12}));
    EXPECT_FALSE(ai::is_prompt_echo("l1 a1 k1 b1", {words12 + " m1"}));
    // Three of four words (0.75) is not enough.
    EXPECT_FALSE(ai::is_prompt_echo("l1 a1 k1 zz", {words12}));
}

struct RatioCase {
    const char* a;
    const char* b;
    double expected;
};

void PrintTo(const RatioCase& c, std::ostream* os) { *os << printable(c.a) << " / " << printable(c.b); }

class Ratio : public ::testing::TestWithParam<RatioCase> {};

TEST_P(Ratio, MatchesGestaltRules) {
    const auto& c = GetParam();
    EXPECT_DOUBLE_EQ(ai::similarity_ratio(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

// Values worked out by hand from the matching rules.
INSTANTIATE_TEST_SUITE_P(Cases, Ratio,
                         ::testing::Values(RatioCase{"", "", 1.0}, RatioCase{"abc", "", 0.0},
                                           RatioCase{"abcd", "bcde", 0.75},
                                           // longest "ab" first, then "d" in the right part
                                           RatioCase{"abxd", "abyd", 0.75},
                                           // the first longest match "ab" wins; "ba" would give less
                                           RatioCase{"abab", "ba", 2.0 * 2 / 6},
                                           RatioCase{"ố", "ô", 0.0},  // code points, not bytes
                                           RatioCase{"qabxcd", "abycdf", 2.0 * 4 / 12}));

TEST(Ratio, PopularCharactersOfALongSecondText) {
    // b has 200 characters: "x" occurs 199 times (> 200/100 + 1) and is popular, so no match
    // may contain it, except by extension from a match of other characters.
    const std::string b = std::string(199, 'x') + "y";
    // Only "y" is found; nothing is left on its right, and on its left a is empty.
    EXPECT_DOUBLE_EQ(ai::similarity_ratio("yxxx", b), 2.0 * 1 / 204);
    // "y" is found, then extended backwards over the popular "x"s.
    EXPECT_DOUBLE_EQ(ai::similarity_ratio("xxxy", b), 2.0 * 4 / 204);
    // With 199 characters nothing is popular and "xxx" is the longest match.
    const std::string b199 = std::string(198, 'x') + "y";
    EXPECT_DOUBLE_EQ(ai::similarity_ratio("yxxx", b199), 2.0 * 3 / 203);
}

TEST(Ratio, EmptyMatchExtendsOverPopularCharacters) {
    // Only popular characters in common: the empty match at the start extends forwards
    // while both sides agree.
    const std::string b = std::string(150, 'x') + std::string(50, 'z');
    EXPECT_DOUBLE_EQ(ai::similarity_ratio("xxq", b), 2.0 * 2 / 203);
    EXPECT_DOUBLE_EQ(ai::similarity_ratio("qxx", b), 0.0);
}

struct ForeignCase {
    const char* text;
    std::optional<std::string> language;
    bool expected;
};

void PrintTo(const ForeignCase& c, std::ostream* os) {
    *os << printable(c.text) << " / " << c.language.value_or("auto");
}

class Foreign : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(Foreign, Decides) {
    const auto& c = GetParam();
    EXPECT_EQ(ai::foreign_text(c.text, c.language), c.expected)
        << c.text << " / " << c.language.value_or("(auto)");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Foreign,
    ::testing::Values(ForeignCase{"Привет", "vi", true}, ForeignCase{"Привет", "en", true},
                      ForeignCase{"Привет", std::nullopt, false}, ForeignCase{"tôi 你好", "vi", true},
                      ForeignCase{"こんにちは", "en", true}, ForeignCase{"안녕", "vi", true},
                      ForeignCase{"สวัสดี", "vi", true}, ForeignCase{"مرحبا", "en", true},
                      ForeignCase{"ｱ", "vi", true},  // half-width Katakana
                      ForeignCase{"･ｱ", "en", true}, ForeignCase{"tôi đi ･", "en", false},  // U+FF65 is outside
                      ForeignCase{"grazie mille amici", "vi", false},
                      ForeignCase{"non lo so", "vi", true}, ForeignCase{"c'est la vie", "vi", true},
                      ForeignCase{"«C'est» la vie!", "vi", true}, ForeignCase{"grazie", "vi", false},
                      ForeignCase{"booking khách sạn", "vi", false},
                      ForeignCase{"não está", "vi", false},  // both words carry Vietnamese letters
                      ForeignCase{"non lo so", "en", false}, ForeignCase{"", "vi", false},
                      ForeignCase{"non lo so 123 !!", "vi", true},  // pieces without letters dropped
                      ForeignCase{"non lo so bene davvero amici miei oggi", "vi", false},  // romance 2/8
                      ForeignCase{"non lo so mai niente tôi sẽ đi", "vi", false},  // vi 3/8
                      ForeignCase{"non lo so mai niente tôi", "vi", true},  // vi 1/6
                      ForeignCase{"NON LO so", "vi", true}));

// ---- composed text ----

TEST(ToNfc, ComposesWhatRecognizersSendDecomposed) {
    // "Tiếng Việt ạ": ế as e + circumflex + acute, ệ with its marks in either order, ạ as a +
    // dot below.
    EXPECT_EQ(ai::to_nfc("Tie\u0302\u0301ng Vie\u0323\u0302t a\u0323"), "Tiếng Việt ạ");
    EXPECT_EQ(ai::to_nfc("Vie\u0302\u0323t"), "Việt");
    EXPECT_EQ(ai::to_nfc("Ca\u0309m o\u031bn đa\u0303"), "Cảm ơn đã");
    EXPECT_EQ(ai::to_nfc("Đã composed: ờ ừ ỹ"), "Đã composed: ờ ừ ỹ");
    EXPECT_EQ(ai::to_nfc("plain ASCII\r\n"), "plain ASCII\r\n");
    EXPECT_EQ(ai::to_nfc(""), "");
    // Only canonical forms: the compatibility characters stay as they are.
    EXPECT_EQ(ai::to_nfc("ﬁ ½ Ｖ"), "ﬁ ½ Ｖ");
    EXPECT_EQ(ai::to_nfc("t\xffo\u0302i"), "t\uFFFDôi");
}

// ---- stock sentences ----

struct StockCase {
    const char* text;
    double voiced;  // seconds of speech in the recording
};

void PrintTo(const StockCase& c, std::ostream* os) {
    *os << printable(c.text) << " / " << c.voiced;
}

class StockRejected : public ::testing::TestWithParam<StockCase> {};
class StockPasses : public ::testing::TestWithParam<StockCase> {};

TEST_P(StockRejected, IsRejected) {
    EXPECT_TRUE(ai::is_stock_result(GetParam().text, GetParam().voiced)) << GetParam().text;
}
TEST_P(StockPasses, Passes) {
    EXPECT_FALSE(ai::is_stock_result(GetParam().text, GetParam().voiced)) << GetParam().text;
}

// What speech models answer for silence or noise: only stock sentences (whatever the amount of
// speech), or one beside a word or two of a recording with little speech.
INSTANTIATE_TEST_SUITE_P(
    Invented, StockRejected,
    ::testing::Values(
        StockCase{"Hãy subscribe cho kênh Ghiền Mì Gõ để không bỏ lỡ những video hấp dẫn", 0.0},
        StockCase{"HÃY SUBSCRIBE CHO KÊNH GHIỀN MÌ GÕ ĐỂ KHÔNG BỎ LỠ NHỮNG VIDEO HẤP DẪN!", 5.0},
        StockCase{"hay subscribe cho kenh ghien mi go de khong bo lo nhung video hap dan", 3.0},
        StockCase{"Hãy subscribe cho kênh Ghiền Mì Gõ, để không bỏ lỡ những video hấp dẫn.", 2.0},
        StockCase{"Hãy  subscribe\tcho kênh GhiềnMìGõ để không bỏ lỡ những video hấp dẫn", 2.0},
        StockCase{"Hãy subscribe cho kênh của mình nhé!", 3.0},
        StockCase{"Hãy đăng ký kênh để ủng hộ…", 0.5},
        StockCase{"Hãy đăng ký kênh để ủng hộ kênh của mình nhé.", 4.0},
        StockCase{"Hãy đăng kí kênh để ủng hộ mình nha!", 4.0},
        StockCase{"Các bạn hãy đăng ký cho kênh La La School để không bỏ lỡ những video hấp dẫn.",
                  4.0},
        StockCase{"Các bạn hãy đăng kí cho kênh lalaschool Để không bỏ lỡ những video hấp dẫn",
                  4.0},
        StockCase{"La La School", 0.8}, StockCase{"Lala School.", 3.0},
        StockCase{"— La La School —", 3.0}, StockCase{"Cảm ơn các bạn đã theo dõi", 0.0},
        StockCase{"Cảm ơn các bạn đã theo dõi!", 6.0},
        StockCase{"Ca\u0309m o\u031bn ca\u0301c ba\u0323n đa\u0303 theo do\u0303i.",
                  6.0},  // decomposed
        StockCase{"cảm ơn các bạn đã theo dõi và hẹn gặp lại các bạn trong những video tiếp theo",
                  6.0},
        StockCase{"Cảm ơn các bạn đã theo dõi. Hẹn gặp lại các bạn trong những video tiếp theo.",
                  6.0},
        StockCase{"Cảm ơn các bạn đã xem video. Chúc các bạn xem video vui vẻ!", 6.0},
        StockCase{"Hẹn gặp lại các bạn trong video tiếp theo.", 3.0},
        StockCase{"Hẹn gặp lại các bạn trong những video tiếp theo Cảm ơn các bạn đã theo dõi",
                  3.0},
        StockCase{
            "Cảm ơn các bạn đã theo dõi\r\nHẹn gặp lại các bạn trong những video tiếp theo\r\n",
            4.0},
        StockCase{"...Cảm ơn các bạn đã theo dõi...", 2.0},
        StockCase{"Để không bỏ lỡ những video hấp dẫn", 2.0},
        StockCase{"Hãy subscribe cho kênh Ghiền Mì Gõ để không bỏ lỡ những video hấp dẫn. "
                  "Hãy subscribe cho kênh Ghiền Mì Gõ để không bỏ lỡ những video hấp dẫn.",
                  8.0},
        StockCase{"Thank you for watching!", 2.0}, StockCase{"Thanks for watching.", 2.0},
        StockCase{"Thank you so much for watching. Subtitles by the Amara.org community", 2.0},
        StockCase{"Subtitles by the Amara.org community", 0.0},
        StockCase{"SUBTITLES BY THE AMARA ORG COMMUNITY", 2.0},
        StockCase{"Thank you for watching! Cảm ơn các bạn đã theo dõi.", 2.0},
        StockCase{"Xin chào. Hãy subscribe cho kênh Ghiền Mì Gõ để không bỏ lỡ những video hấp dẫn",
                  1.0},
        StockCase{"Ừm, cảm ơn các bạn đã theo dõi", 1.2},
        StockCase{"Vâng. Thank you for watching.", 0.9}, StockCase{"Chào. La La School", 1.49}));

// Real short utterances with the words the stock sentences are made of, at the amount of speech
// they take; and stock sentences inside real speech long enough to be real.
INSTANTIATE_TEST_SUITE_P(
    Real, StockPasses,
    ::testing::Values(
        StockCase{"Cảm ơn.", 0.4}, StockCase{"Cảm ơn anh nhiều nhé.", 0.9},
        StockCase{"Em cảm ơn chị ạ.", 0.8}, StockCase{"Cảm ơn các bạn.", 0.7},
        StockCase{"Cảm ơn các bạn đã đến dự buổi họp hôm nay.", 1.4},
        StockCase{"Cảm ơn các bạn đã giúp đỡ.", 1.0},
        StockCase{"Cảm ơn bạn đã theo dõi đơn hàng giúp mình.", 1.4},
        StockCase{"Xin cảm ơn quý khách.", 0.9}, StockCase{"Cảm ơn vì đã xem giúp.", 0.9},
        StockCase{"Đăng ký kênh.", 0.6}, StockCase{"Anh đăng ký kênh này chưa?", 0.9},
        StockCase{"Mình vừa đăng ký kênh của chị rồi.", 1.1}, StockCase{"Hãy đăng ký kênh.", 0.7},
        StockCase{"Hãy đăng ký kênh mới cho công ty.", 1.2},
        StockCase{"Đăng ký kênh bán hàng trên Zalo.", 1.1},
        StockCase{"Bạn nhớ đăng ký kênh để nhận thông báo nhé.", 1.4}, StockCase{"Theo dõi.", 0.4},
        StockCase{"Anh theo dõi giúp em nhé.", 0.8}, StockCase{"Theo dõi đơn hàng số 125.", 1.0},
        StockCase{"Chị đang theo dõi tình hình.", 0.9},
        StockCase{"Các bạn theo dõi lịch họp nhé.", 1.0}, StockCase{"Hẹn gặp lại các bạn.", 0.8},
        StockCase{"Hẹn gặp lại vào thứ hai.", 0.9}, StockCase{"Video này hấp dẫn quá.", 0.8},
        StockCase{"Thank you.", 0.5}, StockCase{"Thank you for coming.", 0.8},
        StockCase{"Thanks for waiting.", 0.7}, StockCase{"Subscribe giúp mình.", 0.7},
        StockCase{"La La schools", 0.5},  // the stock words end inside a word
        StockCase{"Xin chào, hôm nay trời đẹp quá.", 1.2},
        StockCase{"Cảm ơn các bạn đã theo dõi tôi suốt một năm qua, hẹn gặp lại.", 3.2},
        StockCase{"Hôm nay mình họp về kế hoạch quý ba, mọi người gửi báo cáo trước thứ sáu nhé. "
                  "Cảm ơn các bạn đã theo dõi.",
                  7.5},
        StockCase{"Thank you for watching the kids yesterday.", 2.0}, StockCase{"", 0.0},
        StockCase{"… !", 0.0}));

TEST(StockResult, UnderOneAndAHalfSecondsOfSpeechOneStockSentenceIsEnough) {
    const char* text = "Vâng. Cảm ơn các bạn đã theo dõi";
    EXPECT_TRUE(ai::is_stock_result(text, 0.3));
    EXPECT_TRUE(ai::is_stock_result(text, 1.49));
    EXPECT_FALSE(ai::is_stock_result(text, 1.5));
    EXPECT_FALSE(ai::is_stock_result(text, 12.0));
    // Only stock sentences: rejected whatever the amount of speech.
    EXPECT_TRUE(ai::is_stock_result("Cảm ơn các bạn đã theo dõi", 60.0));
}

TEST(StockResult, AnOpeningRunsToTheEndOfItsSentenceOnly) {
    // The opening takes the rest of its own sentence; the next sentence is real speech.
    EXPECT_FALSE(
        ai::is_stock_result("Hãy đăng ký kênh để ủng hộ mình nhé. Mai họp lúc chín giờ.", 3.0));
    EXPECT_TRUE(
        ai::is_stock_result("Hãy đăng ký kênh để ủng hộ mình nhé. Mai họp lúc chín giờ.", 1.0));
    // "Amara.org" is no sentence end: the opening takes the whole line.
    EXPECT_TRUE(ai::is_stock_result("Hãy subscribe cho kênh Amara.org community", 3.0));
}

TEST(StockResult, EveryEntryOfTheTableMatchesItself) {
    for (const auto& sentence : ai::STOCK_SENTENCES) {
        EXPECT_TRUE(ai::is_stock_result(sentence, 10.0)) << sentence;
        EXPECT_FALSE(ai::is_stock_result("Hôm nay họp lúc chín giờ. " + sentence, 10.0))
            << sentence;
    }
}

TEST(Guards, InvalidUtf8IsReplacedNotFatal) {
    const std::string bad = "t\xC3\xb4i \xff\xfe t\xC3 \xE1\xBB";  // stray and cut sequences
    EXPECT_NO_THROW({
        ai::needs_cleanup(bad);
        ai::cleaned_looks_wrong(bad, bad);
        ai::is_prompt_echo(bad, {bad, "\x80\x80\x80 a b c"});
        ai::foreign_text(bad, "vi");
        ai::similarity_ratio(bad, "\xC0\xAF");
    });
    EXPECT_EQ(ai::_code_points("a\xffz"), U"a\uFFFDz");
    EXPECT_EQ(ai::_normalize("t\xC3\xb4i\xff"), "toi");
    EXPECT_TRUE(ai::is_prompt_echo("một hai ba bốn\xff", {"Một hai ba bốn\xfe."}));
}

}  // namespace
