/*
 * Turns RGBA pixels into a Windows icon by copying them into a 32-bit DIB section and pairing that
 * with a one-bit mask. The program's icon is loaded from a module's resource first; the drawn
 * picture goes through the pixel path only when that load fails. Owning types free the bitmaps and
 * the screen context.
 */
#include "kalvoora/win/icon.h"

#include <vector>

namespace kalvoora::win {

namespace {
// The icon group in the executable's resources (res/Vozari.rc.in).
constexpr wchar_t PROGRAM_ICON[] = L"IDI_APP";
}  // namespace

BITMAPINFO dib_header(int width, int height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    return info;
}

IconHandle icon_from_image(const raster::Image& image) {
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = image.width;
    header.bV5Height = -image.height;  // top-down rows
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    // Read as little-endian 32-bit values, these masks put the bytes in memory in the order blue,
    // green, red, alpha.
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    GdiObject colour;
    {
        const WindowDc screen;
        colour.reset(CreateDIBSection(screen.get(), reinterpret_cast<BITMAPINFO*>(&header),
                                      DIB_RGB_COLORS, &bits, nullptr, 0));
    }
    if (!colour || bits == nullptr) return nullptr;
    auto* out = static_cast<std::uint8_t*>(bits);
    // Swaps red and blue: 10, 20, 30, 255 becomes 30, 20, 10, 255. Rows of 32-bit pixels need no
    // padding, so one flat loop covers the image.
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        out[i] = image.pixels[i + 2];
        out[i + 1] = image.pixels[i + 1];
        out[i + 2] = image.pixels[i];
        out[i + 3] = image.pixels[i + 3];
    }
    // One bit per pixel, each row padded to 16 bits: a width of 20 gives (35 / 16) * 2 = 4 bytes a
    // row.
    const std::vector<std::uint8_t> zeros(((image.width + 15) / 16) * 2 * image.height, 0);
    GdiObject mask(CreateBitmap(image.width, image.height, 1, 1, zeros.data()));
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmMask = static_cast<HBITMAP>(mask.get());
    info.hbmColor = static_cast<HBITMAP>(colour.get());
    return IconHandle(CreateIconIndirect(&info));  // copies both bitmaps
}

IconHandle program_icon(int side, HMODULE module) {
    if (!module) module = GetModuleHandleW(nullptr);
    // Loaded without LR_SHARED, so the icon is ours to destroy.
    if (IconHandle icon{static_cast<HICON>(
            LoadImageW(module, PROGRAM_ICON, IMAGE_ICON, side, side, LR_DEFAULTCOLOR))}) {
        return icon;
    }
    return icon_from_image(raster::mic_icon(side, raster::MIC_TEAL));
}

}  // namespace kalvoora::win
