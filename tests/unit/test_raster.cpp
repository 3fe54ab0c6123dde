// The pictures the program draws itself: the microphone, the eye with its Lanczos reduction,
// and the pill's boxes and ovals in a premultiplied bitmap.
#include "kalvoora/raster.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace kalvoora::raster {
namespace {

TEST(Colours, HexTextsAreOpaqueColours) {
    const std::pair<const char*, std::array<int, 3>> cases[] = {{"#000000", {0, 0, 0}},
                                                                {"#FFFFFF", {255, 255, 255}},
                                                                {"#5F6B75", {0x5F, 0x6B, 0x75}},
                                                                {"#2dc2c4", {0x2D, 0xC2, 0xC4}}};
    for (const auto& [hex, rgb] : cases) {
        const Colour c = colour_of(hex);
        EXPECT_EQ((std::array<int, 4>{c.r, c.g, c.b, c.a}),
                  (std::array<int, 4>{rgb[0], rgb[1], rgb[2], 255}))
            << hex;
    }
    for (const char* bad : {"", "#12345", "123456", "#1234567"}) {
        EXPECT_THROW(colour_of(bad), std::invalid_argument) << bad;
    }
}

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
         {std::pair{MIC_TEAL, 64}, std::pair{MIC_RED, 16}, std::pair{MIC_RED, 256}}) {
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

// ---- the eye and its reduction ----

TEST(EyeIcon, SizeColourAndShape) {
    for (int side : {20, 30}) {
        for (bool crossed : {false, true}) {
            const Image img = eye_icon(side, crossed, colour_of("#5F6B75"));
            ASSERT_EQ(img.width, side);
            ASSERT_EQ(img.height, side);
            // Corners are empty; the pupil in the middle is solid in the colour.
            EXPECT_LT(alpha(img, 0, 0), 0.05);
            const Colour mid = img.at(side / 2, side / 2);
            EXPECT_GT(mid.a, 240);
            EXPECT_NEAR(mid.r, 0x5F, 3);
            EXPECT_NEAR(mid.g, 0x6B, 3);
            EXPECT_NEAR(mid.b, 0x75, 3);
            // The outline's left end at mid height, nothing outside it at the edge.
            EXPECT_GT(alpha(img, static_cast<int>(0.1 * side), side / 2), 0.4);
            EXPECT_LT(alpha(img, side / 2, static_cast<int>(0.1 * side)), 0.05);
            // Only the crossed eye has the diagonal's lower-left end.
            const double corner =
                alpha(img, static_cast<int>(0.2 * side), static_cast<int>(0.8 * side));
            if (crossed) {
                EXPECT_GT(corner, 0.4);
            } else {
                EXPECT_LT(corner, 0.05);
            }
        }
    }
}

Image solid(int w, int h, Colour c) {
    Image img;
    img.width = w;
    img.height = h;
    for (int i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), {c.r, c.g, c.b, c.a});
    return img;
}

TEST(Lanczos, KeepsFlatImagesAndTheirColour) {
    for (auto [w, h, dw, dh] :
         std::vector<std::array<int, 4>>{{80, 80, 20, 20}, {13, 7, 5, 3}, {4, 4, 9, 9}}) {
        const Image out = lanczos_resize(solid(w, h, {10, 200, 90, 255}), dw, dh);
        ASSERT_EQ(out.width, dw);
        ASSERT_EQ(out.height, dh);
        for (int y = 0; y < dh; ++y) {
            for (int x = 0; x < dw; ++x) {
                const Colour c = out.at(x, y);
                EXPECT_EQ(c.a, 255);
                EXPECT_NEAR(c.r, 10, 1);
                EXPECT_NEAR(c.g, 200, 1);
                EXPECT_NEAR(c.b, 90, 1);
            }
        }
    }
}

TEST(Lanczos, TransparentColourDoesNotBleedAndALineStaysSharp) {
    // Left half opaque black, right half transparent *white*: premultiplied, no white shows.
    Image img = solid(16, 4, {255, 255, 255, 0});
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 8; ++x) {
            std::uint8_t* p = &img.pixels[(y * 16 + x) * 4];
            p[0] = p[1] = p[2] = 0, p[3] = 255;
        }
    }
    const Image out = lanczos_resize(img, 4, 1);
    EXPECT_EQ(out.at(0, 0).a, 255);
    EXPECT_LT(out.at(3, 0).a, 10);
    for (int x = 0; x < 4; ++x) {
        if (out.at(x, 0).a > 0) {
            EXPECT_LT(out.at(x, 0).r, 40) << x;
        }
    }
    // A Lanczos filter, not a box: a bright line on dark reduced keeps a sharper peak than an
    // average of four would (the lobes are negative on the dark neighbours).
    Image line = solid(16, 1, {0, 0, 0, 255});
    for (int x = 6; x < 10; ++x) line.pixels[x * 4] = 255;
    const Image peak = lanczos_resize(line, 4, 1);
    EXPECT_GT(peak.at(1, 0).r, 135);  // a box filter gives 128
    EXPECT_LT(std::abs(peak.at(1, 0).r - peak.at(2, 0).r), 2);
}

// ---- the pill's shapes, in premultiplied BGRA ----

constexpr std::uint32_t SENTINEL = 0x11223344;  // what the canvas held before

struct Canvas {
    int width, height;
    std::vector<std::uint32_t> data;
    Canvas(int w, int h, std::uint32_t fill = SENTINEL) : width(w), height(h), data(w * h, fill) {}
    Pixels pixels() { return {data.data(), width, height}; }
    std::uint32_t at(int x, int y) const { return data[y * width + x]; }
};

unsigned channel(std::uint32_t px, int shift) {
    return (px >> shift) & 0xFF;
}

constexpr Colour TEAL{0x2D, 0xC2, 0xC4, 255};
constexpr std::uint32_t TEAL_PIXEL = 0xFF2DC2C4;

TEST(FillBox, WholePixelsOfTheColourCutAtTheEdges) {
    struct Case {
        Box box;
        Box drawn;  // what lands inside the 10 x 6 canvas
    } cases[] = {
        {{2, 1, 5, 4}, {2, 1, 5, 4}},   {{-3, -2, 2, 2}, {0, 0, 2, 2}},
        {{8, 4, 20, 9}, {8, 4, 10, 6}}, {{4, 2, 4, 5}, {0, 0, 0, 0}},  // no width
        {{5, 3, 2, 1}, {0, 0, 0, 0}},                                  // turned round
    };
    for (const Case& c : cases) {
        Canvas canvas(10, 6);
        fill_box(canvas.pixels(), c.box, {0x2D, 0xC2, 0xC4, 7});  // the alpha is not used
        for (int y = 0; y < canvas.height; ++y) {
            for (int x = 0; x < canvas.width; ++x) {
                const bool inside = x >= c.drawn.left && x < c.drawn.right && y >= c.drawn.top &&
                                    y < c.drawn.bottom;
                EXPECT_EQ(canvas.at(x, y), inside ? TEAL_PIXEL : SENTINEL)
                    << x << "," << y << " for box " << c.box.left << "," << c.box.top;
            }
        }
    }
}

TEST(FillOval, OpaqueInsideUntouchedOutsideAndSymmetric) {
    for (const Box box : {Box{0, 0, 44, 44}, Box{3, 5, 13, 15}, Box{2, 2, 30, 12}}) {
        Canvas canvas(48, 48, 0);
        fill_oval(canvas.pixels(), box, TEAL);
        const double cx = (box.left + box.right) / 2.0, cy = (box.top + box.bottom) / 2.0;
        const double rx = (box.right - box.left) / 2.0, ry = (box.bottom - box.top) / 2.0;
        int partial = 0;
        for (int y = 0; y < canvas.height; ++y) {
            for (int x = 0; x < canvas.width; ++x) {
                const std::uint32_t px = canvas.at(x, y);
                // Distance of the pixel's nearest and farthest corners, in radii.
                const double nx = std::max(std::abs(x + 0.5 - cx) - 0.5, 0.0) / rx;
                const double ny = std::max(std::abs(y + 0.5 - cy) - 0.5, 0.0) / ry;
                const double fx = (std::abs(x + 0.5 - cx) + 0.5) / rx;
                const double fy = (std::abs(y + 0.5 - cy) + 0.5) / ry;
                if (nx * nx + ny * ny > 1.0) {
                    EXPECT_EQ(px, 0u) << "outside at " << x << "," << y;
                } else if (fx * fx + fy * fy < 1.0) {
                    EXPECT_EQ(px, TEAL_PIXEL) << "inside at " << x << "," << y;
                }
                const unsigned a = channel(px, 24);
                // Premultiplied: no channel exceeds the alpha.
                EXPECT_TRUE(channel(px, 16) <= a && channel(px, 8) <= a && channel(px, 0) <= a);
                partial += a > 0 && a < 255;
                // The mirror images of the pixel across both axes of the oval are alike.
                const int mx = box.left + box.right - 1 - x, my = box.top + box.bottom - 1 - y;
                if (mx >= 0 && mx < canvas.width && my >= 0 && my < canvas.height) {
                    EXPECT_EQ(px, canvas.at(mx, y)) << x << "," << y;
                    EXPECT_EQ(px, canvas.at(x, my)) << x << "," << y;
                }
            }
        }
        EXPECT_GT(partial, 0) << "the edge is not anti-aliased";
    }
}

TEST(FillOval, TheEdgeBlendsOverWhatIsThere) {
    // Over the pill's opaque background an edge pixel stays opaque, between the two colours.
    constexpr std::uint32_t BG = 0xFF1C1F24;
    Canvas canvas(20, 20, BG);
    fill_oval(canvas.pixels(), {0, 0, 20, 20}, TEAL);
    int mixed = 0;
    for (std::uint32_t px : canvas.data) {
        EXPECT_EQ(channel(px, 24), 255u);
        if (px == BG || px == TEAL_PIXEL) continue;
        ++mixed;
        for (int shift : {16, 8, 0}) {
            const unsigned lo = std::min(channel(BG, shift), channel(TEAL_PIXEL, shift));
            const unsigned hi = std::max(channel(BG, shift), channel(TEAL_PIXEL, shift));
            EXPECT_TRUE(channel(px, shift) >= lo && channel(px, shift) <= hi) << std::hex << px;
        }
    }
    EXPECT_GT(mixed, 0);
}

TEST(FillOval, AnOvalPartlyOutsideDrawsWhatALargerCanvasShowsThere) {
    Canvas small(10, 10), large(30, 30);
    fill_oval(small.pixels(), {-6, -4, 8, 12}, TEAL);
    fill_oval(large.pixels(), {4, 6, 18, 22}, TEAL);  // the same oval, 10 right and 10 down
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 10; ++x) EXPECT_EQ(small.at(x, y), large.at(x + 10, y + 10));
    }
    // Nothing is drawn for an oval without width or height.
    Canvas flat(10, 10);
    fill_oval(flat.pixels(), {2, 2, 2, 8}, TEAL);
    fill_oval(flat.pixels(), {2, 5, 8, 5}, TEAL);
    for (std::uint32_t px : flat.data) EXPECT_EQ(px, SENTINEL);
}

}  // namespace
}  // namespace kalvoora::raster
