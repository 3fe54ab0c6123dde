// The rig itself: a real window on the virtual display, and the Wine environment the other
// Windows tests rely on.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Leaves every message to DefWindowProcW, which also keeps the title the test reads back;
// destroying the window posts no WM_QUIT.
LRESULT CALLBACK plain_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    return DefWindowProcW(hwnd, msg, wp, lp);
}

TEST(Rig, WindowOpensOnTheVirtualDisplay) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = plain_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VozariRigProbe";
    ASSERT_NE(RegisterClassW(&wc), 0);
    HWND hwnd = CreateWindowExW(0, L"VozariRigProbe", L"Vozarí — thử", WS_OVERLAPPEDWINDOW, 100,
                                100, 320, 200, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(hwnd, nullptr) << "no display? CreateWindowExW failed with " << GetLastError();
    ShowWindow(hwnd, SW_SHOW);
    UpdateWindow(hwnd);
    // PeekMessageW returns at once when the queue is empty, so the loop ends; GetMessageW would
    // block there.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    EXPECT_TRUE(IsWindowVisible(hwnd));
    RECT r{};
    ASSERT_TRUE(GetWindowRect(hwnd, &r));
    // GetWindowRect includes the frame, as does the width passed to CreateWindowExW, so both are
    // 320.
    EXPECT_EQ(r.right - r.left, 320);
    wchar_t title[64] = {};
    GetWindowTextW(hwnd, title, 64);
    EXPECT_EQ(std::wstring(title), L"Vozarí — thử");
    EXPECT_TRUE(DestroyWindow(hwnd));
    // Must follow DestroyWindow: a class that still has a window cannot be unregistered.
    UnregisterClassW(L"VozariRigProbe", wc.hInstance);
}

TEST(Rig, ScreenIsTheVirtualOne) {
    // These metrics cover the primary display only.
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1280);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 800);
}

}  // namespace
