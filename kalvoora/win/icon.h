// Windows only: bitmaps and icons of the program's own pictures, and its executable's icon.
#pragma once

#include <windows.h>

#include "kalvoora/raster.h"
#include "kalvoora/win/handles.h"

namespace kalvoora::win {

// The header of a top-down 32-bit DIB of width × height pixels (BGRA rows, no compression).
BITMAPINFO dib_header(int width, int height);

// An icon of an RGBA image: a 32-bit colour bitmap whose alpha decides, and an empty mask. Null
// when the system cannot make it.
IconHandle icon_from_image(const raster::Image& image);

// The program's icon at `side` pixels, from the icon resource of `module` (the program's own
// executable when null), or the drawn teal microphone of that size where the resource cannot be
// loaded.
IconHandle program_icon(int side, HMODULE module = nullptr);

}  // namespace kalvoora::win
