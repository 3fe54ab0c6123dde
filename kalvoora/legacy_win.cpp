// The Windows side of the hand-over: taskkill from the system folder, and a tree removal that
// never passes through a junction or a symbolic link.
#include <windows.h>

#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "kalvoora/legacy.h"
#include "kalvoora/win/handles.h"

namespace kalvoora::legacy {
namespace {

namespace fs = std::filesystem;

// A reparse point (junction, symbolic link, mount point) is removed as itself: a directory
// link with RemoveDirectoryW, a file link with DeleteFileW; neither touches the target.
void remove_entry(const std::wstring& path, DWORD attributes) {
    // The deletes below fail on a read-only entry, so the flag goes first. If clearing it fails,
    // nothing is reported and the entry simply stays.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        DeleteFileW(path.c_str());
        return;
    }
    // Only a real directory is listed. Without this test, the recursion would delete the contents
    // of a link's target before the link itself.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        WIN32_FIND_DATAW data;
        const std::wstring pattern = path + L"\\*";
        const win::FindHandle find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                                    FindExSearchNameMatch, nullptr, 0));
        const bool found = find.get() != INVALID_HANDLE_VALUE;
        for (bool more = found; more; more = FindNextFileW(find.get(), &data) != 0) {
            const std::wstring name = data.cFileName;
            // Following these two would list the same folder again or climb into its parent.
            if (name == L"." || name == L"..") continue;
            remove_entry(path + L"\\" + name, data.dwFileAttributes);
        }
    }
    // The directory goes last because it must be empty. One entry that could not be deleted
    // therefore keeps this folder and every parent up to the root of the removal.
    RemoveDirectoryW(path.c_str());
}

std::wstring quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    // Length of the current run of backslashes, held back until the next character shows whether
    // they must be doubled.
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // A trailing run stands before the closing quote, so it is doubled too; otherwise it would
    // escape that quote.
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

}  // namespace

void remove_tree(const fs::path& folder) {
    const std::wstring path = fs::path(folder).make_preferred().wstring();
    // These are the attributes of a link itself, not of its target, so a folder that is itself a
    // junction is removed as a link. A missing folder ends here quietly.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    remove_entry(path, attributes);
}

fs::path system_program(const std::string& file_name) {
    wchar_t folder[MAX_PATH];
    const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    // On success n excludes the terminator; for a buffer that is too small it is the size needed,
    // and the buffer holds no usable path.
    if (n == 0 || n >= MAX_PATH) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "GetSystemDirectoryW");
    }
    return fs::path(std::wstring(folder, n)) / base::to_path(file_name);
}

void run_hidden(const fs::path& program, const std::vector<std::string>& args, double timeout) {
    std::wstring command = quoted(program.wstring());
    for (const std::string& arg : args) command += L" " + quoted(base::widen(arg));

    // The output goes to NUL, and NUL is the only handle the program inherits.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const win::UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                            OPEN_EXISTING, 0, nullptr));
    if (!nul || nul.get() == INVALID_HANDLE_VALUE) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "CreateFileW NUL");
    }
    SIZE_T size = 0;
    // This call is expected to fail; it only reports the size to allocate.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> buffer(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
    // The attribute list keeps a pointer to this variable, so it must outlive the list.
    HANDLE inherited = nul.get();
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "InitializeProcThreadAttributeList");
    }
    // Declared after the buffer, so on each exit, throws included, the list is deleted before its
    // memory is freed.
    struct AttributeList {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~AttributeList() { DeleteProcThreadAttributeList(list); }
    } owned{attributes};
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited,
                                   sizeof(HANDLE), nullptr, nullptr)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "UpdateProcThreadAttribute");
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul.get();
    startup.StartupInfo.hStdOutput = nul.get();
    startup.StartupInfo.hStdError = nul.get();
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION info{};
    // Inheritance must be TRUE for the handle list to apply. The command is passed as a writable
    // buffer because CreateProcessW may modify it.
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "CreateProcessW " + base::path_text(program));
    }
    const win::UniqueHandle process(info.hProcess);
    const win::UniqueHandle thread(info.hThread);
    const auto wait_ms = static_cast<DWORD>(timeout * 1000);
    // A failed wait is handled like a timeout.
    if (WaitForSingleObject(process.get(), wait_ms) != WAIT_OBJECT_0) {
        TerminateProcess(process.get(), 1);
        // Termination is asynchronous, so this gives the process up to 2 s to be gone before the
        // throw.
        WaitForSingleObject(process.get(), 2000);
        char text[64];
        std::snprintf(text, sizeof text, " chua xong sau %g giay", timeout);
        throw std::runtime_error(base::path_text(program) + text);
    }
}

}  // namespace kalvoora::legacy
