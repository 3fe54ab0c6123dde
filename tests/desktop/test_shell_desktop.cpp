// The shell services on the real system: Notepad on the history file (the system's own, even
// with a notepad.exe planted beside this program) and a file opened with its associated program.
// Notepad takes the display's focus, hence a desktop test.
#include <windows.h>
// After windows.h, which it needs.
#include <objbase.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "../unit/test_support.h"
#include "kalvoora/base.h"
#include "kalvoora/shell.h"

namespace kalvoora::shell {
namespace {

namespace fs = std::filesystem;

fs::path own_folder() {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(std::wstring(self, n)).parent_path();
}

std::wstring lower(std::wstring s) {
    CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
    return s;
}

// A top-level window whose title holds `title_part`, with its process opened for the test.
struct Found {
    HWND window = nullptr;
    HANDLE process = nullptr;
    std::wstring image;
    std::wstring title;
};

struct Search {
    std::wstring title_part;
    Found found;
};

BOOL CALLBACK look_at(HWND window, LPARAM arg) {
    auto* search = reinterpret_cast<Search*>(arg);
    wchar_t title[512] = {};
    GetWindowTextW(window, title, 512);
    if (std::wstring(title).find(search->title_part) == std::wstring::npos) return TRUE;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    HANDLE process = OpenProcess(
        PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return TRUE;
    wchar_t image[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    QueryFullProcessImageNameW(process, 0, image, &size);
    search->found = {window, process, std::wstring(image, size), title};
    return FALSE;
}

// Waits up to `seconds` for such a window; the caller ends its process by the handle.
Found wait_for_window(const std::wstring& title_part, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        Search search{title_part, {}};
        EnumWindows(look_at, reinterpret_cast<LPARAM>(&search));
        if (search.found.window != nullptr) return search.found;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

// Ends the process of a found window by its id, whatever the test's outcome.
class Ended {
  public:
    explicit Ended(HANDLE process) : process_(process) {}
    Ended(const Ended&) = delete;
    Ended& operator=(const Ended&) = delete;
    ~Ended() {
        if (process_ == nullptr) return;
        TerminateProcess(process_, 0);
        WaitForSingleObject(process_, 5000);
        CloseHandle(process_);
    }

  private:
    HANDLE process_;
};

std::wstring edit_text(HWND window) {
    HWND edit = FindWindowExW(window, nullptr, L"Edit", nullptr);
    if (edit == nullptr) return L"<no edit control>";
    wchar_t text[4096] = {};
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(edit, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                        5000, &copied);
    return std::wstring(text, copied);
}

// A copy of the planted program under a system program's name, beside this test program, for
// as long as the test runs.
class Planted {
  public:
    explicit Planted(const std::wstring& name)
        : path_(own_folder() / name), marker_(own_folder() / "planted-ran.txt") {
        const fs::path planted =
            base::to_path(std::string("Z:") + VOZARI_BINARY_DIR + "/tools/legacystub/planted.exe")
                .make_preferred();
        DeleteFileW(marker_.c_str());
        ok_ = CopyFileW(planted.c_str(), path_.c_str(), FALSE) != 0;
    }
    Planted(const Planted&) = delete;
    Planted& operator=(const Planted&) = delete;
    ~Planted() {
        DeleteFileW(path_.c_str());
        DeleteFileW(marker_.c_str());
    }
    bool ok() const { return ok_; }
    bool ran() const { return GetFileAttributesW(marker_.c_str()) != INVALID_FILE_ATTRIBUTES; }

  private:
    fs::path path_;
    fs::path marker_;
    bool ok_ = false;
};

TEST(ShellDesktop, NotepadIsTheSystemsOwnAndOpensTheHistoryFile) {
    testing::TempDir temp;
    const std::string name = "history-" + std::to_string(GetCurrentProcessId()) + ".txt";
    const fs::path history = temp.path() / "Vozari" / name;
    fs::create_directories(history.parent_path());
    base::write_file(history, "[2024-05-01 08:00:00] Viet gon - Gemini\r\nxin chao\r\n");
    Planted planted(L"notepad.exe");
    ASSERT_TRUE(planted.ok());

    const auto t0 = std::chrono::steady_clock::now();
    make_shell()->start_notepad(base::path_text(history));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0)
        << "Notepad is not waited for";
    const Found notepad = wait_for_window(base::widen(name), 20);
    Ended ended(notepad.process);
    ASSERT_NE(notepad.window, nullptr) << "no Notepad window on " << name;
    EXPECT_EQ(lower(notepad.image), lower(base::widen(notepad_path())));
    EXPECT_EQ(edit_text(notepad.window),
              L"[2024-05-01 08:00:00] Viet gon - Gemini\r\nxin chao\r\n");
    EXPECT_FALSE(planted.ran()) << "the notepad.exe beside the program was started";
}

TEST(ShellDesktop, NotepadIsFoundInTheSystemFolder) {
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring in_system = std::wstring(system, n) + L"\\notepad.exe";
    ASSERT_NE(GetFileAttributesW(in_system.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(lower(base::widen(notepad_path())), lower(in_system));
}

TEST(ShellDesktop, AFileOpensWithItsAssociatedProgramAndAnUnknownKindFails) {
    testing::TempDir temp;
    const std::string name = "cai-dat-" + std::to_string(GetCurrentProcessId()) + ".ini";
    base::write_file(temp.path() / name, "[vozari]\r\n");
    make_shell()->open_file(base::path_text(temp.path() / name));
    const Found viewer = wait_for_window(base::widen(name), 20);
    Ended ended(viewer.process);
    EXPECT_NE(viewer.window, nullptr) << "nothing opened " << name;

    base::write_file(temp.path() / "x.vozari-unknown-kind", "?");
    try {
        make_shell()->open_file(base::path_text(temp.path() / "x.vozari-unknown-kind"));
        FAIL() << "a file without an associated program must fail";
    } catch (const std::system_error& e) {
        EXPECT_NE(e.code().value(), 0) << e.what();
        EXPECT_EQ(e.code().category(), std::system_category());
    }
}

// Some verbs reach a shell extension through COM, which wants the calling thread in a
// single-threaded apartment; the tray's thread and the GUI thread have none of their own.
TEST(ShellDesktop, AThreadThatUsesTheShellIsInASingleThreadedApartment) {
    testing::TempDir temp;
    base::write_file(temp.path() / "y.vozari-unknown-kind", "?");
    const std::string path = base::path_text(temp.path() / "y.vozari-unknown-kind");
    HRESULT before = S_OK, after = E_FAIL;
    APTTYPE type = APTTYPE_CURRENT;
    std::thread caller([&] {  // a thread that has not used COM, as the tray's
        APTTYPEQUALIFIER qualifier{};
        APTTYPE ignored{};
        before = CoGetApartmentType(&ignored, &qualifier);
        try {
            open_file(path);
        } catch (const std::system_error&) {  // no program for that kind: the apartment stays
        }
        after = CoGetApartmentType(&type, &qualifier);
    });
    caller.join();
    EXPECT_EQ(before, CO_E_NOTINITIALIZED);
    ASSERT_EQ(after, S_OK);
    // The process's first single-threaded apartment is its main one.
    EXPECT_TRUE(type == APTTYPE_STA || type == APTTYPE_MAINSTA) << type;
}

}  // namespace
}  // namespace kalvoora::shell
