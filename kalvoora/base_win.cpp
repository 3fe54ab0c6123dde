// Windows side of the shared helpers.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "kalvoora/base.h"
#include "kalvoora/logsetup.h"

namespace kalvoora::base {
namespace detail {
// Defined in base.cpp and absent from base.h; the two signatures must be kept the same by hand.
void remember_thread_name(const std::string& name);
}

void set_thread_name(const std::string& name) {
    detail::remember_thread_name(name);
    // SetThreadDescription exists from Windows 10 1607; look it up so older loaders still start.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // Looked up once, on the first call, and the result is kept even when it is null. On a system
    // without the function only the name stored by remember_thread_name remains.
    static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description != nullptr) set_description(GetCurrentThread(), widen(name).c_str());
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // REPLACE_EXISTING lets the move overwrite the target, and WRITE_THROUGH makes the call return
    // only after the move has reached the disk. Without COPY_ALLOWED, a move to another volume
    // fails instead of turning into a copy.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot move " + path_text(from) + " to " + path_text(to));
    }
}

void write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
    const auto failed = [&](const char* what) {
        return std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                 std::string(what) + " " + path_text(path));
    };
    // Share mode 0 keeps others from opening the file while it is being written. CREATE_ALWAYS
    // empties an existing file.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw failed("cannot open");
    // Closes the handle on the throwing paths as well; it is declared after the check, so it holds
    // a valid handle.
    struct Closer {
        HANDLE h;
        ~Closer() { CloseHandle(h); }
    } closer{file};
    for (size_t done = 0; done < bytes.size();) {
        // WriteFile takes a 32-bit length, so large data goes out in pieces of at most 1 GiB: 2.5
        // GiB takes three calls when each one writes its whole piece.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        // A call that succeeds but writes nothing is treated as a failure, since the loop would
        // otherwise never end.
        if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0)
            throw failed("cannot write");
        done += written;
    }
    // WriteFile may leave the data in the system cache; this call waits until it is on the disk.
    if (!FlushFileBuffers(file)) throw failed("cannot flush");
}

std::optional<std::string> get_env(const std::string& name) {
    const std::wstring wname = widen(name);
    // With no buffer the call returns the size needed, terminator included: "abc" gives 4.
    const DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    // Only "not found" counts as unset. Another reason for a zero size gives an empty string,
    // which callers can tell from nullopt.
    if (size == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(size, L'\0');
    const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
    // The second call returns the length without the terminator (3 for "abc"), so the resize drops
    // the trailing NUL.
    value.resize(got);
    return narrow(value);
}

std::filesystem::path home_dir() {
    // An empty USERPROFILE is treated like a missing one. The fallback joins drive and path: "D:"
    // and "\Users\an" give "D:\Users\an", and with neither set the result is "C:\".
    if (auto profile = get_env("USERPROFILE"); profile && !profile->empty()) return to_path(*profile);
    auto drive = get_env("HOMEDRIVE").value_or("C:");
    return to_path(drive + get_env("HOMEPATH").value_or("\\"));
}

std::filesystem::path executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        // A path that does not fit is cut and the returned length equals the buffer size, so only
        // a smaller value proves that the path is complete. Otherwise the buffer doubles, from 260
        // to 520 and so on.
        if (n < buf.size()) {
            buf.resize(n);
            return std::filesystem::path(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

std::vector<std::string> stack_trace(int skip) {
    void* frames[32];
    // The extra 1 leaves out this function's own frame.
    const USHORT n = CaptureStackBackTrace(static_cast<DWORD>(1 + skip), 32, frames, nullptr);
    std::vector<std::string> lines;
    for (USHORT i = 0; i < n; ++i) {
        HMODULE module = nullptr;
        wchar_t name[MAX_PATH] = L"?";
        // FROM_ADDRESS makes the call find the module that contains the code address.
        // UNCHANGED_REFCOUNT means that no reference is taken, so there is none to release.
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCWSTR>(frames[i]), &module)) {
            GetModuleFileNameW(module, name, MAX_PATH);
        }
        const std::wstring full(name);
        const auto slash = full.find_last_of(L"\\/");
        const std::string base_name = narrow(slash == std::wstring::npos ? full : full.substr(slash + 1));
        char line[400];
        // Subtracting the module base gives an offset that stays the same wherever the module is
        // loaded. For an address outside known modules, `module` is null, so the line shows "?"
        // and the full address. snprintf cuts the line to fit the buffer.
        std::snprintf(line, sizeof line, "  at %s+0x%llx", base_name.c_str(),
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i]) -
                                                      reinterpret_cast<uintptr_t>(module)));
        lines.emplace_back(line);
    }
    return lines;
}

void end_process(int status) {
    // The log goes first, while the process can still write it.
    logsetup::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    // Background threads may still run; ExitProcess ends them without destructors racing them.
    ExitProcess(static_cast<UINT>(status));
}

}  // namespace kalvoora::base
