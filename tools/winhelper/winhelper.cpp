// winhelper: small jobs the desktop tests need done from inside Wine.
//
//   winhelper dialog PREFIX SECONDS  waits for a message box whose title starts with PREFIX
//                                    (ASCII: the host's locale may not carry more), prints its
//                                    title and text as UTF-8 and presses OK; status 1 when none
//                                    came
//   winhelper save-key PATH KEY      writes KEY as a key file protected for this Windows user
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "kalvoora/base.h"
#include "kalvoora/keystore.h"

namespace {

using kalvoora::base::narrow;

// The message text is the box's static control that is not the icon.
std::wstring box_text(HWND box) {
    std::wstring text;
    for (HWND child = FindWindowExW(box, nullptr, L"Static", nullptr); child != nullptr;
         child = FindWindowExW(box, child, L"Static", nullptr)) {
        wchar_t buffer[1024] = {};
        if (GetWindowTextW(child, buffer, 1024) > 0) text = buffer;
    }
    return text;
}

struct Search {
    std::wstring prefix;
    HWND found = nullptr;
};

BOOL CALLBACK match_box(HWND hwnd, LPARAM param) {
    auto* search = reinterpret_cast<Search*>(param);
    wchar_t cls[64] = {}, title[256] = {};
    GetClassNameW(hwnd, cls, 64);
    GetWindowTextW(hwnd, title, 256);
    if (std::wstring(cls) == L"#32770" && std::wstring(title).rfind(search->prefix, 0) == 0) {
        search->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

int answer_dialog(const std::wstring& prefix, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        Search search{prefix};
        EnumWindows(match_box, reinterpret_cast<LPARAM>(&search));
        if (HWND box = search.found) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it fill in
            wchar_t title[256] = {};
            GetWindowTextW(box, title, 256);
            const std::string text = narrow(title) + "\n" + narrow(box_text(box)) + "\n";
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
            PostMessageW(box, WM_COMMAND, IDOK, 0);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "no message box titled %s...\n", narrow(prefix).c_str());
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring verb = argc > 1 ? argv[1] : L"";
    try {
        if (verb == L"dialog" && argc == 4)
            return answer_dialog(argv[2], std::stod(narrow(argv[3])));
        if (verb == L"save-key" && argc == 4) {
            kalvoora::keystore::DpapiKeyStore(std::filesystem::path(argv[2]))
                .save_key(narrow(argv[3]));
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "winhelper: %s\n", e.what());
        return 2;
    }
    std::fprintf(stderr, "usage: winhelper dialog TITLE SECONDS | save-key PATH KEY\n");
    return 2;
}
