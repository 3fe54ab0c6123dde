// Windows only: icons from the program's own pictures and from its executable.
#pragma once

#include <windows.h>

#include "kalvoora/raster.h"
#include "kalvoora/win/handles.h"

namespace kalvoora::win {

// An icon of an RGBA image: a 32-bit colour bitmap whose alpha decides, and an empty mask. Null
// when the system cannot make it.
IconHandle icon_from_image(const raster::Image& image);

// The program's icon at `side` pixels, from the icon resource of `module` (the program's own
// executable when null), or the drawn teal microphone of that size where the resource cannot be
// loaded.
IconHandle program_icon(int side, HMODULE module = nullptr);

}  // namespace kalvoora::win
