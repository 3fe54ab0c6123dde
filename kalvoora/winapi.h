// The desktop layer: hotkeys, clipboard paste, focus, window styles, single instance and the
// shell services. Decisions are portable; each Windows facility sits behind a small seam whose
// real implementation is in winapi_win.cpp.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

inline constexpr const char* SINGLE_INSTANCE_NAME = "Local\\Vozari_SingleInstance";
inline constexpr unsigned long ERROR_ACCESS_DENIED_CODE = 5;
inline constexpr unsigned long ERROR_ALREADY_EXISTS_CODE = 183;

// Named mutexes, as the system offers them. A handle is opaque; null means none.
class Mutexes {
public:
    struct Result {
        void* handle = nullptr;
        unsigned long error = 0;  // the thread's last error right after the call
    };
    virtual ~Mutexes() = default;
    // No security attributes, not initially owned.
    virtual Result CreateMutexW(const std::string& name) = 0;
    // SYNCHRONIZE access, not inheritable.
    virtual Result OpenMutexW(const std::string& name) = 0;
    virtual void CloseHandle(void* handle) = 0;
};
// The system's mutexes (natively: names known to this process only).
Mutexes& system_mutexes();

// True when no other instance holds `name`. The handle stays open until the process ends. A
// name that belongs to an elevated copy (access denied) counts as held.
bool acquire_single_instance(const std::string& name = SINGLE_INSTANCE_NAME,
                             Mutexes& mutexes = system_mutexes());
// True when a mutex of that name exists, also when it cannot be opened for lack of rights.
bool mutex_exists(const std::string& name, Mutexes& mutexes = system_mutexes());
// Keeps a mutex of that name open until the process ends; a failure holds nothing.
void hold_mutex(const std::string& name, Mutexes& mutexes = system_mutexes());
// The handles kept by acquire_single_instance and hold_mutex, oldest first (tests).
std::vector<void*> held_mutex_handles();

// A topmost information box with an OK button; returns when the user closes it.
void message_box(const std::string& text, const std::string& title);

// Per-monitor DPI awareness for the process, before any window exists. A refusal (the
// application manifest has set it already) is ignored.
void set_dpi_aware();

// ---- end of single instance, mutexes, message box, DPI ----

// ---- shell services ----

// ---- end of shell services ----

}  // namespace kalvoora::winapi
