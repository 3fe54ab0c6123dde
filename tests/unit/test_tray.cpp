// The tray's portable half: the drawn microphone, the icon file reader, the saved-keys line and
// the menu's rows built from the controller's callbacks.
#include "kalvoora/tray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "kalvoora/base.h"
#include "kalvoora/config.h"
#include "kalvoora/winapi.h"
#include "test_support.h"

namespace kalvoora::tray {
namespace {

double alpha(const Image& img, int x, int y) {
    return img.at(x, y).a / 255.0;
}

// ---- the drawn microphone ----

// How thick a stroke is along a cut across it: the summed coverage of the pixels on the cut.
double row_coverage(const Image& img, int y, int x0, int x1) {
    double sum = 0;
    for (int x = x0; x < x1; ++x) sum += alpha(img, x, y);
    return sum;
}
double column_coverage(const Image& img, int x, int y0, int y1) {
    double sum = 0;
    for (int y = y0; y < y1; ++y) sum += alpha(img, x, y);
    return sum;
}

struct WidthCase {
    int size;
    double line_width;
    bool stem_alone;  // at 16 pixels the stem is shorter than the strokes around it
};

class MicLineWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(MicLineWidth, StemBaseAndHolderAreDrawnWithTheLineWidth) {
    const auto [size, lw, stem_alone] = GetParam();
    const Image img = mic_icon(size);
    ASSERT_EQ(img.width, size);
    ASSERT_EQ(img.height, size);
    const double s = size / 64.0;
    auto px = [s](double design) { return static_cast<int>(design * s); };
    // The stem, cut across between the holder and the base.
    if (stem_alone) {
        EXPECT_NEAR(row_coverage(img, px(53), 0, size), lw, 0.2);
    }
    // The base, cut down its left part, below the holder.
    EXPECT_NEAR(column_coverage(img, px(25), px(52), size), lw, 0.2);
    // The holder, cut down left of the stem where it runs at a slant (a few percent more).
    EXPECT_NEAR(column_coverage(img, px(25), px(40), px(52)), lw * 1.045, 0.04 * lw + 0.1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MicLineWidth,
                         ::testing::Values(WidthCase{16, 2, false}, WidthCase{64, 4, true},
                                           WidthCase{256, 16, true}));

struct Spot {
    const char* what;
    double x, y;  // on the 64-unit design grid
    bool drawn;
    int min_size;  // smaller icons blur the spot
};

// Points well inside a shape are opaque; points well away from every shape are untouched.
const Spot SPOTS[] = {
    {"head centre", 32, 20, true, 16},
    {"head near its top", 32, 8, true, 16},
    {"head near its left side", 24, 30, true, 16},
    {"holder bottom", 32, 48, true, 16},
    {"holder near its left end", 14.5, 37, true, 16},
    {"holder near its right end", 49.5, 37, true, 16},
    {"stem", 32, 52, true, 16},
    {"base near its left end", 25, 57, true, 16},
    {"base near its right end", 39, 57, true, 16},
    {"above the head", 32, 2, false, 16},
    {"upper half of the holder's ellipse (not drawn)", 14, 24, false, 16},
    {"upper right, beside the head", 50, 22, false, 16},
    {"between head and holder", 32, 42, false, 64},
    {"beside the stem", 26, 52.5, false, 64},
    {"below the base", 32, 62, false, 64},
    {"left of the base", 10, 57, false, 16},
    {"a corner", 1, 63, false, 16},
};

TEST(MicIcon, ShapesSitWhereTheDesignPutsThem) {
    for (const int size : {16, 64, 256}) {
        const Image img = mic_icon(size);
        const double s = size / 64.0;
        for (const Spot& spot : SPOTS) {
            if (size < spot.min_size) continue;
            const int x = static_cast<int>(spot.x * s), y = static_cast<int>(spot.y * s);
            const Colour c = img.at(x, y);
            if (spot.drawn) {
                EXPECT_EQ(c.a, 255) << spot.what << " at " << size << " px";
            } else {
                EXPECT_EQ(c.a, 0) << spot.what << " at " << size << " px";
            }
        }
    }
}

TEST(MicIcon, EveryPixelIsTheColourOrFullyTransparent) {
    for (const auto& [colour, size] :
         {std::pair{TEAL, 64}, std::pair{RED, 16}, std::pair{RED, 256}}) {
        const Image img = mic_icon(size, colour);
        const double s = size / 64.0;
        int partial = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const Colour c = img.at(x, y);
                if (c.a == 0) {
                    EXPECT_TRUE(c.r == 0 && c.g == 0 && c.b == 0) << x << "," << y;
                    continue;
                }
                EXPECT_TRUE(c.r == colour.r && c.g == colour.g && c.b == colour.b) << x << "," << y;
                partial += c.a < 255;
                // Nothing outside the microphone's box (the strokes reach half a line beyond it).
                const double margin = std::max(2.0, 4 * s) / 2 + 1;
                EXPECT_TRUE(x >= 14 * s - margin && x < 50 * s + margin && y >= 6 * s - 1 &&
                            y < 57 * s + margin)
                    << "stray pixel " << x << "," << y << " at " << size;
            }
        }
        EXPECT_GT(partial, 0) << "edges are not anti-aliased at " << size;
    }
}

// ---- the icon file ----

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

void put16(std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, unsigned v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// An icon file holding the given entries (each: side in pixels, data).
std::string ico_of(const std::vector<std::pair<int, std::string>>& entries) {
    std::string out;
    put16(out, 0);
    put16(out, 1);
    put16(out, static_cast<unsigned>(entries.size()));
    unsigned offset = 6 + 16 * static_cast<unsigned>(entries.size());
    for (const auto& [side, data] : entries) {
        out += static_cast<char>(side >= 256 ? 0 : side);
        out += static_cast<char>(side >= 256 ? 0 : side);
        out += std::string(2, '\0');
        put16(out, 1);
        put16(out, 32);
        put32(out, static_cast<unsigned>(data.size()));
        put32(out, offset);
        offset += static_cast<unsigned>(data.size());
    }
    for (const auto& e : entries) out += e.second;
    return out;
}

// A bottom-up bitmap entry of `w` x `h` pixels from RGBA rows given top-down, with its mask.
std::string dib_of(int w, int h, int bpp, const std::vector<Colour>& pixels,
                   const std::vector<bool>& transparent) {
    std::string out;
    put32(out, 40);
    put32(out, w);
    put32(out, 2 * h);
    put16(out, 1);
    put16(out, bpp);
    out += std::string(24, '\0');
    const int stride = ((w * bpp + 31) / 32) * 4;
    for (int y = h - 1; y >= 0; --y) {
        std::string row;
        for (int x = 0; x < w; ++x) {
            const Colour c = pixels[y * w + x];
            row += static_cast<char>(c.b);
            row += static_cast<char>(c.g);
            row += static_cast<char>(c.r);
            if (bpp == 32) row += static_cast<char>(c.a);
        }
        row.resize(stride, '\0');
        out += row;
    }
    const int mask_stride = ((w + 31) / 32) * 4;
    for (int y = h - 1; y >= 0; --y) {
        std::string row(mask_stride, '\0');
        for (int x = 0; x < w; ++x) {
            if (transparent[y * w + x])
                row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
        }
        out += row;
    }
    return out;
}

// 4 x 5 RGBA pixels, one row per PNG filter type (none, sub, up, average, Paeth), written by
// an independent encoder once with stored and once with fixed-code deflate blocks.
const char* PNG_STORED =
    "89504e470d0a1a0a0000000d494844520000000400000005080600000062ad4ddb00000060494441547801015500"
    "aaff000000ff802800e18a5000c3947800a59e010732ff832800e20a2800e20a2800e20a02073200030732000307"
    "32000307320003030e6480461819f1071819f1071819f1070407320003070000030700000307000003b7431173cc"
    "40b1140000000049454e44ae426082";
const char* PNG_FIXED =
    "89504e470d0a1a0a0000000d494844520000000400000005080600000062ad4ddb0000003b4944415478da636060"
    "f8dfa0c1f0b02b80e1f0940a86a5f318d98dfe376b303ce28261267623066664cccc97d2e02621f9911d8659c032"
    "0c080c00b7431173f1f892770000000049454e44ae426082";

Colour fixture_pixel(int x, int y) {
    return {static_cast<std::uint8_t>(x * 40 + y * 7), static_cast<std::uint8_t>(y * 50),
            static_cast<std::uint8_t>(255 - x * 30),
            static_cast<std::uint8_t>(128 + x * 10 + y * 3)};
}

TEST(IconFile, PngEntriesDecodeWithEveryFilterAndBlockKind) {
    for (const char* hex : {PNG_STORED, PNG_FIXED}) {
        const auto img = decode_ico(ico_of({{4, from_hex(hex)}}));
        ASSERT_TRUE(img.has_value());
        ASSERT_EQ(img->width, 4);
        ASSERT_EQ(img->height, 5);
        for (int y = 0; y < 5; ++y) {
            for (int x = 0; x < 4; ++x) {
                const Colour want = fixture_pixel(x, y), got = img->at(x, y);
                EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b &&
                            got.a == want.a)
                    << x << "," << y;
            }
        }
    }
}

TEST(IconFile, BitmapEntriesUseAlphaOrElseTheMask) {
    const std::vector<Colour> pixels = {{10, 20, 30, 255}, {40, 50, 60, 128}, {70, 80, 90, 0},
                                        {1, 2, 3, 77},     {4, 5, 6, 255},    {7, 8, 9, 200}};
    const std::vector<bool> mask = {false, true, false, true, false, true};
    struct Case {
        int bpp;
        std::vector<Colour> pixels;
        bool alpha_from_mask;
    };
    std::vector<Colour> no_alpha = pixels;
    for (auto& c : no_alpha) c.a = 0;
    for (const Case& c :
         {Case{32, pixels, false}, Case{32, no_alpha, true}, Case{24, pixels, true}}) {
        const auto img = decode_ico(ico_of({{3, dib_of(3, 2, c.bpp, c.pixels, mask)}}));
        ASSERT_TRUE(img.has_value()) << c.bpp;
        ASSERT_EQ(img->width, 3);
        ASSERT_EQ(img->height, 2);
        for (int i = 0; i < 6; ++i) {
            const Colour got = img->at(i % 3, i / 3), want = pixels[i];
            const int want_alpha = c.alpha_from_mask ? (mask[i] ? 0 : 255) : want.a;
            EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b) << c.bpp << " " << i;
            EXPECT_EQ(got.a, want_alpha) << c.bpp << " " << i;
        }
    }
}

std::string asset_ico() {
    return base::read_file(
        base::to_path(std::string(VOZARI_TEST_DATA) + "/../../assets/kalvoora.ico"));
}

TEST(IconFile, TheProgramIconReadsItsLargestEntry) {
    const auto img = decode_ico(asset_ico());
    ASSERT_TRUE(img.has_value());
    ASSERT_EQ(img->width, 256);
    ASSERT_EQ(img->height, 256);
    // Values read from the file by an independent decoder.
    long long alpha_sum = 0;
    for (int y = 0; y < 256; ++y) {
        for (int x = 0; x < 256; ++x) alpha_sum += img->at(x, y).a;
    }
    EXPECT_EQ(alpha_sum, 3784262);
    const Colour centre = img->at(128, 80), corner = img->at(0, 0);
    EXPECT_TRUE(centre.r == 31 && centre.g == 158 && centre.b == 154 && centre.a == 255);
    EXPECT_EQ(corner.a, 0);
}

TEST(IconFile, DamagedFilesNeverCrashAndFallBackToTheNextEntry) {
    const std::string good = asset_ico();
    // The largest entry (PNG, at offset 102) with its image data spoilt: the 64-pixel bitmap.
    std::string spoilt = good;
    for (std::size_t i = 102 + 60; i < 102 + 400; ++i)
        spoilt[i] = static_cast<char>(spoilt[i] ^ 0x5A);
    const auto next = decode_ico(spoilt);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->width, 64);
    // Cut at every length, or flipped anywhere: an image or nothing, never a crash.
    for (std::size_t len = 0; len < good.size(); len += 1999) {
        const auto img = decode_ico(good.substr(0, len));
        if (img) {
            EXPECT_EQ(img->pixels.size(), static_cast<std::size_t>(img->width) * img->height * 4);
        }
    }
    for (std::size_t i = 0; i < good.size(); i += 1777) {
        std::string bad = good;
        bad[i] = static_cast<char>(~bad[i]);
        const auto img = decode_ico(bad);
        if (img) {
            EXPECT_EQ(img->pixels.size(), static_cast<std::size_t>(img->width) * img->height * 4);
        }
    }
    for (const std::string& junk :
         {std::string(), std::string("not an icon"), std::string(6, '\0'),
          ico_of({{16, "\x89PNG"}}), ico_of({{300, std::string(50, '\x28')}})}) {
        EXPECT_FALSE(decode_ico(junk).has_value());
    }
}

TEST(IconFile, AMissingOrDamagedFileGivesTheDrawnMicrophone) {
    testing::TempDir dir;
    base::write_file(dir / "damaged.ico", "\0\0\1\0\1\0garbage");
    const Image drawn = mic_icon(256, TEAL);
    for (const char* name : {"missing.ico", "damaged.ico"}) {
        const Image img = load_program_icon(dir / name);
        EXPECT_EQ(img.width, 256) << name;
        EXPECT_EQ(img.pixels, drawn.pixels) << name;
    }
    base::write_file(dir / "good.ico", asset_ico());
    EXPECT_NE(load_program_icon(dir / "good.ico").pixels, drawn.pixels);
}

// ---- texts ----

TEST(TrayTexts, SavedKeysLine) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "Chưa lưu khoá nào"},
        {{"gemini"}, "Đã lưu: ✓ Gemini"},
        {{"openai"}, "Đã lưu: ✓ OpenAI"},
        {{"gemini", "openai"}, "Đã lưu: ✓ Gemini, ✓ OpenAI"},
        {{"openai", "gemini"}, "Đã lưu: ✓ Gemini, ✓ OpenAI"},
        {{"gemini", "gemini"}, "Đã lưu: ✓ Gemini"},
        {{"mistral"}, "Chưa lưu khoá nào"},
        {{"mistral", "openai"}, "Đã lưu: ✓ OpenAI"},
    };
    for (const auto& [saved, want] : cases) EXPECT_EQ(saved_keys_text(saved), want);
}

TEST(TrayTexts, TooltipAndWin32Labels) {
    EXPECT_EQ(tooltip_text(false), "Vozarí");
    EXPECT_EQ(tooltip_text(true), "Vozarí – đang nghe");
    const std::pair<std::string, std::string> labels[] = {{"Dừng & dán", "Dừng && dán"},
                                                          {"a&&b", "a&&&&b"},
                                                          {"&", "&&"},
                                                          {"Cách dùng", "Cách dùng"},
                                                          {"", ""}};
    for (const auto& [in, out] : labels) EXPECT_EQ(win32_menu_label(in), out);
}

// ---- the menu ----

// The controller's side: settings the getters read and a record of every call.
struct Controller {
    std::string mode = config::MODE_CLEAN, provider = config::PROVIDER_GEMINI,
                language = config::LANG_VI;
    std::string hotkey = "ctrl+shift+space";
    std::vector<std::string> saved;
    bool autostart = false, recording = false;
    std::vector<std::string> calls;

    app::TrayCallbacks callbacks() {
        app::TrayCallbacks cb;
        auto record = [this](std::string what) {
            return [this, what](const std::string& v) { calls.push_back(what + ":" + v); };
        };
        auto record0 = [this](std::string what) { return [this, what] { calls.push_back(what); }; };
        cb.get_mode = [this] { return mode; };
        cb.set_mode = record("mode");
        cb.get_provider = [this] { return provider; };
        cb.set_provider = record("provider");
        cb.get_saved = [this] { return saved; };
        cb.get_language = [this] { return language; };
        cb.set_language = record("language");
        cb.get_hotkey = [this] { return hotkey; };
        cb.set_hotkey = record("hotkey");
        cb.hotkey_label = [](const std::string& h) { return winapi::hotkey_label(h); };
        cb.get_autostart = [this] { return autostart; };
        cb.toggle_autostart = record0("autostart");
        cb.on_guide = record0("guide");
        cb.on_change_key = record0("change_key");
        cb.on_repaste = record0("repaste");
        cb.on_history = record0("history");
        cb.on_own_words = record0("own_words");
        cb.on_quit = record0("quit");
        cb.on_toggle = record0("toggle");
        cb.is_recording = [this] { return recording; };
        return cb;
    }
};

using Kind = MenuItem::Kind;
using Mark = MenuItem::Mark;

// The labels of a submenu's rows; separators as "-".
std::vector<std::string> labels(const Menu& items) {
    std::vector<std::string> out;
    for (const auto& m : items) out.push_back(m.kind == Kind::separator ? "-" : m.label);
    return out;
}
// The labels of the checked rows.
std::vector<std::string> checked(const Menu& items) {
    std::vector<std::string> out;
    for (const auto& m : items) {
        if (m.checked) out.push_back(m.label);
    }
    return out;
}

TEST(TrayMenu, RowsInOrderWithTheirKinds) {
    Controller c;
    const Menu menu = build_menu(c.callbacks());
    EXPECT_EQ(labels(menu), (std::vector<std::string>{
                                "Bắt đầu nói", "-", "Chế độ", "Bộ nghe", "Ngôn ngữ", "Phím tắt",
                                "Tự mở khi bật máy", "-", "Dán lại lần trước", "Lịch sử",
                                "Từ riêng…", "-", "Đổi khoá…", "Cách dùng", "Thoát"}));
    for (std::size_t i : {2, 3, 4, 5}) EXPECT_EQ(menu[i].kind, Kind::submenu) << menu[i].label;
    EXPECT_EQ(labels(menu[2].items), (std::vector<std::string>{"Viết gọn", "Nguyên văn"}));
    EXPECT_EQ(labels(menu[3].items),
              (std::vector<std::string>{"Gemini (miễn phí)", "OpenAI", "-", "Chưa lưu khoá nào"}));
    EXPECT_EQ(labels(menu[4].items),
              (std::vector<std::string>{"Tiếng Việt (mặc định)", "English", "Tự đoán"}));
    EXPECT_EQ(labels(menu[5].items), (std::vector<std::string>{"Ctrl+Shift+Space", "Ctrl+Alt+Space",
                                                               "Ctrl+Alt+F9", "Alt+Shift+Space"}));
    for (std::size_t i : {2, 3, 4, 5}) {
        for (const auto& m : menu[i].items) {
            if (m.kind == Kind::command && m.enabled) {
                EXPECT_EQ(m.mark, Mark::radio) << m.label;
            }
        }
    }
    EXPECT_EQ(menu[6].mark, Mark::check);
    const MenuItem& saved = menu[3].items.back();
    EXPECT_FALSE(saved.enabled);
    EXPECT_FALSE(saved.action);
    ASSERT_EQ(default_item(menu), &menu[0]);
    for (std::size_t i = 1; i < menu.size(); ++i) EXPECT_FALSE(menu[i].is_default);
}

TEST(TrayMenu, MarksFollowTheSettingsAsTheMenuIsBuilt) {
    struct Case {
        std::string mode, provider, language, hotkey;
        bool autostart;
        std::vector<std::string> saved;
        std::vector<std::vector<std::string>> want;  // checked rows of each submenu
        std::string saved_line;
    };
    const Case cases[] = {
        {"viet_gon",
         "gemini",
         "vi",
         "ctrl+shift+space",
         false,
         {},
         {{"Viết gọn"}, {"Gemini (miễn phí)"}, {"Tiếng Việt (mặc định)"}, {"Ctrl+Shift+Space"}},
         "Chưa lưu khoá nào"},
        {"nguyen_van",
         "openai",
         "en",
         "ctrl+alt+f9",
         true,
         {"openai", "gemini"},
         {{"Nguyên văn"}, {"OpenAI"}, {"English"}, {"Ctrl+Alt+F9"}},
         "Đã lưu: ✓ Gemini, ✓ OpenAI"},
        {"viet_gon",
         "gemini",
         "auto",
         "alt+shift+space",
         false,
         {"gemini"},
         {{"Viết gọn"}, {"Gemini (miễn phí)"}, {"Tự đoán"}, {"Alt+Shift+Space"}},
         "Đã lưu: ✓ Gemini"},
        // A hotkey that is not one of the choices, and ids no row has: nothing marked there.
        {"other", "mistral", "fr", "ctrl+q", false, {}, {{}, {}, {}, {}}, "Chưa lưu khoá nào"},
        // The same keys written another way are another text.
        {"viet_gon",
         "gemini",
         "vi",
         "Ctrl+Shift+Space",
         false,
         {},
         {{"Viết gọn"}, {"Gemini (miễn phí)"}, {"Tiếng Việt (mặc định)"}, {}},
         "Chưa lưu khoá nào"},
    };
    for (const Case& k : cases) {
        Controller c;
        c.mode = k.mode;
        c.provider = k.provider;
        c.language = k.language;
        c.hotkey = k.hotkey;
        c.autostart = k.autostart;
        c.saved = k.saved;
        const Menu menu = build_menu(c.callbacks());
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(checked(menu[2 + i].items), k.want[i])
                << menu[2 + i].label << " / " << k.hotkey;
        }
        EXPECT_EQ(menu[6].checked, k.autostart);
        EXPECT_EQ(menu[3].items.back().label, k.saved_line);
        EXPECT_TRUE(c.calls.empty()) << "building the menu chose something";
    }
}

TEST(TrayMenu, ChoosingARowCallsItsCallback) {
    struct Case {
        std::size_t row;
        int sub;  // -1: the row itself
        std::string call;
    };
    const Case cases[] = {
        {0, -1, "toggle"},
        {2, 0, "mode:viet_gon"},
        {2, 1, "mode:nguyen_van"},
        {3, 0, "provider:gemini"},
        {3, 1, "provider:openai"},
        {4, 0, "language:vi"},
        {4, 1, "language:en"},
        {4, 2, "language:auto"},
        {5, 0, "hotkey:ctrl+shift+space"},
        {5, 1, "hotkey:ctrl+alt+space"},
        {5, 2, "hotkey:ctrl+alt+f9"},
        {5, 3, "hotkey:alt+shift+space"},
        {6, -1, "autostart"},
        {8, -1, "repaste"},
        {9, -1, "history"},
        {10, -1, "own_words"},
        {12, -1, "change_key"},
        {13, -1, "guide"},
        {14, -1, "quit"},
    };
    for (const Case& k : cases) {
        Controller c;
        const Menu menu = build_menu(c.callbacks());
        const MenuItem& item = k.sub < 0 ? menu[k.row] : menu[k.row].items[k.sub];
        ASSERT_TRUE(item.action) << k.call;
        item.action();
        EXPECT_EQ(c.calls, std::vector<std::string>{k.call});
    }
}

TEST(TrayMenu, TheDefaultRowReadsTheRecordingState) {
    Controller c;
    const Menu idle = build_menu(c.callbacks());
    c.recording = true;
    const Menu recording = build_menu(c.callbacks());
    EXPECT_EQ(default_item(idle)->label, "Bắt đầu nói");
    EXPECT_EQ(default_item(recording)->label, "Dừng & dán");
    EXPECT_EQ(idle[0].label, "Bắt đầu nói") << "a built menu keeps its labels until rebuilt";
}

TEST(TrayMenu, OptionalCallbacksLeftOut) {
    Controller c;
    app::TrayCallbacks cb = c.callbacks();
    cb.get_language = nullptr;
    cb.set_language = nullptr;
    cb.on_toggle = nullptr;
    cb.is_recording = nullptr;
    c.recording = true;
    const Menu menu = build_menu(cb);
    EXPECT_EQ(menu[0].label, "Bắt đầu nói");
    EXPECT_FALSE(menu[0].action);
    EXPECT_TRUE(checked(menu[4].items).empty());
    for (const auto& m : menu[4].items) EXPECT_FALSE(m.action) << m.label;
    EXPECT_EQ(labels(menu[4].items).size(), 3u);
}

}  // namespace
}  // namespace kalvoora::tray
