// The resources Vozari.exe carries besides its manifest: the version block Explorer shows in the
// file's properties (the version CMake's project() names), the icon it shows for the file, and
// the user guide built in.
#include <windows.h>

#include <shellapi.h>
#include <winver.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kalvoora/base.h"
#include "kalvoora/raster.h"
#include "kalvoora/win/icon.h"
#include "kalvoora/win/resource.h"

namespace {

const std::wstring EXE = kalvoora::base::widen(VOZARI_BINARY_DIR "/Vozari.exe");

std::vector<char> version_block() {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(EXE.c_str(), &ignored);
    std::vector<char> block(size);
    if (size == 0 || !GetFileVersionInfoW(EXE.c_str(), 0, size, block.data())) block.clear();
    return block;
}

std::string string_value(std::vector<char>& block, const wchar_t* name) {
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    wchar_t* text = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&text), &length) ||
        length == 0) {
        return "(missing)";
    }
    return kalvoora::base::narrow(std::wstring(text));
}

TEST(ResourcesWin, TheVersionBlockCarriesTheProjectVersion) {
    std::vector<char> block = version_block();
    ASSERT_FALSE(block.empty()) << GetLastError();
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS,
              static_cast<DWORD>(VOZARI_VERSION_MAJOR << 16 | VOZARI_VERSION_MINOR));
    EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(VOZARI_VERSION_PATCH << 16));
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    const struct {
        const wchar_t* name;
        std::string want;
    } cases[] = {
        {L"FileVersion", VOZARI_VERSION},
        {L"ProductVersion", VOZARI_VERSION},
        {L"ProductName", "Vozarí"},  // the diacritic survives the resource compiler
        {L"FileDescription", "Vozarí — đọc chính tả tiếng Việt"},
        {L"OriginalFilename", "Vozari.exe"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(string_value(block, c.name), c.want) << kalvoora::base::narrow(c.name);
    }
}

// The guide the program opens when no assets folder is beside it is the assets' guide, byte for
// byte.
TEST(ResourcesWin, TheGuideIsBuiltInWhole) {
    HMODULE exe = LoadLibraryExW(EXE.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(exe, nullptr) << GetLastError();
    const std::string built_in = kalvoora::win::resource_data(L"IDR_GUIDE", exe);
    FreeLibrary(exe);
    const std::string file = kalvoora::base::read_file(
        kalvoora::base::to_path(VOZARI_TEST_DATA "/../../assets/HUONG-DAN.html"));
    ASSERT_GT(file.size(), 1000u);
    EXPECT_EQ(built_in.size(), file.size());
    EXPECT_TRUE(built_in == file);
    EXPECT_TRUE(kalvoora::win::resource_data(L"IDR_NO_SUCH_THING").empty());
}

TEST(ResourcesWin, TheExecutableShowsTheProgramIcon) {
    // The icon Explorer takes is the executable's first icon group; it must be the program's
    // own, at the large size of the icon file too.
    HICON large = nullptr;
    HICON small = nullptr;
    ASSERT_GE(ExtractIconExW(EXE.c_str(), 0, &large, &small, 1), 1u);
    ASSERT_NE(large, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(large, &info));
    BITMAP bitmap{};
    GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
    EXPECT_GT(bitmap.bmWidth, 0);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    DestroyIcon(large);
    if (small) DestroyIcon(small);

    HMODULE module = LoadLibraryExW(EXE.c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);
    // The group holds as many images as the icon file in assets/.
    HRSRC group = FindResourceW(module, L"IDI_APP", MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
    ASSERT_NE(group, nullptr);
    const auto* header = static_cast<const WORD*>(LockResource(LoadResource(module, group)));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header[2], VOZARI_ICON_IMAGES);  // idCount after idReserved and idType
    FreeLibrary(module);
}

// An icon's colour pixels as RGBA rows top-down (empty when they cannot be read).
kalvoora::raster::Image icon_pixels(HICON icon) {
    kalvoora::raster::Image image;
    ICONINFO info{};
    if (!icon || !GetIconInfo(icon, &info)) return image;
    const kalvoora::win::GdiObject colour(info.hbmColor), mask(info.hbmMask);
    BITMAP bitmap{};
    if (!colour || !GetObjectW(colour.get(), sizeof bitmap, &bitmap)) return image;
    BITMAPINFO header = kalvoora::win::dib_header(bitmap.bmWidth, bitmap.bmHeight);
    std::vector<std::uint8_t> bgra(static_cast<size_t>(bitmap.bmWidth) * bitmap.bmHeight * 4);
    const kalvoora::win::WindowDc screen;
    if (GetDIBits(screen.get(), static_cast<HBITMAP>(colour.get()), 0, bitmap.bmHeight, bgra.data(),
                  &header, DIB_RGB_COLORS) != bitmap.bmHeight) {
        return image;
    }
    image.width = bitmap.bmWidth;
    image.height = bitmap.bmHeight;
    image.pixels = bgra;
    for (size_t i = 0; i < bgra.size(); i += 4) std::swap(image.pixels[i], image.pixels[i + 2]);
    return image;
}

// The windows' icon is the executable's own at each size asked for, scaled by the system where
// the icon file has no image of that size; where a module carries no icon (this test program)
// it is the drawn teal microphone of that size.
TEST(ResourcesWin, TheProgramIconIsTheResourceAtTheSizeAskedForOrTheDrawnMicrophone) {
    HMODULE module = LoadLibraryExW(EXE.c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);
    for (const int side : {16, 20, 32, 48, 256}) {
        const auto image = icon_pixels(kalvoora::win::program_icon(side, module).get());
        EXPECT_EQ(image.width, side);
        EXPECT_EQ(image.height, side);
        EXPECT_NE(image.pixels, kalvoora::raster::mic_icon(side).pixels)
            << side << ": the drawn microphone, not the program's icon";
    }
    FreeLibrary(module);
    for (const int side : {16, 32}) {
        const auto image = icon_pixels(kalvoora::win::program_icon(side).get());
        ASSERT_EQ(image.width, side);
        EXPECT_EQ(image.pixels, kalvoora::raster::mic_icon(side, kalvoora::raster::MIC_TEAL).pixels)
            << side;
    }
}

}  // namespace
