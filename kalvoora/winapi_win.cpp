// The desktop layer's Windows side: one-to-one forwards to the system, the UTF-8 <-> UTF-16
// conversions and RAII for handles. Every decision lives in winapi.cpp.
#include <windows.h>

#include "kalvoora/base.h"
#include "kalvoora/winapi.h"

namespace kalvoora::winapi {

// ---- hotkey thread ----

// ---- end of hotkey thread ----

// ---- clipboard paste ----

// ---- end of clipboard paste ----

// ---- focus and window styles ----

// ---- end of focus and window styles ----

// ---- single instance, mutexes, message box, DPI ----

// ---- end of single instance, mutexes, message box, DPI ----

// ---- shell services ----

// ---- end of shell services ----

}  // namespace kalvoora::winapi
