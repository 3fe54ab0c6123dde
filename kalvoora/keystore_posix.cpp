// The native build has no Data Protection API: protecting and unprotecting fail as an
// unimplemented Windows call would, so a native run behaves like a machine without saved keys.
// Tests give DpapiKeyStore an in-memory protector instead.
#include "kalvoora/keystore.h"

namespace kalvoora::keystore {

namespace {
constexpr std::uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
}

std::string dpapi_protect(std::string_view) {
    throw DpapiError("CryptProtectData", ERROR_CALL_NOT_IMPLEMENTED);
}

std::string dpapi_unprotect(std::string_view) {
    throw DpapiError("CryptUnprotectData", ERROR_CALL_NOT_IMPLEMENTED);
}

}  // namespace kalvoora::keystore
