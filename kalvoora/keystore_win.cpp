// DPAPI: the key files are bound to the current Windows user on this machine.
#include <windows.h>

#include <wincrypt.h>

#include <limits>

#include "kalvoora/base.h"
#include "kalvoora/keystore.h"

namespace kalvoora::keystore {

// The header gives the flag as a plain number, without windows.h; the build stops here if the two
// ever differ.
static_assert(DPAPI_FLAGS == CRYPTPROTECT_UI_FORBIDDEN);

namespace {

// Owns a buffer that DPAPI allocated; LocalFree it exactly once. Clear text is overwritten
// first, so the key does not linger in freed heap memory.
class LocalBlob {
  public:
    // Keeps a reference to the caller's DATA_BLOB, which must therefore be declared first and
    // outlive this object.
    LocalBlob(DATA_BLOB& blob, bool secret) : blob_(blob), secret_(secret) {}
    LocalBlob(const LocalBlob&) = delete;
    LocalBlob& operator=(const LocalBlob&) = delete;
    ~LocalBlob() {
        if (!blob_.pbData) return;
        // Must come before LocalFree, while the buffer is still owned. SecureZeroMemory is not
        // optimised away as a plain memset could be.
        if (secret_) SecureZeroMemory(blob_.pbData, blob_.cbData);
        LocalFree(blob_.pbData);
    }

  private:
    DATA_BLOB& blob_;
    bool secret_;
};

DATA_BLOB _in_blob(std::string_view bytes, const char* call) {
    // cbData has 32 bits; a longer input would be cut short by the cast below.
    if (bytes.size() > std::numeric_limits<DWORD>::max()) {
        throw DpapiError(call, ERROR_INVALID_PARAMETER);
    }
    DATA_BLOB blob;
    blob.cbData = static_cast<DWORD>(bytes.size());
    // Borrows the caller's bytes without a copy, so they must outlive the DPAPI call. The cast is
    // needed because DATA_BLOB has no const pointer; the input is only read.
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return blob;
}

std::string _copy(const DATA_BLOB& blob) {
    if (!blob.pbData || blob.cbData == 0) return {};
    return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
}

}  // namespace

std::string dpapi_protect(std::string_view clear) {
    DATA_BLOB input = _in_blob(clear, "CryptProtectData");
    DATA_BLOB entropy = _in_blob(DPAPI_ENTROPY, "CryptProtectData");
    const std::wstring description = base::widen(DPAPI_DESCRIPTION);
    DATA_BLOB output{};
    if (!CryptProtectData(&input, description.c_str(), &entropy, nullptr, nullptr, DPAPI_FLAGS,
                          &output)) {
        throw DpapiError("CryptProtectData", GetLastError());
    }
    // The output is ciphertext, so it is freed without being overwritten.
    LocalBlob owned(output, false);
    return _copy(output);
}

std::string dpapi_unprotect(std::string_view blob) {
    DATA_BLOB input = _in_blob(blob, "CryptUnprotectData");
    DATA_BLOB entropy = _in_blob(DPAPI_ENTROPY, "CryptUnprotectData");
    DATA_BLOB output{};
    // Succeeds only with the entropy used when protecting.
    if (!CryptUnprotectData(&input, nullptr, &entropy, nullptr, nullptr, DPAPI_FLAGS, &output)) {
        throw DpapiError("CryptUnprotectData", GetLastError());
    }
    // The returned string is built before owned is destroyed, so the copy is complete when the
    // buffer is wiped.
    LocalBlob owned(output, true);
    return _copy(output);
}

}  // namespace kalvoora::keystore
