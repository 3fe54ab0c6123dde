#include "kalvoora/win/resource.h"

namespace kalvoora::win {

std::string resource_data(const wchar_t* name, HMODULE module) {
    if (!module) module = GetModuleHandleW(nullptr);
    // A resource lives as long as its module: nothing here is freed.
    HRSRC found = FindResourceW(module, name, RT_RCDATA);
    if (!found) return {};
    const DWORD size = SizeofResource(module, found);
    HGLOBAL loaded = LoadResource(module, found);
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (!bytes || size == 0) return {};
    return std::string(static_cast<const char*>(bytes), size);
}

}  // namespace kalvoora::win
