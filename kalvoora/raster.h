// Anti-aliased drawing of the program's own pictures: the microphone of the tray and window
// icons, the key window's eye and the pill's round shapes. Portable, so every pixel is tested
// natively; the window files only hand the results to the system.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kalvoora::raster {

struct Colour {
    std::uint8_t r, g, b, a;
};
// "#RRGGBB", opaque.
Colour colour_of(std::string_view hex);

inline constexpr Colour MIC_TEAL{45, 194, 196, 255};  // the microphone while idle
inline constexpr Colour MIC_RED{230, 57, 70, 255};    // and while recording

// A square or rectangular RGBA image, rows top-down, 4 bytes a pixel, not premultiplied.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    Colour at(int x, int y) const;
};

// The microphone in `colour` on a fully transparent square of `size` pixels.
Image mic_icon(int size = 64, Colour colour = MIC_TEAL);

// The open or crossed-out eye for a side of `side` pixels: drawn four times larger on a
// transparent square, then reduced with a Lanczos filter.
Image eye_icon(int side, bool crossed, Colour colour);

// `src` reduced (or enlarged) to width x height with a Lanczos-3 filter on premultiplied alpha.
Image lanczos_resize(const Image& src, int width, int height);

// Premultiplied 32-bit BGRA pixels, rows top-down: what a 32-bit DIB section holds.
struct Pixels {
    std::uint32_t* data;
    int width;
    int height;
};
// A box of pixels, left and top inside, right and bottom just outside.
struct Box {
    int left, top, right, bottom;
};
// Both shapes are opaque (the colour's alpha is not used) and cut off outside `pixels`.
// Whole pixels of the colour.
void fill_box(Pixels pixels, Box box, Colour colour);
// The oval inscribed in `box`, its edge coverage from 4×4 samples a pixel, blended over what
// is there.
void fill_oval(Pixels pixels, Box box, Colour colour);

}  // namespace kalvoora::raster
