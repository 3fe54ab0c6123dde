// The native build has no registry: start at logon is never on and cannot be switched on.
#include <cerrno>
#include <system_error>

#include "kalvoora/autostart.h"

namespace kalvoora::autostart {

bool is_enabled(const std::string&, const std::string&) {
    return false;
}

void enable(const std::string&, const std::string& key_path, const std::string&) {
    throw std::system_error(ENOSYS, std::generic_category(), "no registry for HKCU\\" + key_path);
}

// Nothing is ever registered, so there is nothing to remove.
void disable(const std::string&, const std::string&) {}

}  // namespace kalvoora::autostart
