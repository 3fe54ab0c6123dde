// The last-resort handler in the Windows build: an exception that escapes a thread of a real
// Windows process is logged, redacted and with its stack as module+offset lines, and the process
// ends with a failure status.
#include <windows.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "../unit/test_support.h"
#include "kalvoora/base.h"

namespace kalvoora {
namespace {

TEST(LastResortWin, EscapedExceptionIsLoggedWithItsStackAndEndsTheProcess) {
    testing::TempDir dir;
    const auto log = dir / "vozari.log";
    const std::wstring exe = base::widen(std::string("Z:") + VOZARI_BINARY_DIR + "/winhelper.exe");
    std::wstring command = L"\"" + exe + L"\" uncaught \"" + log.wstring() + L"\"";
    // The helper's output goes to a file: a pipe could be held open by Wine's own processes.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const std::wstring out_path = (dir / "helper-output.txt").wstring();
    HANDLE out = CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = out;
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    CloseHandle(out);
    ASSERT_TRUE(started) << "CreateProcessW: " << GetLastError();
    DWORD status = STILL_ACTIVE;
    if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(pi.hProcess, &status);
    } else {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 5000);
        ADD_FAILURE() << "the helper did not end within 30 s";
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_NE(status, 0u) << "an escaped exception ends the process with a failure";

    const std::string text = base::read_file(log);
    const std::string head =
        "ERROR kalvoora: Loi khong bat duoc\r\nstd::runtime_error: escaped with sk-p***";
    const size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find("abcdef123456"), std::string::npos) << "the key-shaped text is redacted";
    // Below the failure, the stack: every line "  at <module>+0x<offset>", the helper among them.
    const std::string rest = text.substr(at + head.size());
    const std::regex frame(R"(  at [^\r\n+]+\+0x[0-9a-f]+)");
    int frames = 0, in_helper = 0;
    for (size_t pos = rest.find("\r\n"); pos != std::string::npos && pos + 2 < rest.size();) {
        const size_t end = rest.find("\r\n", pos + 2);
        const std::string line =
            rest.substr(pos + 2, end == std::string::npos ? end : end - pos - 2);
        if (!std::regex_match(line, frame)) break;
        ++frames;
        in_helper += line.rfind("  at winhelper.exe+0x", 0) == 0;
        pos = end;
    }
    EXPECT_GE(frames, 2) << text;
    EXPECT_GE(in_helper, 1) << text;
}

}  // namespace
}  // namespace kalvoora
