// The single-instance and mutex-probe rules over the Mutexes seam.
#include "kalvoora/instance.h"

namespace kalvoora::instance {

namespace {
// Written on the main thread during start-up only, before any other thread exists; never closed.
std::vector<void*>& held_handles() {
    static std::vector<void*>* handles = new std::vector<void*>;
    return *handles;
}
}  // namespace

bool acquire_single_instance(const std::string& name, Mutexes& mutexes) {
    const Mutexes::Result r = mutexes.CreateMutexW(name);
    if (r.handle != nullptr) held_handles().push_back(r.handle);
    if (r.error == ERROR_ALREADY_EXISTS_CODE) return false;
    // Only an elevated copy's mutex refuses us; any other failure lets the program start.
    return !(r.handle == nullptr && r.error == ERROR_ACCESS_DENIED_CODE);
}

bool mutex_exists(const std::string& name, Mutexes& mutexes) {
    const Mutexes::Result r = mutexes.OpenMutexW(name);
    if (r.handle != nullptr) {
        mutexes.CloseHandle(r.handle);
        return true;
    }
    return r.error == ERROR_ACCESS_DENIED_CODE;
}

void hold_mutex(const std::string& name, Mutexes& mutexes) {
    const Mutexes::Result r = mutexes.CreateMutexW(name);
    if (r.handle != nullptr) held_handles().push_back(r.handle);
}

std::vector<void*> held_mutex_handles() {
    return held_handles();
}

}  // namespace kalvoora::instance
