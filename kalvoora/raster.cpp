/*
 * Works out pictures from plain geometry in floating point, where pixel x has its centre at x +
 * 0.5. mic_icon turns distances to its shapes straight into alpha, while eye_icon draws hard-edged
 * shapes on a larger canvas and leaves the smoothing to lanczos_resize. That function takes its
 * weights from taps, filters along x, then along y. fill_box and fill_oval write into a caller's
 * buffer instead and clip to its size.
 */
#include "kalvoora/raster.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace kalvoora::raster {

Colour colour_of(std::string_view hex) {
    if (hex.size() != 7 || hex[0] != '#') throw std::invalid_argument("not #RRGGBB");
    const unsigned long v = std::stoul(std::string(hex.substr(1)), nullptr, 16);
    return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v), 255};
}

Colour Image::at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
}

namespace {

Image blank(int width, int height) {
    Image image;
    image.width = width;
    image.height = height;
    image.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
    return image;
}

// How much of a pixel a shape covers, from the signed distance of the pixel's centre to the
// shape's edge (negative inside): a one-pixel ramp across the edge.
double coverage(double distance) {
    return std::clamp(0.5 - distance, 0.0, 1.0);
}

// Signed distance to an axis-aligned rectangle with rounded corners.
double rounded_rect_distance(double px, double py, double x0, double y0, double x1, double y1,
                             double radius) {
    const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    // The box is shrunk by the radius and the radius taken off the distance at the end, which
    // rounds the corners. For 22-42 by 6-38 with radius 10, hx is 0 and hy is 6, and the centre
    // gets -10.
    const double hx = (x1 - x0) / 2 - radius, hy = (y1 - y0) / 2 - radius;
    const double qx = std::abs(px - cx) - hx, qy = std::abs(py - cy) - hy;
    const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

// Distance to the outline of an ellipse with half-axes a and b: the nearest point, found by a few
// Newton steps on its angle from a first guess that is close for points near the curve.
double ellipse_outline_distance(double px, double py, double cx, double cy, double a, double b) {
    const double qx = px - cx, qy = py - cy;
    // Exact for a point on the curve, where qx = a cos t and qy = b sin t.
    double t = std::atan2(a * qy, b * qx);
    for (int i = 0; i < 5; ++i) {
        const double sn = std::sin(t), cs = std::cos(t);
        // Half the derivative of the squared distance by t; it is zero where the line from the
        // point meets the curve at a right angle.
        const double g = qx * a * sn - qy * b * cs + (b * b - a * a) * sn * cs;
        const double dg = qx * a * cs + qy * b * sn + (b * b - a * a) * (cs * cs - sn * sn);
        // So flat a slope would throw the next step far off or divide by zero, so the current
        // angle is kept.
        if (std::abs(dg) < 1e-9) break;
        t -= g / dg;
    }
    return std::hypot(qx - a * std::cos(t), qy - b * std::sin(t));
}

struct Pt {
    double x, y;
};

double segment_distance(Pt p, Pt a, Pt b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    // Clamping t makes the nearer end count for points beyond the segment, which gives round ends.
    // a and b must differ, or the division is by zero.
    const double t =
        std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// Whether p lies inside the ellipse of centre c and half-axes (rx, ry).
bool in_ellipse(Pt p, Pt c, double rx, double ry) {
    // eye_icon needs this at small sizes: at side 4 the stroke is 4 and ry 3.52, so the inner
    // ellipse is empty and the outline is filled solid.
    if (rx <= 0 || ry <= 0) return false;
    const double u = (p.x - c.x) / rx, v = (p.y - c.y) / ry;
    return u * u + v * v <= 1.0;
}

double lanczos(double x) {
    constexpr double A = 3.0;
    // The formula below would be 0/0 here; its limit is 1.
    if (x == 0) return 1.0;
    if (std::abs(x) >= A) return 0.0;
    const double px = std::numbers::pi * x;
    return A * std::sin(px) * std::sin(px / A) / (px * px);
}

// The weights of one output position over the source positions, normalised to sum 1.
struct Taps {
    int first = 0;
    std::vector<double> weights;
};

std::vector<Taps> taps(int src, int dst) {
    const double ratio = static_cast<double>(src) / dst;
    // Reducing widens the filter with the ratio, so that no source pixel is skipped; enlarging
    // keeps it at 3. From 256 to 64 the ratio is 4 and the support 12: output 0 has its centre at
    // 2.0 and reads sources 0 to 13.
    const double support = 3.0 * std::max(1.0, ratio);
    const double stretch = std::max(1.0, ratio);
    std::vector<Taps> all(dst);
    for (int i = 0; i < dst; ++i) {
        const double centre = (i + 0.5) * ratio;
        const int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
        const int hi = std::min(src, static_cast<int>(std::ceil(centre + support)));
        Taps& t = all[i];
        t.first = lo;
        double sum = 0;
        for (int j = lo; j < hi; ++j) {
            const double w = lanczos((j + 0.5 - centre) / stretch);
            t.weights.push_back(w);
            sum += w;
        }
        // The cut at the picture's border and the sampling at whole pixels both change the sum;
        // dividing by it keeps a flat area at its own value.
        if (sum != 0) {
            for (double& w : t.weights) w /= sum;
        }
    }
    return all;
}

std::uint8_t to_byte(double v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

Image mic_icon(int size, Colour colour) {
    if (size <= 0) return {};
    Image image = blank(size, size);
    const double s = size / 64.0;
    // Whole pixels, at least 2: size 64 gives 4, while size 16 would give 1 and is raised to 2.
    const double lw = std::max(2, static_cast<int>(4 * s));
    const double half = lw / 2;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double px = x + 0.5, py = y + 0.5;
            // The head.
            double c =
                coverage(rounded_rect_distance(px, py, 22 * s, 6 * s, 42 * s, 38 * s, 10 * s));
            // The holder: the lower half of the ellipse in (14, 18)-(50, 48), cut flat where the
            // half ends.
            const double cy = 33 * s;
            // The outline has no thickness, so taking off half the line width makes a stroke lw
            // wide, centred on the curve.
            const double arc =
                coverage(ellipse_outline_distance(px, py, 32 * s, cy, 18 * s, 15 * s) - half);
            // The factor cuts the upper half away: at size 64 cy is 33, so row 32 gets 0 and row
            // 33 gets 1. Shapes are joined by the larger coverage, as a sum could pass 1 where
            // they overlap.
            c = std::max(c, arc * std::clamp(py - cy + 0.5, 0.0, 1.0));
            // The stem and the base: straight lines with flat ends.
            c = std::max(c, coverage(rounded_rect_distance(px, py, 32 * s - half, 48 * s,
                                                           32 * s + half, 56 * s, 0)));
            c = std::max(c, coverage(rounded_rect_distance(px, py, 22 * s, 57 * s - half, 42 * s,
                                                           57 * s + half, 0)));
            const auto a = static_cast<std::uint8_t>(std::lround(colour.a * c));
            if (a == 0) continue;  // outside stays (0, 0, 0, 0)
            const std::size_t i = (static_cast<std::size_t>(y) * size + x) * 4;
            image.pixels[i] = colour.r;
            image.pixels[i + 1] = colour.g;
            image.pixels[i + 2] = colour.b;
            image.pixels[i + 3] = a;
        }
    }
    return image;
}

Image eye_icon(int side, bool crossed, Colour colour) {
    const int s = side * 4;
    const double w = std::max(4, s / 12);
    Image big = blank(s, s);
    // The outline's box, whose stroke lies inside it, the pupil and the cross line.
    const Pt c{0.5 * s, 0.5 * s};
    const double rx = 0.42 * s, ry = 0.22 * s, pupil = 0.12 * s;
    const Pt a{0.15 * s, 0.85 * s}, b{0.85 * s, 0.15 * s};
    for (int y = 0; y < s; ++y) {
        for (int x = 0; x < s; ++x) {
            const Pt p{x + 0.5, y + 0.5};
            bool on = in_ellipse(p, c, rx, ry) && !in_ellipse(p, c, rx - w, ry - w);
            on = on || in_ellipse(p, c, pupil, pupil);
            on = on || (crossed && segment_distance(p, a, b) <= w / 2);
            if (!on) continue;
            std::uint8_t* px = &big.pixels[(static_cast<std::size_t>(y) * s + x) * 4];
            px[0] = colour.r, px[1] = colour.g, px[2] = colour.b, px[3] = colour.a;
        }
    }
    return lanczos_resize(big, side, side);
}

Image lanczos_resize(const Image& src, int width, int height) {
    Image out = blank(width, height);
    if (src.width <= 0 || src.height <= 0 || width <= 0 || height <= 0) return out;
    // Premultiplied, so that the colour of transparent pixels does not bleed into edges.
    std::vector<double> pre(static_cast<std::size_t>(src.width) * src.height * 4);
    for (std::size_t i = 0; i < pre.size(); i += 4) {
        const double a = src.pixels[i + 3] / 255.0;
        // Alpha itself stays on 0..255: colour 200 with alpha 51 is stored as 40 and 51.
        for (int c = 0; c < 3; ++c) pre[i + c] = src.pixels[i + c] * a;
        pre[i + 3] = src.pixels[i + 3];
    }
    const auto cols = taps(src.width, width);
    const auto rows = taps(src.height, height);
    // Target width by source height, kept in doubles so that rounding to bytes happens once, after
    // both passes.
    std::vector<double> mid(static_cast<std::size_t>(width) * src.height * 4, 0.0);
    for (int y = 0; y < src.height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Taps& t = cols[x];
            for (std::size_t k = 0; k < t.weights.size(); ++k) {
                const std::size_t s = (static_cast<std::size_t>(y) * src.width + t.first + k) * 4;
                const std::size_t d = (static_cast<std::size_t>(y) * width + x) * 4;
                for (int c = 0; c < 4; ++c) mid[d + c] += pre[s + c] * t.weights[k];
            }
        }
    }
    for (int y = 0; y < height; ++y) {
        const Taps& t = rows[y];
        for (int x = 0; x < width; ++x) {
            double acc[4] = {0, 0, 0, 0};
            for (std::size_t k = 0; k < t.weights.size(); ++k) {
                const std::size_t s = ((t.first + k) * width + x) * 4;
                for (int c = 0; c < 4; ++c) acc[c] += mid[s + c] * t.weights[k];
            }
            const std::size_t d = (static_cast<std::size_t>(y) * width + x) * 4;
            // The filter's negative lobes can push alpha outside 0..255. The clamped value also
            // undoes the premultiplying: 40 at alpha 51 gives 200 again, while alpha 0 gives
            // colour 0 without a division.
            const double a = std::clamp(acc[3], 0.0, 255.0);
            out.pixels[d + 3] = to_byte(a);
            for (int c = 0; c < 3; ++c)
                out.pixels[d + c] = a > 0 ? to_byte(acc[c] / (a / 255.0)) : 0;
        }
    }
    return out;
}

void fill_box(Pixels pixels, Box b, Colour colour) {
    // Full alpha means that premultiplying leaves the colour as it is: 45, 194, 196 packs to
    // 0xFF2DC2C4.
    const std::uint32_t value = 0xFF000000u | (colour.r << 16) | (colour.g << 8) | colour.b;
    const int left = std::max(b.left, 0), right = std::min(b.right, pixels.width);
    for (int y = std::max(b.top, 0); y < std::min(b.bottom, pixels.height); ++y) {
        std::uint32_t* row = pixels.data + static_cast<std::size_t>(y) * pixels.width;
        // A box wholly beside the buffer leaves left >= right, and std::fill must not get a
        // reversed range.
        if (left < right) std::fill(row + left, row + right, value);
    }
}

void fill_oval(Pixels pixels, Box b, Colour colour) {
    const double cx = (b.left + b.right) / 2.0, cy = (b.top + b.bottom) / 2.0;
    const double rx = (b.right - b.left) / 2.0, ry = (b.bottom - b.top) / 2.0;
    // An empty or inverted box draws nothing, and the divisions by rx and ry below stay defined.
    if (rx <= 0 || ry <= 0) return;
    for (int y = std::max(b.top, 0); y < std::min(b.bottom, pixels.height); ++y) {
        for (int x = std::max(b.left, 0); x < std::min(b.right, pixels.width); ++x) {
            int inside = 0;
            for (int sy = 0; sy < 4; ++sy) {
                const double dy = (y + (sy + 0.5) / 4 - cy) / ry;
                for (int sx = 0; sx < 4; ++sx) {
                    const double dx = (x + (sx + 0.5) / 4 - cx) / rx;
                    inside += dx * dx + dy * dy <= 1.0;
                }
            }
            if (!inside) continue;
            std::uint32_t& px = pixels.data[static_cast<std::size_t>(y) * pixels.width + x];
            const unsigned a = inside * 255 / 16, keep = 255 - a;
            auto mix = [&](unsigned src, int shift) {
                // What is there is already premultiplied, so it is scaled by keep alone; adding
                // 127 rounds to nearest. With 8 of 16 samples inside, a is 127, and over an empty
                // pixel the alpha becomes (255 * 127 + 127) / 255 = 127.
                return (src * a + ((px >> shift) & 0xFF) * keep + 127) / 255;
            };
            px = (mix(255, 24) << 24) | (mix(colour.r, 16) << 16) | (mix(colour.g, 8) << 8) |
                 mix(colour.b, 0);
        }
    }
}

}  // namespace kalvoora::raster
