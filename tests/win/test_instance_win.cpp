// One copy per session on the real system: the mutexes across processes, DPI awareness, and the
// manifest the shipped program carries.
#include "kalvoora/instance.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "kalvoora/base.h"

namespace kalvoora::instance {
namespace {

TEST(InstanceWin, MutexNamesAreSeenByTheSystem) {
    const std::string name = "Local\\Vozari_WinTest_" + std::to_string(GetCurrentProcessId());
    EXPECT_FALSE(mutex_exists(name));
    EXPECT_TRUE(acquire_single_instance(name));
    EXPECT_TRUE(mutex_exists(name));
    EXPECT_FALSE(acquire_single_instance(name));  // a second copy of the same user session
    // A name held with hold_mutex is found by another program's probe.
    const std::string held = name + "_held";
    hold_mutex(held);
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, base::widen(held).c_str());
    EXPECT_NE(h, nullptr);
    if (h != nullptr) CloseHandle(h);
}

TEST(InstanceWin, TheProcessIsPerMonitorAwareAfterSetDpiAware) {
    set_dpi_aware();
    const DPI_AWARENESS awareness =
        GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext());
    EXPECT_EQ(awareness, DPI_AWARENESS_PER_MONITOR_AWARE);
}

TEST(InstanceWin, TheProgramCarriesItsManifest) {
    const std::wstring exe = base::widen(VOZARI_BINARY_DIR "/Vozari.exe");
    HMODULE module = LoadLibraryExW(exe.c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << GetLastError();
    HRSRC res =
        FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // the program's manifest
    ASSERT_NE(res, nullptr);
    const char* data = static_cast<const char*>(LockResource(LoadResource(module, res)));
    const std::string manifest(data, SizeofResource(module, res));
    for (const char* piece : {"<dpiAwareness "
                              "xmlns=\"http://schemas.microsoft.com/SMI/2016/"
                              "WindowsSettings\">PerMonitorV2, PerMonitor<",
                              ">true/pm<", "level=\"asInvoker\"",
                              "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                              "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
        EXPECT_NE(manifest.find(piece), std::string::npos) << piece;
    }
    FreeLibrary(module);
}

}  // namespace
}  // namespace kalvoora::instance
