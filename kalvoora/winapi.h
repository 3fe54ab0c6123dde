// The desktop layer: hotkeys, clipboard paste, focus, window styles, single instance and the
// shell services. Decisions are portable; each Windows facility sits behind a small seam whose
// real implementation is in winapi_win.cpp.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace kalvoora::winapi {

inline constexpr unsigned MOD_ALT = 1;
inline constexpr unsigned MOD_CONTROL = 2;
inline constexpr unsigned MOD_SHIFT = 4;
inline constexpr unsigned MOD_WIN = 8;
inline constexpr unsigned MOD_NOREPEAT = 0x4000;

// A hotkey text that does not parse; what() is the user-facing reason.
class HotkeyError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// "ctrl+shift+space" -> (modifier bits, virtual-key code). Throws HotkeyError.
std::pair<unsigned, unsigned> parse_hotkey(const std::string& text);
// "ctrl+shift+space" -> "Ctrl+Shift+Space" (not validated).
std::string hotkey_label(const std::string& text);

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
