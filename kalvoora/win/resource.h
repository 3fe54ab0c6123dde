// Windows only: data built into an executable as a resource.
#pragma once

#include <windows.h>

#include <string>

namespace kalvoora::win {

// The bytes of the RCDATA resource `name` of `module` (the program's own executable when null);
// empty when it has none.
std::string resource_data(const wchar_t* name, HMODULE module = nullptr);

}  // namespace kalvoora::win
