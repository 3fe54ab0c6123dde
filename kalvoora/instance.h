// One copy per user session (a named mutex), the predecessor's mutexes held or probed, the
// message box of start-up and per-monitor DPI awareness. The mutexes sit behind the Mutexes
// seam (instance_win.cpp).
#pragma once

#include <string>
#include <vector>

namespace kalvoora::instance {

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

}  // namespace kalvoora::instance
