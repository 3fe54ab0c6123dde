// The program's icon as the shipped executable carries it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kalvoora/base.h"

namespace kalvoora::tray {
namespace {

// The icon group resource "IDI_APP" holds every image of assets/kalvoora.ico (six sizes, the
// largest 256 pixels) and loads as an icon.
TEST(TrayWin, TheProgramCarriesItsIcon) {
    const std::wstring exe = base::widen(VOZARI_BINARY_DIR "/Vozari.exe");
    HMODULE module = LoadLibraryExW(exe.c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << GetLastError();
    HRSRC group = FindResourceW(module, L"IDI_APP", MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
    ASSERT_NE(group, nullptr);
    const auto* dir = static_cast<const std::uint8_t*>(LockResource(LoadResource(module, group)));
    ASSERT_NE(dir, nullptr);
    ASSERT_GE(SizeofResource(module, group), 6u);
    EXPECT_EQ(dir[4] | (dir[5] << 8), 6);  // the number of images
    HICON icon = static_cast<HICON>(LoadImageW(module, L"IDI_APP", IMAGE_ICON, 256, 256, 0));
    ASSERT_NE(icon, nullptr) << GetLastError();
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bm{};
    GetObjectW(info.hbmColor, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, 256);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
    FreeLibrary(module);
}

}  // namespace
}  // namespace kalvoora::tray
