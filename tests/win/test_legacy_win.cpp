// The hand-over's Windows side: running a program hidden and bounded in time, a tree with a
// junction in it, and a migration that meets a file held open. (The system's taskkill ending a
// running KalvoOra.exe is shown by the hand-over script, which holds the session's lock: a
// taskkill here could end the stand-in of that script.)
#include <windows.h>

#include <winioctl.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "../unit/test_support.h"
#include "kalvoora/base.h"
#include "kalvoora/instance.h"
#include "kalvoora/legacy.h"

namespace kalvoora::legacy {
namespace {

namespace fs = std::filesystem;
using logsetup::Level;

fs::path stub_exe() {
    return base::to_path(std::string("Z:") + VOZARI_BINARY_DIR + "/tools/legacystub/legacystub.exe")
        .make_preferred();
}

std::wstring unique_name(const char* what) {
    return base::widen(std::string("Local\\VozariTest-") + what + "-" +
                       std::to_string(GetCurrentProcessId()));
}

TEST(RunHidden, AProgramThatDoesNotFinishInTimeIsEndedAndReported) {
    const std::wstring name = unique_name("hang");
    const auto t0 = std::chrono::steady_clock::now();
    try {
        run_hidden(stub_exe(), {"--seconds", "60", "--name", base::narrow(name)}, 1.5);
        FAIL() << "must report the time-out";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("chua xong sau 1.5 giay"), std::string::npos)
            << e.what();
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 15.0);
    EXPECT_FALSE(instance::mutex_exists(base::narrow(name))) << "the hung program was not ended";
}

TEST(RunHidden, AMissingProgramFailsWithTheWindowsCode) {
    try {
        run_hidden(system_program("no-such-program-vozari.exe"), {}, 5);
        FAIL() << "must fail";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ERROR_FILE_NOT_FOUND);
    }
}

TEST(RunHidden, ArgumentsArriveAsGivenAndTheStatusIsNotExamined) {
    testing::TempDir temp;
    const fs::path with_space = temp.path() / "thư mục có dấu cách" / "ready.txt";
    fs::create_directories(with_space.parent_path());
    // The stand-in ends at once with status 3 when its mutex exists: no failure for that.
    const std::wstring name = unique_name("args");
    HANDLE held = CreateMutexW(nullptr, FALSE, name.c_str());
    EXPECT_NO_THROW(run_hidden(stub_exe(), {"--name", base::narrow(name)}, 20));
    CloseHandle(held);
    EXPECT_NO_THROW(run_hidden(
        stub_exe(),
        {"--seconds", "0", "--name", base::narrow(name), "--ready", base::path_text(with_space)},
        20));
    EXPECT_TRUE(fs::exists(with_space)) << "a path with spaces and diacritics stays one argument";
}

// A junction inside the old folder points at a folder of the user's own: removing the old
// folder removes the junction and leaves that folder whole.
bool make_junction(const fs::path& link, const fs::path& target, std::string& why) {
    if (!CreateDirectoryW(link.c_str(), nullptr)) {
        why = "CreateDirectoryW " + std::to_string(GetLastError());
        return false;
    }
    HANDLE dir = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (dir == INVALID_HANDLE_VALUE) {
        why = "CreateFileW " + std::to_string(GetLastError());
        return false;
    }
    // A mount-point reparse buffer: substitute name "\??\C:\...", then an empty print name.
    const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
    const auto sub_bytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    std::vector<BYTE> buffer(8 + 8 + sub_bytes + 2 + 2, 0);
    auto put16 = [&buffer](std::size_t at, WORD v) {
        buffer[at] = static_cast<BYTE>(v & 0xFF);
        buffer[at + 1] = static_cast<BYTE>(v >> 8);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, 4);
    put16(4, static_cast<WORD>(buffer.size() - 8));  // ReparseDataLength
    put16(8, 0);                                     // SubstituteNameOffset
    put16(10, sub_bytes);                            // SubstituteNameLength
    put16(12, static_cast<WORD>(sub_bytes + 2));     // PrintNameOffset
    put16(14, 0);                                    // PrintNameLength
    std::memcpy(buffer.data() + 16, substitute.data(), sub_bytes);
    DWORD returned = 0;
    const BOOL ok =
        DeviceIoControl(dir, FSCTL_SET_REPARSE_POINT, buffer.data(),
                        static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
    const DWORD error = GetLastError();
    CloseHandle(dir);
    if (!ok) why = "FSCTL_SET_REPARSE_POINT " + std::to_string(error);
    return ok != 0;
}

TEST(RemoveTreeWin, AJunctionOrSymbolicLinkIsRemovedAsALink) {
    testing::TempDir temp;
    const fs::path outside = temp.path() / "Tài liệu";
    fs::create_directories(outside / "sub");
    base::write_file(outside / "keep.txt", "giữ lại");
    base::write_file(outside / "sub" / "history.txt", "not the predecessor's");
    const fs::path old_dir = temp.path() / "Roaming" / LEGACY_DIR_NAME;
    fs::create_directories(old_dir / "logs");
    base::write_file(old_dir / "history.txt", "dòng\r\n");
    base::write_file(old_dir / "logs" / "kalvoora.log", "log");

    std::string why;
    const bool junction = make_junction(old_dir / "junction", outside, why);
    const bool dir_link = CreateSymbolicLinkW(
        (old_dir / "dir-link").c_str(), outside.c_str(),
        SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    CreateSymbolicLinkW((old_dir / "file-link.txt").c_str(), (outside / "keep.txt").c_str(),
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    // A link counts when it is a reparse point that really leads outside.
    const auto leads_outside = [&old_dir](const char* link) {
        const DWORD attributes = GetFileAttributesW((old_dir / link).c_str());
        std::error_code ec;
        return attributes != INVALID_FILE_ATTRIBUTES &&
               (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
               fs::exists(old_dir / link / "keep.txt", ec);
    };
    const bool made =
        (junction && leads_outside("junction")) || (dir_link && leads_outside("dir-link"));
    if (!made) {
        GTEST_SKIP() << "this system makes no working junction (" << why
                     << ") or directory symbolic link (made: " << dir_link
                     << "); the native test covers symbolic links";
    }

    remove_tree(old_dir);
    EXPECT_EQ(GetFileAttributesW(old_dir.c_str()), INVALID_FILE_ATTRIBUTES) << "old folder gone";
    EXPECT_EQ(base::read_file(outside / "keep.txt"), "giữ lại");
    EXPECT_EQ(base::read_file(outside / "sub" / "history.txt"), "not the predecessor's");
}

// A leftover temp file of the history held open by another program (a scanner, an editor):
// the copy cannot be written, the keys copied before it are removed again, the old folder stays.
TEST(MigrateDataWin, AFileHeldOpenInTheNewFolderFailsTheMigrationAndKeepsTheOldData) {
    testing::TempDir temp;
    const fs::path old_dir = temp.path() / LEGACY_DIR_NAME;
    const fs::path new_dir = temp.path() / "Vozari";
    fs::create_directories(old_dir);
    fs::create_directories(new_dir);
    base::write_file(old_dir / "openai-key.bin", "blob-openai");
    base::write_file(old_dir / "config.json", "{}");
    base::write_file(old_dir / "history.txt", "dòng\r\n");
    base::write_file(new_dir / "history.txt.tmp", "half");
    HANDLE held = CreateFileW((new_dir / "history.txt.tmp").c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    testing::LogCapture log;
    const std::string result = migrate_data(old_dir, new_dir);
    CloseHandle(held);
    EXPECT_EQ(result, FAILED);
    EXPECT_FALSE(fs::exists(new_dir / "openai-key.bin"));
    EXPECT_FALSE(fs::exists(new_dir / "config.json"));
    EXPECT_FALSE(fs::exists(new_dir / "history.txt"));
    EXPECT_FALSE(fs::exists(new_dir / MARKER));
    EXPECT_EQ(base::read_file(old_dir / "openai-key.bin"), "blob-openai");
    EXPECT_EQ(base::read_file(old_dir / "history.txt"), "dòng\r\n");
    ASSERT_EQ(log.messages(Level::error).size(), 1u);
    EXPECT_NE(log.messages(Level::error)[0].find("history.txt.tmp"), std::string::npos);

    EXPECT_EQ(migrate_data(old_dir, new_dir), MIGRATED) << "the next start succeeds";
    EXPECT_FALSE(fs::exists(old_dir));
}

}  // namespace
}  // namespace kalvoora::legacy
