// The pill's scene: the geometry of every state at any scale, with text widths from a fake
// measure (a fixed width per code point).
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kalvoora/overlay.h"

namespace kalvoora::overlay {
namespace {

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx, so a letter stored in
// two or three bytes counts once: "Đ" gives 1, and so does "…". The input is taken to be valid
// UTF-8. A combining mark would count as a code point of its own.
int code_points(const std::string& text) {
    int n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// 7 pixels per code point in the regular font, 9 in the bold one.
int fake_measure(const std::string& text, bool bold) {
    // The width does not depend on the scale under test, so at 1.5 the expected pill widths grow
    // through their padding and minimum and not through their text. Ten code points give 70
    // regular and 90 bold.
    return code_points(text) * (bold ? 9 : 7);
}

// Gives tests a level ring where the bars' values are not what is being checked.
Levels all(double level) {
    Levels levels;
    levels.fill(level);
    return levels;
}

// Finds the first text in drawing order; in the listening state that is the message, since the
// clock is drawn after it. The pointer goes into scene.shapes, so callers keep the Scene in a
// named variable while they use it. Null means that the state draws no text.
const Shape* text_shape(const Scene& scene) {
    for (const auto& s : scene.shapes) {
        if (s.kind == Shape::Kind::text) return &s;
    }
    return nullptr;
}

// The scale is the DPI over 96 with a floor of 1: 120 / 96 = 1.25, while 72 would give 0.75 and is
// raised to 1. A DPI of 0 ends at the same floor.
TEST(OverlayScene, ScaleFollowsTheDpiButNeverGoesBelowOne) {
    const std::pair<double, double> cases[] = {{96, 1.0}, {144, 1.5}, {192, 2.0},
                                               {72, 1.0}, {0, 1.0},   {120, 1.25}};
    for (const auto& [dpi, scale] : cases) EXPECT_DOUBLE_EQ(scale_for_dpi(dpi), scale) << dpi;
}

// Expected whole pixels at one scale. first_bar is the left edge of the oldest bar and
// last_bar_right the right edge of the newest.
struct GeometryCase {
    double scale;
    int h, mid, listening_width, min_width, bar_width, bar_gap, first_bar, last_bar_right;
};

TEST(OverlayScene, GeometryAtEachScale) {
    // Each length is scaled and cut down to a whole pixel by itself: at 1.25 the bar width 3.75
    // becomes 3 and the listening width 362.5 becomes 362. The bars are then laid out from those
    // cut values, so at 1.5 the step is 4 + 4 = 8 and not 6 * 1.5 = 9. The last right edge there
    // is 288 + 13 * 8 + 4 = 396.
    const GeometryCase cases[] = {
        {1.0, 44, 22, 290, 180, 3, 3, 192, 273},
        {1.5, 66, 33, 435, 270, 4, 4, 288, 396},
        {2.0, 88, 44, 580, 360, 6, 6, 384, 546},
        {1.25, 55, 27, 362, 225, 3, 3, 240, 321},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        const Geometry g(c.scale);
        EXPECT_EQ(g.h, c.h);
        EXPECT_EQ(g.mid, c.mid);
        EXPECT_EQ(g.listening_width, c.listening_width);
        EXPECT_EQ(g.min_width, c.min_width);
        EXPECT_EQ(g.bar_width, c.bar_width);
        EXPECT_EQ(g.bar_gap, c.bar_gap);
        EXPECT_EQ(g.bar(0, 0).left, c.first_bar);
        EXPECT_EQ(g.bar(LEVEL_COUNT - 1, 0).right, c.last_bar_right);
        for (std::size_t i = 0; i < LEVEL_COUNT; ++i) {
            // The edges above were read at level 0 and these at 0.5: a bar's horizontal place must
            // not move with its level.
            EXPECT_EQ(g.bar(i, 0.5).left,
                      c.first_bar + static_cast<int>(i) * (c.bar_width + c.bar_gap));
            EXPECT_EQ(g.bar(i, 0.5).right - g.bar(i, 0.5).left, c.bar_width);
        }
    }
}

// The expected top and height of one bar in pixels. Its index does not matter, as the vertical
// extent depends on the level and the scale.
struct BarCase {
    double scale, level;
    int top, height;
};

TEST(OverlayScene, BarHeightsFollowTheLevel) {
    // The height is the level's share of 26 scaled pixels, with a floor of 3 scaled pixels so that
    // silence still shows: 0.5 gives 13, while 0.05 gives 1.3 and is raised to 3. Levels outside 0
    // to 1 come out like the nearer end, so 2.0 draws as 1.0 and -1.0 as 0.0.
    const BarCase cases[] = {
        {1.0, 0.0, 21, 3}, {1.0, 1.0, 9, 26},  {1.0, 0.5, 16, 13}, {1.0, 0.05, 21, 3},
        {1.5, 0.0, 31, 4}, {1.5, 1.0, 14, 39}, {1.0, 2.0, 9, 26},  {1.0, -1.0, 21, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.scale << " " << c.level);
        const Box bar = Geometry(c.scale).bar(3, c.level);
        EXPECT_EQ(bar.top, c.top);
        EXPECT_EQ(bar.bottom - bar.top, c.height);
        // The halving is in integers, so an odd height puts its extra pixel below the middle: a
        // height of 13 around 22 starts at 22 - 6 = 16 and ends at 29.
        EXPECT_EQ(bar.top, Geometry(c.scale).mid - c.height / 2);
    }
}

TEST(OverlayScene, ListeningDrawsDotTextClockAndBarsNewestRightmost) {
    Levels levels{};
    // Dividing by 13 makes the last of the 14 levels exactly 1.0, so the ring runs from the
    // shortest bar to the tallest.
    for (std::size_t i = 0; i < LEVEL_COUNT; ++i) levels[i] = i / 13.0;
    const Scene scene = make_scene("listening", "", levels, "01:15", 1.0, fake_measure);
    EXPECT_EQ(scene.width, 290);
    EXPECT_EQ(scene.height, 44);
    // The pill, the dot, the text, the clock and the bars, in drawing order.
    ASSERT_EQ(scene.shapes.size(), 3u + 3u + LEVEL_COUNT);
    // The pill's body is two round caps as wide as the pill is high, joined by a rectangle running
    // from the middle of one cap to the middle of the other. Right edges stop one pixel short of
    // the width: 290 - 1 = 289 for the cap and 290 - 22 - 1 = 267 for the rectangle.
    EXPECT_EQ(scene.shapes[0].box, (Box{0, 0, 44, 44}));
    EXPECT_EQ(scene.shapes[1].box, (Box{245, 0, 289, 44}));
    EXPECT_EQ(scene.shapes[2].box, (Box{22, 0, 267, 44}));
    // One colour for the three, or the joins between them would show.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(scene.shapes[i].colour, BG);
    EXPECT_EQ(scene.shapes[3].kind, Shape::Kind::oval);
    EXPECT_EQ(scene.shapes[3].box, (Box{15, 17, 25, 27}));
    EXPECT_EQ(scene.shapes[3].colour, RED);
    EXPECT_EQ(scene.shapes[4].text, "Đang nghe…");
    EXPECT_EQ(scene.shapes[4].x, 34);
    EXPECT_EQ(scene.shapes[4].y, 22);
    EXPECT_EQ(scene.shapes[4].colour, TEXT);
    // scene.clock is an optional index into shapes, so it has to be checked before it is
    // dereferenced.
    ASSERT_TRUE(scene.clock);
    const Shape& clock = scene.shapes[*scene.clock];
    EXPECT_EQ(clock.text, "01:15");
    EXPECT_EQ(clock.x, 142);
    EXPECT_EQ(clock.colour, MUTED);
    EXPECT_FALSE(clock.bold);
    for (std::size_t i = 0; i < LEVEL_COUNT; ++i) {
        // scene.bars also holds indices into shapes, in the order of the level ring: entry 0 is
        // the oldest level.
        const Shape& bar = scene.shapes[scene.bars[i]];
        EXPECT_EQ(bar.colour, TEAL);
        EXPECT_EQ(bar.box, Geometry(1.0).bar(i, levels[i]));
    }
    EXPECT_EQ(scene.shapes[scene.bars[0]].box.bottom - scene.shapes[scene.bars[0]].box.top, 3);
    EXPECT_EQ(scene.shapes[scene.bars[13]].box.bottom - scene.shapes[scene.bars[13]].box.top, 26);
}

TEST(OverlayScene, ListeningAtScaleOneAndAHalf) {
    const Scene scene = make_scene("listening", "", all(0.0), "00:00", 1.5, fake_measure);
    EXPECT_EQ(scene.width, 435);
    EXPECT_EQ(scene.height, 66);
    EXPECT_EQ(scene.shapes[3].box, (Box{23, 26, 37, 40}));  // radius 7 around (30, 33)
    // The positions at scale 1 times 1.5: 34 becomes 51 here, and the clock's 142 becomes 213.
    EXPECT_EQ(scene.shapes[4].x, 51);
    EXPECT_EQ(scene.shapes[*scene.clock].x, 213);
    // Level 0 gives the smallest bar, 3 * 1.5 cut to 4 pixels, which starts at 33 - 4 / 2 = 31.
    EXPECT_EQ(scene.shapes[scene.bars[0]].box, (Box{288, 31, 292, 35}));
}

struct StateCase {
    const char* state;
    // When empty, processing and done fall back on a text of their own, while error and an unknown
    // state draw none.
    const char* message;
    double scale;
    int width;
    const char* text;  // the one text drawn, or null
    // This and bold are compared only in rows that expect a text.
    Rgb text_colour;
    bool bold;
    Rgb dot;  // the status dot's colour; KEY when there is none
};

// The width is the measured text plus 56 scaled pixels of padding, or the scaled minimum of 180 if
// that is larger. Forty regular characters at scale 1.5 give 280 + 84 = 364, above the minimum of
// 270.
TEST(OverlayScene, OtherStatesWidenToTheirTextWithAMinimum) {
    // The table keeps c_str() pointers into this string, so it must outlive the table and stay
    // unchanged.
    const std::string long_text(40, 'x');  // 280 px + 56
    const StateCase cases[] = {
        // "Đang viết…" is 10 code points: 70 + 56 < 180.
        {"processing", "", 1.0, 180, "Đang viết…", TEXT, false, TEAL},
        {"processing", "", 1.5, 270, "Đang viết…", TEXT, false, TEAL},
        {"processing", long_text.c_str(), 1.0, 336, long_text.c_str(), TEXT, false, TEAL},
        {"processing", long_text.c_str(), 1.5, 364, long_text.c_str(), TEXT, false, TEAL},
        {"done", "", 1.0, 180, "Đã dán ✓", TEAL, true, KEY},
        {"done", long_text.c_str(), 1.0, 416, long_text.c_str(), TEAL, true, KEY},  // 360 bold
        {"error", "Không nghe rõ", 1.0, 180, "Không nghe rõ", TEXT, false, RED},
        {"error", long_text.c_str(), 1.0, 336, long_text.c_str(), TEXT, false, RED},
        {"error", "", 1.0, 180, nullptr, TEXT, false, RED},
        {"mystery", "", 1.0, 180, nullptr, TEXT, false, KEY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.state << " '" << c.message << "' " << c.scale);
        const Scene scene = make_scene(c.state, c.message, all(0.0), "", c.scale, fake_measure);
        const Geometry g(c.scale);
        EXPECT_EQ(scene.width, c.width);
        EXPECT_EQ(scene.height, g.h);
        EXPECT_FALSE(scene.clock);
        // The caps and the rectangle follow the final width, also where the minimum replaced the
        // text's own.
        EXPECT_EQ(scene.shapes[1].box, (Box{c.width - g.h - 1, 0, c.width - 1, g.h}));
        EXPECT_EQ(scene.shapes[2].box, (Box{g.h / 2, 0, c.width - g.h / 2 - 1, g.h}));
        const Shape* text = text_shape(scene);
        if (!c.text) {
            EXPECT_EQ(text, nullptr);
        } else {
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(text->text, c.text);
            EXPECT_EQ(text->colour, c.text_colour);
            EXPECT_EQ(text->bold, c.bold);
            EXPECT_EQ(text->y, g.mid);
            // Bold text is anchored at the pill's centre, regular text at a fixed left offset that
            // leaves room for the dot.
            if (c.bold) {
                EXPECT_EQ(text->anchor, Shape::Anchor::centre);
                EXPECT_EQ(text->x, c.width / 2);
            } else {
                EXPECT_EQ(text->anchor, Shape::Anchor::left_middle);
                EXPECT_EQ(text->x, g.px(34));
            }
        }
        const bool has_dot = !(c.dot == KEY);
        const std::size_t ovals = static_cast<std::size_t>(
            std::count_if(scene.shapes.begin(), scene.shapes.end(),
                          [](const Shape& s) { return s.kind == Shape::Kind::oval; }));
        // The two caps of the pill are ovals as well, so a dot makes three.
        EXPECT_EQ(ovals, has_dot ? 3u : 2u);
        if (has_dot) {
            // The dot comes straight after the three background shapes and before the text. Its
            // radius is 4 scaled pixels, against 5 in the listening state.
            EXPECT_EQ(scene.shapes[3].colour, c.dot);
            EXPECT_EQ(scene.shapes[3].box,
                      (Box{g.px(16), g.mid - g.px(4), g.px(24), g.mid + g.px(4)}));
        }
    }
}

// A message wider than the work area caps the pill there and cuts the text to fit, ending it
// with "…"; a message that fits is left whole.
TEST(OverlayScene, ALongMessageIsCappedAtTheWorkArea) {
    const std::string words = "Lỗi kết nối mạng, vui lòng kiểm tra lại đường truyền của bạn";
    const int full = fake_measure(words, false) + 56;  // 60 code points: 476
    struct Case {
        int max_width;
        int width;
        bool cut;
    };
    // A limit of 0 means no limit, and a pill exactly as wide as the limit is not cut. The limit
    // also beats the minimum width, as 100 shows. At 300 there are 244 pixels for text, room for
    // 34 code points: 33 of the message and the "…".
    const Case cases[] = {{0, full, false},           {1280, full, false}, {full, full, false},
                          {full - 1, full - 1, true}, {300, 300, true},    {100, 100, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_width);
        const Scene scene =
            make_scene("error", words, all(0.0), "", 1.0, fake_measure, c.max_width);
        EXPECT_EQ(scene.width, c.width);
        const Shape* text = text_shape(scene);
        ASSERT_NE(text, nullptr);
        if (!c.cut) {
            EXPECT_EQ(text->text, words);
            continue;
        }
        // Stops the test before size() - 3 can wrap around on a shorter text; "…" takes three
        // bytes in UTF-8.
        ASSERT_GE(text->text.size(), 3u);
        EXPECT_EQ(text->text.substr(text->text.size() - 3), "…");
        EXPECT_LE(fake_measure(text->text, false) + 56, c.width);
        // The cut keeps as much as fits: one more code point would not.
        const std::string kept = text->text.substr(0, text->text.size() - 3);
        // rfind from position 0 can match only at the start, so this asks whether the kept part is
        // a prefix of the message.
        EXPECT_EQ(words.rfind(kept, 0), 0u) << "the text is cut at its end only";
        // The 2 * 7 stands for the next code point and the "…". At 300 that is 231 + 14 + 56 =
        // 301, one pixel too many.
        EXPECT_GT(fake_measure(kept, false) + 2 * 7 + 56, c.width);
    }
    // Narrower than the padding and "…" (62 leaves 6 px): the pill keeps its dot, and no text.
    const Scene narrow = make_scene("error", words, all(0.0), "", 1.0, fake_measure, 62);
    EXPECT_EQ(narrow.width, 62);
    EXPECT_EQ(text_shape(narrow), nullptr);
}

// A result or a hint is drawn bold, centred: the pill is as wide as the bold text plus its
// padding, so that the text keeps half the padding clear at both ends; cut to the work area, the
// bold text still fits. The same words in an error are drawn and measured regular.
TEST(OverlayScene, BoldTextsAreMeasuredBold) {
    const std::string hint =
        "Giữ Ctrl+Shift+Space trong lúc nói, thả ra là xong — hoặc bấm vào icon micro.";
    const int n = code_points(hint);  // 77
    struct Case {
        const char* state;
        double scale;
        int max_width;
        int width;
        bool cut;
    };
    // The limit of 600 leaves 544 pixels, which is 60 bold code points with the "…" included: 540
    // + 56 = 596 fits, and another 9 would make 605.
    const Case cases[] = {
        {"done", 1.0, 0, 9 * n + 56, false},    {"done", 1.5, 0, 9 * n + 84, false},
        {"done", 1.0, 1280, 9 * n + 56, false}, {"done", 1.0, 600, 600, true},
        {"error", 1.0, 0, 7 * n + 56, false},   {"processing", 1.5, 0, 7 * n + 84, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.state << " " << c.scale << " " << c.max_width);
        const Scene scene =
            make_scene(c.state, hint, all(0.0), "", c.scale, fake_measure, c.max_width);
        EXPECT_EQ(scene.width, c.width);
        const Shape* text = text_shape(scene);
        ASSERT_NE(text, nullptr);
        // Checks both ways: a text that fits stays whole, and one that does not must have changed.
        EXPECT_EQ(text->text == hint, !c.cut);
        const int padding = Geometry(c.scale).text_padding;
        const int drawn = fake_measure(text->text, text->bold);
        if (text->bold) {
            // Centred: what is left of the width is split evenly between the two ends.
            EXPECT_GE(text->x - drawn / 2, padding / 2);
            // Half the text is rounded up here and down on the left, so an odd width is held to
            // its worse side at each end. Uncut at scale 1, the text is 693 wide around 374 and
            // ends at 374 + 347 = 721, exactly 749 - 28.
            EXPECT_LE(text->x + (drawn + 1) / 2, scene.width - padding / 2);
        } else {
            // Regular text starts at text_x, which is part of the padding; what remains of the
            // padding has to stay clear on the right.
            EXPECT_LE(text->x + drawn, scene.width - (padding - Geometry(c.scale).text_x));
        }
        if (c.cut) {
            EXPECT_EQ(text->text.substr(text->text.size() - 3), "…");
            EXPECT_LE(drawn + padding, c.width);
            // As much as fits in bold: one more code point would not.
            EXPECT_GT(drawn + 9 + padding, c.width);
        }
    }
    // Both get 36 pixels: in bold, four code points of 9 fill them, while in regular, the default,
    // five of 7 take 35.
    EXPECT_EQ(fit_text("abcdef", 36, fake_measure, true), "abc…");
    EXPECT_EQ(fit_text("abcdef", 36, fake_measure), "abcd…");
}

// Each state is given a clock text, yet none of the expected words contains it, not even in the
// listening state, which draws it.
TEST(OverlayScene, SceneTextIsWhatThePillSaysWithoutTheClock) {
    const struct {
        const char* state;
        const char* message;
        const char* words;
    } cases[] = {
        {"listening", "", "Đang nghe…"},
        {"processing", "", "Đang viết…"},
        {"done", "", "Đã dán ✓"},
        {"done", "Đã dán ✓ (đã dùng OpenAI)", "Đã dán ✓ (đã dùng OpenAI)"},
        {"error", "Chưa nghe thấy gì", "Chưa nghe thấy gì"},
        {"error", "", ""},  // only the red dot
    };
    for (const auto& c : cases) {
        const Scene scene = make_scene(c.state, c.message, all(0.5), "00:07", 1.0, fake_measure);
        EXPECT_EQ(scene_text(scene), c.words) << c.state << " " << c.message;
    }
}

// A text that fits, even exactly, comes back whole. Otherwise the "…" takes its share of the room
// first: 28 pixels hold four code points, so "abcdef" keeps three. A space left just before the
// "…" is dropped, which turns "ab cd" into "ab…". With less room than the "…" needs, or a negative
// amount, the result is empty.
TEST(OverlayScene, FitTextCutsAtCodePoints) {
    const struct {
        const char* text;
        int available;
        const char* fitted;
    } cases[] = {
        {"abc", 21, "abc"},   {"abcdef", 28, "abc…"}, {"ắắắắ", 21, "ắắ…"},
        {"ab cd", 28, "ab…"}, {"abcdef", 7, "…"},     {"abcdef", 6, ""},
        {"abcdef", -5, ""},   {"a", 7, "a"},          {"", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit_text(c.text, c.available, fake_measure), c.fitted)
            << c.text << " " << c.available;
    }
}

// The pill is centred between left and right, which are coordinates and not a width, and its lower
// edge stays 24 scaled pixels above bottom: 1040 - 66 - 36 = 938 at 1.5. Half pixels round down,
// also below zero: a pill of 301 in a work area of 300 starts at -1, where plain integer division
// of -1 by 2 would give 0.
TEST(OverlayScene, PlacedCentredAboveTheBottomOfTheWorkArea) {
    const struct {
        int width;
        double scale;
        int left, right, bottom;
        Point at;
    } cases[] = {
        {290, 1.0, 0, 1280, 800, {495, 732}},  {180, 1.0, 0, 1280, 800, {550, 732}},
        {435, 1.5, 0, 1920, 1040, {742, 938}}, {291, 1.0, 100, 1380, 700, {594, 632}},
        {1280, 1.0, 0, 1280, 800, {0, 732}},   {301, 1.0, 0, 300, 800, {-1, 732}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(place_pill(c.width, Geometry(c.scale), c.left, c.right, c.bottom), c.at)
            << c.width << " " << c.scale;
    }
}

}  // namespace
}  // namespace kalvoora::overlay
