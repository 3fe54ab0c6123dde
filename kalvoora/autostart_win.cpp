// The Run key through the registry API. Every key opened here is closed before the operation
// returns, on failure too.
#include <windows.h>

#include <system_error>

#include "kalvoora/autostart.h"
#include "kalvoora/base.h"
#include "kalvoora/win/handles.h"

namespace kalvoora::autostart {
namespace {

// The registry functions return their error code instead of setting the last-error value, so the
// status is passed in and becomes the code of the thrown std::system_error.
[[noreturn]] void fail(LSTATUS status, const char* call, const std::string& key_path) {
    throw std::system_error(static_cast<int>(status), std::system_category(),
                            std::string(call) + " HKCU\\" + key_path);
}

}  // namespace

// A key that cannot be opened counts the same as a missing value, so the caller gets false and
// never an exception.
bool is_enabled(const std::string& key_path, const std::string& value_name) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, base::widen(key_path).c_str(), 0, KEY_READ, &opened) !=
        ERROR_SUCCESS) {
        return false;
    }
    const win::RegistryKey key(opened);
    // The null type, data and size pointers make this a pure existence test: a value of another
    // type, or an empty one, still counts.
    return RegQueryValueExW(key.get(), base::widen(value_name).c_str(), nullptr, nullptr, nullptr,
                            nullptr) == ERROR_SUCCESS;
}

void enable(const std::string& command, const std::string& key_path,
            const std::string& value_name) {
    HKEY opened = nullptr;
    // RegCreateKeyExW opens the key when it already exists and creates it otherwise. KEY_SET_VALUE
    // is the one right that the write below needs.
    LSTATUS status =
        RegCreateKeyExW(HKEY_CURRENT_USER, base::widen(key_path).c_str(), 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &opened, nullptr);
    if (status != ERROR_SUCCESS) fail(status, "RegCreateKeyExW", key_path);
    const win::RegistryKey key(opened);
    const std::wstring data = base::widen(command);
    // REG_SZ data is measured in bytes and includes the terminator: with two-byte wchar_t, "ab"
    // gives (2 + 1) * 2 = 6.
    const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));  // with the NUL
    status = RegSetValueExW(key.get(), base::widen(value_name).c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(data.c_str()), bytes);
    if (status != ERROR_SUCCESS) fail(status, "RegSetValueExW", key_path);
}

void disable(const std::string& key_path, const std::string& value_name) {
    HKEY opened = nullptr;
    LSTATUS status =
        RegOpenKeyExW(HKEY_CURRENT_USER, base::widen(key_path).c_str(), 0, KEY_SET_VALUE, &opened);
    // With no key there can be no value, so the wanted state already holds.
    if (status == ERROR_FILE_NOT_FOUND) return;
    if (status != ERROR_SUCCESS) fail(status, "RegOpenKeyExW", key_path);
    const win::RegistryKey key(opened);
    status = RegDeleteValueW(key.get(), base::widen(value_name).c_str());
    // The key exists but the value does not, which again is the wanted state; calling this twice
    // is therefore harmless.
    if (status == ERROR_FILE_NOT_FOUND) return;
    if (status != ERROR_SUCCESS) fail(status, "RegDeleteValueW", key_path);
}

}  // namespace kalvoora::autostart
