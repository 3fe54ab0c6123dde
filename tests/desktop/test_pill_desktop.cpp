// The status pill on the virtual display under Wine: screenshots of each state, read back pixel
// by pixel against the scene's geometry at scale 1.0, while a Wine window of the test keeps the
// keyboard focus; and the drawn bitmap itself (alpha and anti-aliasing, which Xvfb's screen
// cannot show), the font fallback and a window that is not layered.
#include "kalvoora/overlay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "desktop_support.h"
#include "kalvoora/app.h"
#include "kalvoora/focus.h"

namespace kalvoora::overlay {
namespace {

using namespace std::chrono;
using kalvoora::testing::run_host;

const std::string ARTIFACTS = std::string(VOZARI_BINARY_DIR) + "/artifacts";

// An RGB screenshot read from the PPM that ImageMagick made of it.
struct Shot {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    Rgb at(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return {};
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// The whole screen to build/windows/artifacts/pill-<name>.png, and read back.
Shot screenshot(const std::string& name) {
    Shot shot;
    const std::string png = ARTIFACTS + "/pill-" + name + ".png";
    const std::string ppm = ARTIFACTS + "/pill-" + name + ".ppm";
    run_host("/bin/mkdir", {"-p", ARTIFACTS});
    if (run_host("/usr/bin/import", {"-window", "root", png}) != 0) return shot;
    if (run_host("/usr/bin/convert", {png, ppm}) != 0) return shot;
    FILE* f = std::fopen(("Z:" + ppm).c_str(), "rb");
    if (!f) return shot;
    int maxval = 0;
    if (std::fscanf(f, "P6 %d %d %d", &shot.width, &shot.height, &maxval) == 3 && maxval == 255) {
        std::fgetc(f);  // the one blank after the header
        shot.rgb.resize(static_cast<std::size_t>(shot.width) * shot.height * 3);
        if (std::fread(shot.rgb.data(), 1, shot.rgb.size(), f) != shot.rgb.size()) shot.rgb.clear();
    }
    std::fclose(f);
    std::remove(("Z:" + ppm).c_str());
    if (shot.rgb.empty()) shot.width = shot.height = 0;
    return shot;
}

int distance(Rgb a, Rgb b) {
    return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
}
bool like(Rgb a, Rgb b) {
    return distance(a, b) <= 24;
}
// Whether some pixel of the box (screen coordinates) is close to a colour: anti-aliased text
// has full-colour pixels only in its stems.
bool any_like(const Shot& shot, Box box, Rgb colour, int tolerance = 60) {
    for (int y = box.top; y < box.bottom; ++y) {
        for (int x = box.left; x < box.right; ++x) {
            if (distance(shot.at(x, y), colour) <= tolerance) return true;
        }
    }
    return false;
}

Rgb unpremultiplied(std::uint32_t bgra) {
    const unsigned a = bgra >> 24;
    if (a == 0) return {};
    auto c = [a](unsigned v) { return static_cast<std::uint8_t>((v * 255 + a / 2) / a); };
    return {c((bgra >> 16) & 0xFF), c((bgra >> 8) & 0xFF), c(bgra & 0xFF)};
}

struct PillCase {
    const char* name;  // of the screenshot
    const char* state;
    std::string message;
    Rgb dot;  // at (20, mid); BG when there is none
    Rgb text_colour;
};

class PillDesktop : public ::testing::Test {
  protected:
    // Runs the overlay's real loop on this thread while `script` runs on another; the loop
    // ends when the script is done, or after 60 s at most.
    void run_overlay(std::unique_ptr<WindowView> owned,
                     const std::function<void(Overlay&)>& script) {
        view = owned.get();
        Overlay overlay(Overlay::Parts{[this] { return level.load(); },
                                       [this] { return elapsed.load(); }, nullptr, std::move(owned),
                                       nullptr});
        const auto started = steady_clock::now();
        std::atomic<bool> timed_out{false};
        overlay.on_tick = [&] {
            ++ticks;
            if (!timed_out && steady_clock::now() - started > seconds(60)) {
                timed_out = true;
                overlay.quit();
            }
        };
        overlay.next_check = [] { return 1.0; };  // the bound above, also with nothing shown
        std::thread driver([&] {
            script(overlay);
            overlay.quit();
        });
        overlay.run();
        driver.join();
        view = nullptr;
        EXPECT_FALSE(timed_out);
    }

    std::atomic<double> level{0.5};
    std::atomic<double> elapsed{75.0};
    std::atomic<int> ticks{0};
    WindowView* view = nullptr;
};

// Every state on screen: the pill's bounds and place, its dot, its text colour, and while
// listening the 14 bars at a level of 0.5 and the clock; the test's window keeps the focus.
TEST_F(PillDesktop, EachStateOnScreenMatchesTheGeometry) {
    kalvoora::testing::TargetWindow target;
    ASSERT_NE(target.hwnd(), nullptr);
    ASSERT_TRUE(target.focus());
    const std::string long_error(400, 'x');
    const PillCase cases[] = {
        {"listening", "listening", "", RED, TEXT},
        {"processing", "processing", "", TEAL, TEXT},
        {"done", "done", "", BG, TEAL},
        // A message the program shows (its screenshot goes into the guide).
        {"error", "error", app::message_for("E2"), RED, TEXT},
        {"error-long", "error", long_error, RED, TEXT},
    };
    auto owned = make_window_view();
    ASSERT_EQ(owned->scale(), 1.0) << "the rig's display is 96 pixels per inch";
    const focus::WorkArea area = focus::work_area();
    const Geometry g(1.0);
    // The expected scenes, measured with the window's own fonts before it goes to the loop.
    const Measure measure = [&owned](const std::string& t, bool bold) {
        return owned->measure(t, bold);
    };
    std::vector<Scene> expected;
    for (const auto& c : cases) {
        expected.push_back(
            make_scene(c.state, c.message, {}, "", 1.0, measure, area.right - area.left));
    }
    std::vector<Shot> shots;
    std::vector<HWND> foreground;
    std::vector<int> ticks_seen;
    Scene last;
    run_overlay(std::move(owned), [&](Overlay& overlay) {
        for (const auto& c : cases) {
            overlay.post(c.state, c.message, 30.0);
            // Long enough for 14 levels to come in and the clock to be drawn.
            std::this_thread::sleep_for(milliseconds(1200));
            const int before = ticks.load();
            shots.push_back(screenshot(c.name));
            ticks_seen.push_back(ticks.load() - before);
            foreground.push_back(GetForegroundWindow());
        }
        overlay.call([&] { last = view->scene(); });
    });
    ASSERT_EQ(shots.size(), std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const PillCase& c = cases[k];
        SCOPED_TRACE(c.name);
        const Shot& shot = shots[k];
        ASSERT_GT(shot.width, 0) << "no screenshot";
        EXPECT_EQ(foreground[k], target.hwnd()) << "the pill took the focus";
        EXPECT_GT(ticks_seen[k], 0) << "the tick stopped while the screenshot was taken";
        const int w = expected[k].width;
        if (c.name == std::string("listening")) {
            EXPECT_EQ(w, 290);
        }
        if (c.name == std::string("error-long")) {
            EXPECT_EQ(w, area.right - area.left);
        }
        const Point at = place_pill(w, g, area.left, area.right, area.bottom);
        EXPECT_EQ(at.y, area.bottom - 44 - 24);
        const int mid = at.y + 22;
        // Top and bottom rows through the pill's middle column; its two ends on the middle row.
        const int column = at.x + w / 2;
        EXPECT_FALSE(like(shot.at(column, at.y - 1), BG));
        EXPECT_TRUE(like(shot.at(column, at.y + 1), BG));
        EXPECT_TRUE(like(shot.at(column, at.y + 43), BG));
        EXPECT_FALSE(like(shot.at(column, at.y + 44), BG));
        int left = -1, right = -1;
        for (int x = at.x - 8; x <= at.x + w + 8; ++x) {
            if (like(shot.at(x, mid - 1), BG)) {
                if (left < 0) left = x;
                right = x;
            }
        }
        EXPECT_GE(left, at.x);
        EXPECT_LE(left, at.x + 2);
        EXPECT_LE(right, at.x + w - 1);
        EXPECT_GE(right, at.x + w - 4);
        // The corners are cut out: what lies under them shows.
        EXPECT_FALSE(like(shot.at(at.x + 1, at.y + 1), BG));
        EXPECT_FALSE(like(shot.at(at.x + w - 2, at.y + 42), BG));
        // The dot, or the bare pill where there is none.
        EXPECT_TRUE(like(shot.at(at.x + 20, mid), c.dot)) << "dot";
        // The text in its colour.
        const Box text_box = c.text_colour == TEAL
                                 ? Box{at.x + w / 2 - 40, mid - 10, at.x + w / 2 + 40, mid + 10}
                                 : Box{at.x + 34, mid - 10, at.x + 120, mid + 10};
        EXPECT_TRUE(any_like(shot, text_box, c.text_colour)) << "text";
        if (c.name == std::string("listening")) {
            // Level 0.5: every bar 13 pixels high from mid - 6, 3 wide every 6 from x = 192.
            for (int i = 0; i < 14; ++i) {
                SCOPED_TRACE(i);
                const int x = at.x + 192 + 6 * i;
                for (int y : {mid - 6, mid, mid + 6}) EXPECT_TRUE(like(shot.at(x + 1, y), TEAL));
                EXPECT_TRUE(like(shot.at(x, mid), TEAL));
                EXPECT_TRUE(like(shot.at(x + 2, mid), TEAL));
                EXPECT_TRUE(like(shot.at(x + 3, mid), BG));
                EXPECT_TRUE(like(shot.at(x - 1, mid), BG));
                EXPECT_TRUE(like(shot.at(x + 1, mid - 8), BG));
                EXPECT_TRUE(like(shot.at(x + 1, mid + 8), BG));
            }
            EXPECT_TRUE(any_like(shot, {at.x + 142, mid - 10, at.x + 190, mid + 10}, MUTED))
                << "clock";
            EXPECT_FALSE(any_like(shot, {at.x + 142, mid - 10, at.x + 190, mid + 10}, TEAL, 30));
        }
    }
    // The long message was cut to fit the capped pill and ends with an ellipsis.
    const Shape* text = nullptr;
    for (const auto& s : last.shapes) {
        if (s.kind == Shape::Kind::text) text = &s;
    }
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(last.width, area.right - area.left);
    EXPECT_EQ(text->text.substr(text->text.size() - 3), "…");
    EXPECT_LT(text->text.size(), long_error.size());
}

// What the screen cannot show: the drawn bitmap is transparent around the pill, opaque inside,
// anti-aliased at its rounded ends, and its bars move in place on each tick.
TEST_F(PillDesktop, TheBitmapHasPerPixelAlphaAndTheBarsMoveInPlace) {
    std::vector<std::uint32_t> first, later;
    Scene scene;
    run_overlay(make_window_view(), [&](Overlay& overlay) {
        level = 0.0;
        overlay.post("listening");
        std::this_thread::sleep_for(milliseconds(800));
        overlay.call([&] { first = view->pixels(); });
        level = 1.0;
        std::this_thread::sleep_for(milliseconds(800));
        overlay.call([&] {
            later = view->pixels();
            scene = view->scene();
        });
        std::this_thread::sleep_for(milliseconds(200));
    });
    ASSERT_EQ(scene.width, 290);
    ASSERT_EQ(first.size(), 290u * 44u);
    ASSERT_EQ(later.size(), first.size());
    auto px = [](const std::vector<std::uint32_t>& p, int x, int y) { return p[y * 290 + x]; };
    EXPECT_EQ(px(first, 0, 0) >> 24, 0u) << "corner transparent";
    EXPECT_EQ(px(first, 289, 43) >> 24, 0u);
    EXPECT_EQ(px(first, 100, 2) >> 24, 255u);
    EXPECT_EQ(unpremultiplied(px(first, 100, 2)), BG);
    int partial = 0;
    for (int y = 0; y < 44; ++y) {
        const unsigned a = px(first, 2, y) >> 24;
        partial += a > 0 && a < 255;
    }
    EXPECT_GT(partial, 0) << "the rounded end is anti-aliased";
    // Level 0 gave 3-pixel bars, level 1 gives 26-pixel ones, drawn into the same bitmap.
    for (int i = 0; i < 14; ++i) {
        const int x = 192 + 6 * i + 1;
        EXPECT_EQ(unpremultiplied(px(first, x, 22)), TEAL);
        EXPECT_EQ(unpremultiplied(px(first, x, 18)), BG);
        EXPECT_EQ(unpremultiplied(px(later, x, 10)), TEAL);
        EXPECT_EQ(unpremultiplied(px(later, x, 34)), TEAL);
        EXPECT_EQ(unpremultiplied(px(later, x, 8)), BG);
        EXPECT_EQ(unpremultiplied(px(later, x, 35)), BG);
        EXPECT_EQ(scene.shapes[scene.bars[i]].box.bottom - scene.shapes[scene.bars[i]].box.top, 26);
    }
}

bool holds_vietnamese(const std::string& face) {
    HDC dc = CreateCompatibleDC(nullptr);
    LOGFONTW lf{};
    lf.lfHeight = -15;
    const std::wstring wide = base::widen(face);
    wcsncpy(lf.lfFaceName, wide.c_str(), LF_FACESIZE - 1);
    HFONT font = CreateFontIndirectW(&lf);
    HGDIOBJ old = SelectObject(dc, font);
    const wchar_t probe[] = L"ếọữặĐđơư…";
    WORD glyphs[9] = {};
    const bool ok =
        GetGlyphIndicesW(dc, probe, 9, glyphs, GGI_MARK_NONEXISTING_GLYPHS) != GDI_ERROR &&
        std::none_of(std::begin(glyphs), std::end(glyphs), [](WORD g) { return g == 0xFFFF; });
    SelectObject(dc, old);
    DeleteObject(font);
    DeleteDC(dc);
    return ok;
}

// A face that is missing, or one without every Vietnamese letter (Wine's Tahoma), falls back to
// an installed face that has them, and the text is drawn with it.
TEST_F(PillDesktop, AFaceWithoutTheVietnameseLettersFallsBack) {
    const std::vector<std::string> asked[] = {{"Vozari No Such Face"}, {"Tahoma"}, {"Segoe UI"}};
    for (const auto& faces : asked) {
        SCOPED_TRACE(faces.front());
        std::string face;
        std::vector<std::uint32_t> pixels;
        int width = 0;
        run_overlay(make_window_view({faces, true}), [&](Overlay& overlay) {
            overlay.post("error", "Lỗi kết nối: kiểm tra đường truyền");
            std::this_thread::sleep_for(milliseconds(300));
            overlay.call([&] {
                face = view->font_face();
                pixels = view->pixels();
                width = view->scene().width;
                EXPECT_GT(view->measure("ế", false), 0) << face;
            });
            std::this_thread::sleep_for(milliseconds(200));
        });
        EXPECT_TRUE(holds_vietnamese(face)) << face;
        EXPECT_NE(face, "Vozari No Such Face");
        int text_pixels = 0;
        for (int y = 10; y < 34 && width > 0; ++y) {
            for (int x = 34; x < width - 22; ++x) {
                text_pixels += distance(unpremultiplied(pixels[y * width + x]), TEXT) < 60;
            }
        }
        EXPECT_GT(text_pixels, 20) << "the message was drawn";
    }
}

// A window that is not layered still shows a readable pill: the same drawing over KEY, shaped
// like the pill.
TEST_F(PillDesktop, WithoutALayeredWindowThePillIsStillReadable) {
    kalvoora::testing::TargetWindow target;
    ASSERT_TRUE(target.focus());
    Shot shot;
    bool layered = true;
    LONG_PTR ex_style = 0;
    HWND foreground = nullptr;
    run_overlay(make_window_view({{"Segoe UI"}, false}), [&](Overlay& overlay) {
        overlay.post("processing");
        std::this_thread::sleep_for(milliseconds(800));
        shot = screenshot("unlayered");
        foreground = GetForegroundWindow();
        overlay.call([&] {
            layered = view->layered();
            ex_style = GetWindowLongPtrW(static_cast<HWND>(view->window()), GWL_EXSTYLE);
        });
        std::this_thread::sleep_for(milliseconds(200));
    });
    EXPECT_FALSE(layered);
    EXPECT_FALSE(ex_style & WS_EX_LAYERED);
    EXPECT_TRUE(ex_style & WS_EX_NOACTIVATE);
    EXPECT_TRUE(ex_style & WS_EX_TOPMOST);
    EXPECT_TRUE(ex_style & WS_EX_TOOLWINDOW);
    EXPECT_EQ(foreground, target.hwnd());
    ASSERT_GT(shot.width, 0);
    const focus::WorkArea area = focus::work_area();
    const Point at = place_pill(180, Geometry(1.0), area.left, area.right, area.bottom);
    EXPECT_TRUE(like(shot.at(at.x + 90, at.y + 2), BG));
    EXPECT_TRUE(like(shot.at(at.x + 20, at.y + 22), TEAL));
    EXPECT_TRUE(any_like(shot, {at.x + 34, at.y + 12, at.x + 120, at.y + 32}, TEXT));
}

}  // namespace
}  // namespace kalvoora::overlay
