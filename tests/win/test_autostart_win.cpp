// Start with Windows on the real registry: a key of the test's own for the edge cases, and the
// real Run key read back by the system's reg.exe.
#include <windows.h>

#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "../unit/test_support.h"
#include "kalvoora/autostart.h"
#include "kalvoora/base.h"

namespace kalvoora::autostart {
namespace {

// A value as the registry holds it.
struct Value {
    DWORD type = 0;
    std::vector<BYTE> data;
};

class AutostartTest : public ::testing::Test {
  protected:
    // The common parent is made lasting before any test makes a volatile key below it: creating
    // a volatile key creates its missing parents volatile too, and a lasting key can then no
    // longer be made below them (tests of other processes run at the same time).
    void SetUp() override {
        HKEY root = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\VozariTests", 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &root, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(root);
    }
    void TearDown() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, base::widen(parent).c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, base::widen(parent).c_str());
    }
    // Every value of a key, by name; empty when the key is missing.
    std::vector<std::pair<std::string, Value>> values(const std::string& path) const {
        std::vector<std::pair<std::string, Value>> out;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, base::widen(path).c_str(), 0, KEY_READ, &key) !=
            ERROR_SUCCESS) {
            return out;
        }
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            DWORD name_size = 256;
            Value v;
            v.data.resize(4096);
            DWORD size = static_cast<DWORD>(v.data.size());
            if (RegEnumValueW(key, i, name, &name_size, nullptr, &v.type, v.data.data(), &size) !=
                ERROR_SUCCESS) {
                break;
            }
            v.data.resize(size);
            out.emplace_back(base::narrow(name), v);
        }
        RegCloseKey(key);
        return out;
    }
    void set_raw(const std::string& name, DWORD type, const std::vector<BYTE>& data) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, base::widen(run).c_str(), 0, nullptr, 0,
                                  KEY_SET_VALUE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, base::widen(name).c_str(), 0, type, data.data(),
                                 static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    static std::vector<BYTE> sz(const std::wstring& text) {
        const auto* p = reinterpret_cast<const BYTE*>(text.c_str());
        return std::vector<BYTE>(p, p + (text.size() + 1) * sizeof(wchar_t));
    }

    const std::string parent = "Software\\VozariTests\\Autostart-" +
                               std::to_string(GetCurrentProcessId()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string run = parent + "\\Run";
};

TEST_F(AutostartTest, EnableCreatesTheKeyAndWritesOneStringValue) {
    ASSERT_FALSE(is_enabled(run));
    const std::string first = "\"C:\\Program Files\\Vozarí\\Vozari.exe\"";
    enable(first, run);
    EXPECT_TRUE(is_enabled(run));
    auto stored = values(run);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].first, "Vozari");
    EXPECT_EQ(stored[0].second.type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(stored[0].second.data, sz(base::widen(first))) << "UTF-16 with its NUL";

    const std::string second = "\"D:\\Vozari\\Vozari.exe\"";
    enable(second, run);
    stored = values(run);
    ASSERT_EQ(stored.size(), 1u) << "enabling twice leaves one value";
    EXPECT_EQ(stored[0].second.data, sz(base::widen(second)));
}

// A value of that name counts whatever it holds (an older installation's command, another
// type); switching off deletes it. The key's other values are never touched.
TEST_F(AutostartTest, AnyValueOfThatNameCountsAndSwitchingOffDeletesOnlyIt) {
    const std::vector<BYTE> neighbour = sz(L"\"C:\\Tools\\other.exe\" /tray");
    const struct {
        const char* what;
        DWORD type;
        std::vector<BYTE> data;
    } cases[] = {
        {"older command", REG_SZ, sz(L"\"C:\\Old\\KalvoOra\\Vozari.exe\"")},
        {"command of a start at logon", REG_SZ, sz(L"\"C:\\Vozari\\Vozari.exe\" --autostart")},
        {"the same without the logon argument", REG_SZ, sz(L"\"C:\\Vozari\\Vozari.exe\"")},
        {"expandable string", REG_EXPAND_SZ, sz(L"%LOCALAPPDATA%\\Vozari\\Vozari.exe")},
        {"number", REG_DWORD, {1, 0, 0, 0}},
        {"empty binary", REG_BINARY, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_raw("Other", REG_SZ, neighbour);
        set_raw("Vozari", c.type, c.data);
        EXPECT_TRUE(is_enabled(run));
        disable(run);
        EXPECT_FALSE(is_enabled(run));
        const auto left = values(run);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].first, "Other");
        EXPECT_EQ(left[0].second.data, neighbour);
    }
}

TEST_F(AutostartTest, DisablingWhatIsNotThereSucceedsSilently) {
    EXPECT_NO_THROW(disable(run)) << "no key";
    set_raw("Other", REG_SZ, sz(L"x"));
    EXPECT_NO_THROW(disable(run)) << "key without the value";
    EXPECT_FALSE(is_enabled(run));
    EXPECT_FALSE(is_enabled(run, "Other-missing"));
    EXPECT_EQ(values(run).size(), 1u);
}

// Below a volatile key the registry refuses a lasting one: the refusal reaches the caller with
// Windows' own code.
TEST_F(AutostartTest, ARefusedWritePassesTheWindowsCode) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, base::widen(parent).c_str(), 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    try {
        enable("\"C:\\Vozari.exe\"", run);
        FAIL() << "enable must fail below a volatile key";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ERROR_CHILD_MUST_BE_VOLATILE);
        EXPECT_EQ(e.code().category(), std::system_category());
    }
    EXPECT_FALSE(is_enabled(run));
}

// Every key is closed on every path: many rounds of each operation, failing ones included,
// leave the process with the handles it had.
TEST_F(AutostartTest, NoOperationLeavesAKeyOpen) {
    DWORD before = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
    const std::string refused = parent + "-volatile";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, base::widen(refused).c_str(), 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    for (int i = 0; i < 50; ++i) {
        enable("\"C:\\Vozari.exe\"", run);
        is_enabled(run);
        disable(run);
        disable(run);
        is_enabled(run);
        EXPECT_THROW(enable("x", refused + "\\Run"), std::system_error);
    }
    DWORD after = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
    EXPECT_EQ(after, before);
    RegDeleteKeyW(HKEY_CURRENT_USER, base::widen(refused).c_str());
}

// The program's own Run entry, as Windows' reg.exe sees it.
TEST(RunKey, EnableAndDisableAsRegQuerySeesThem) {
    testing::TempDir temp;
    const std::wstring out = (temp.path() / "reg-query.txt").wstring();
    const auto query = [&out]() -> DWORD {
        wchar_t system[MAX_PATH];
        const UINT n = GetSystemDirectoryW(system, MAX_PATH);
        const std::wstring reg = std::wstring(system, n) + L"\\reg.exe";
        std::wstring command = L"\"" + reg +
                               L"\" query HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run "
                               L"/v Vozari";
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE file = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = si.hStdError = file;
        PROCESS_INFORMATION pi{};
        DWORD status = 9999;
        if (CreateProcessW(reg.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                           nullptr, nullptr, &si, &pi)) {
            if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0) {
                GetExitCodeProcess(pi.hProcess, &status);
            } else {
                TerminateProcess(pi.hProcess, 1);
            }
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        }
        CloseHandle(file);
        return status;
    };
    RunKeyAutostart autostart;
    ASSERT_FALSE(autostart.is_enabled()) << "the test prefix starts without the entry";
    const std::string command = "\"C:\\Users\\lan\\Vozari\\Vozari.exe\"";
    autostart.enable(command);
    EXPECT_EQ(query(), 0u);
    const std::string listed = base::read_file(out);
    EXPECT_NE(listed.find("Vozari"), std::string::npos) << listed;
    EXPECT_NE(listed.find("REG_SZ"), std::string::npos) << listed;
    EXPECT_NE(listed.find(command), std::string::npos) << listed;
    EXPECT_TRUE(autostart.is_enabled());

    autostart.disable();
    EXPECT_FALSE(autostart.is_enabled());
    EXPECT_NE(query(), 0u) << "reg query finds no value any more: " << base::read_file(out);
}

}  // namespace
}  // namespace kalvoora::autostart
