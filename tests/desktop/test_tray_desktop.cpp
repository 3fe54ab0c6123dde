// The tray icon on the real shell calls under Wine: the icon in the notification area, its image
// and tooltip, the popup menu opened and used with the real mouse, and the click on the icon.
// The menu is read in this process (one process cannot read another's menu items).
#include "kalvoora/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "../unit/test_support.h"
#include "desktop_support.h"
#include "kalvoora/config.h"
#include "kalvoora/hotkey.h"
#include "tray_probe.h"

#include <shellapi.h>

namespace kalvoora::tray {
namespace {

using kalvoora::testing::centre_of;
using kalvoora::testing::click_at;
using kalvoora::testing::LogCapture;
using kalvoora::testing::tray_icon_windows;
using kalvoora::testing::visible_popup_menus;
using kalvoora::testing::wait_until;
using kalvoora::testing::window_rect;

// The controller's side, bound as the application binds it: the setters change the settings and
// refresh the tray; the toggle switches the recording display.
struct Controller {
    std::mutex lock;
    std::string mode = config::MODE_CLEAN, provider = config::PROVIDER_OPENAI;
    std::string language = config::LANG_EN, hotkey = "ctrl+alt+f9";
    bool autostart = true;
    std::atomic<bool> recording{false};
    std::atomic<int> toggles{0}, quits{0}, history_opened{0};
    app::TrayIcon* tray = nullptr;

    std::string get(std::string Controller::*field) {
        std::lock_guard<std::mutex> g(lock);
        return this->*field;
    }
    void set(std::string Controller::*field, const std::string& v) {
        {
            std::lock_guard<std::mutex> g(lock);
            this->*field = v;
        }
        tray->refresh();
    }

    app::TrayCallbacks callbacks() {
        app::TrayCallbacks cb;
        cb.get_mode = [this] { return get(&Controller::mode); };
        cb.set_mode = [this](const std::string& v) { set(&Controller::mode, v); };
        cb.get_provider = [this] { return get(&Controller::provider); };
        cb.set_provider = [this](const std::string& v) { set(&Controller::provider, v); };
        cb.get_saved = [] { return std::vector<std::string>{"openai", "gemini"}; };
        cb.get_language = [this] { return get(&Controller::language); };
        cb.set_language = [this](const std::string& v) { set(&Controller::language, v); };
        cb.get_hotkey = [this] { return get(&Controller::hotkey); };
        cb.set_hotkey = [this](const std::string& v) { set(&Controller::hotkey, v); };
        cb.hotkey_label = [](const std::string& h) { return hotkey::hotkey_label(h); };
        cb.get_autostart = [this] { return autostart; };
        cb.toggle_autostart = [] {};
        cb.on_guide = [] {};
        cb.on_change_key = [] {};
        cb.on_repaste = [] {};
        cb.on_history = [this] {
            ++history_opened;
            throw std::runtime_error("notepad is missing");
        };
        cb.on_quit = [this] {
            ++quits;
            tray->stop();
        };
        cb.on_toggle = [this] {
            ++toggles;
            recording = !recording;
            tray->set_recording(recording);
        };
        cb.is_recording = [this] { return recording.load(); };
        return cb;
    }
};

// One row of an open popup menu as Windows holds it.
struct Row {
    std::string label;  // "-" for a separator
    bool radio = false, checked = false, disabled = false, is_default = false;
    HMENU submenu = nullptr;
};

std::vector<Row> read_menu(HMENU menu) {
    std::vector<Row> rows;
    const int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        wchar_t text[256] = {};
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING | MIIM_SUBMENU;
        info.dwTypeData = text;
        info.cch = 255;
        Row row;
        if (!GetMenuItemInfoW(menu, i, TRUE, &info)) {
            row.label = "?";
        } else if (info.fType & MFT_SEPARATOR) {
            row.label = "-";
        } else {
            row.label = base::narrow(text);
            row.radio = (info.fType & MFT_RADIOCHECK) != 0;
            row.checked = (info.fState & MFS_CHECKED) != 0;
            row.disabled = (info.fState & MFS_DISABLED) != 0;
            row.is_default = (info.fState & MFS_DEFAULT) != 0;
            row.submenu = info.hSubMenu;
        }
        rows.push_back(row);
    }
    return rows;
}

std::vector<std::string> labels_of(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.label);
    return out;
}
std::vector<std::string> checked_of(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
        if (r.checked) out.push_back(r.label);
    }
    return out;
}

HMENU menu_of(HWND popup) {
    return reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
}

// The popup window that shows `menu`, once it is on screen.
HWND wait_popup(HMENU menu = nullptr) {
    HWND found = nullptr;
    wait_until(
        [&] {
            for (HWND w : visible_popup_menus()) {
                if (menu == nullptr || menu_of(w) == menu) found = w;
            }
            return found != nullptr;
        },
        10);
    return found;
}

// Clicks the centre of row `index` of the menu shown in `popup`.
bool click_row(HWND popup, int index) {
    RECT r{};
    if (!GetMenuItemRect(popup, menu_of(popup), index, &r)) return false;
    return click_at(centre_of(r), false);
}

// Somewhere on the screen away from the menus and the icons: a click there closes a menu.
constexpr POINT AWAY{1100, 700};

class TrayDesktop : public ::testing::Test {
  protected:
    void SetUp() override {
        before_ = tray_icon_windows().size();
        tray_ = make_tray(controller_.callbacks());
        controller_.tray = tray_.get();
        tray_->start();
        ASSERT_TRUE(wait_until([&] { return tray_icon_windows().size() == before_ + 1; }))
            << "no icon appeared in the notification area";
        icon_ = tray_icon_windows().back();
    }
    void TearDown() override {
        for (int i = 0; i < 3 && !visible_popup_menus().empty(); ++i) {
            click_at(AWAY, false);
            wait_until([] { return visible_popup_menus().empty(); }, 2);
        }
        if (tray_) tray_->stop();
        tray_.reset();
    }

    // Opens the menu with a right click on the icon; its popup window, or null.
    HWND open_menu() {
        const auto r = window_rect(icon_);
        if (!r || !click_at(centre_of(*r), true)) return nullptr;
        return wait_popup();
    }

    // Pixels of the icon on the screen that are near `c`.
    int pixels_like(Colour c) {
        const auto r = window_rect(icon_);
        return r ? kalvoora::testing::screen_pixels_like(*r, c.r, c.g, c.b) : 0;
    }

    // The text of the tooltip the shell shows while the mouse rests on the icon.
    std::string hover_tooltip() {
        const auto r = window_rect(icon_);
        if (!r) return "";
        SetCursorPos(AWAY.x, AWAY.y);
        Sleep(300);
        const POINT c = centre_of(*r);
        SetCursorPos(c.x, c.y);
        Sleep(50);
        SetCursorPos(c.x + 1, c.y);  // a move the icon sees
        std::string text;
        wait_until(
            [&] {
                for (HWND w = FindWindowExW(nullptr, nullptr, L"tooltips_class32", nullptr);
                     w != nullptr; w = FindWindowExW(nullptr, w, L"tooltips_class32", nullptr)) {
                    wchar_t buffer[256] = {};
                    DWORD_PTR got = 0;
                    if (IsWindowVisible(w) &&
                        SendMessageTimeoutW(w, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(buffer),
                                            SMTO_ABORTIFHUNG, 2000, &got) &&
                        got > 0) {
                        text = base::narrow(buffer);
                    }
                }
                return !text.empty();
            },
            8);
        SetCursorPos(AWAY.x, AWAY.y);
        return text;
    }

    Controller controller_;
    std::unique_ptr<app::TrayIcon> tray_;
    std::size_t before_ = 0;
    HWND icon_ = nullptr;
};

TEST_F(TrayDesktop, RecordingSwitchesImageAndTooltipAndStopRemovesTheIcon) {
    ASSERT_TRUE(wait_until([&] { return pixels_like(TEAL) > 10; })) << "the idle icon is not teal";
    EXPECT_EQ(pixels_like(RED), 0);
    EXPECT_EQ(hover_tooltip(), "Vozarí");

    tray_->set_recording(true);
    EXPECT_TRUE(wait_until([&] { return pixels_like(RED) > 10 && pixels_like(TEAL) == 0; }))
        << "the recording icon is not red";
    EXPECT_EQ(hover_tooltip(), "Vozarí – đang nghe");

    tray_->set_recording(false);
    EXPECT_TRUE(wait_until([&] { return pixels_like(TEAL) > 10 && pixels_like(RED) == 0; }));

    // Calls from many threads at any rate neither block nor pile up; the last one counts.
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                tray_->set_recording((i + t) % 2 == 0);
                tray_->refresh();
            }
        });
    }
    for (auto& c : callers) c.join();
    tray_->set_recording(true);
    EXPECT_TRUE(wait_until([&] { return pixels_like(RED) > 10 && pixels_like(TEAL) == 0; }));

    // stop() takes the icon away before it returns.
    tray_->stop();
    EXPECT_EQ(tray_icon_windows().size(), before_);
}

TEST_F(TrayDesktop, TheMenuShowsEveryRowWithItsMarksAndAChoiceMovesTheMark) {
    HWND popup = open_menu();
    ASSERT_NE(popup, nullptr) << "no menu after a right click on the icon";
    // Kept as an artefact: the open menu with its Vietnamese labels.
    const std::string artefacts = std::string(VOZARI_BINARY_DIR) + "/artifacts";
    kalvoora::testing::run_host("/bin/mkdir", {"-p", artefacts});
    EXPECT_EQ(kalvoora::testing::run_host("/usr/bin/import",
                                          {"-window", "root", artefacts + "/tray-menu.png"}),
              0);

    const std::vector<Row> rows = read_menu(menu_of(popup));
    EXPECT_EQ(labels_of(rows), (std::vector<std::string>{
                                   "Bắt đầu nói", "-", "Chế độ", "Bộ nghe", "Ngôn ngữ", "Phím tắt",
                                   "Tự mở khi bật máy", "-", "Dán lại lần trước",
                                   "Thử lại bản ghi vừa rồi", "Lịch sử", "Từ riêng…", "-",
                                   "Đổi khoá…", "Cách dùng", "Thoát"}));
    ASSERT_EQ(rows.size(), 16u);
    EXPECT_TRUE(rows[9].disabled) << "no recording is kept for a retry";
    EXPECT_TRUE(rows[0].is_default);
    EXPECT_TRUE(rows[6].checked);
    EXPECT_FALSE(rows[6].radio);
    for (int i : {2, 3, 4, 5}) ASSERT_NE(rows[i].submenu, nullptr) << rows[i].label;
    const std::vector<Row> modes = read_menu(rows[2].submenu),
                           providers = read_menu(rows[3].submenu);
    const std::vector<Row> languages = read_menu(rows[4].submenu),
                           hotkeys = read_menu(rows[5].submenu);
    EXPECT_EQ(checked_of(modes), std::vector<std::string>{"Viết gọn"});
    EXPECT_EQ(labels_of(providers), (std::vector<std::string>{"Gemini (miễn phí)", "OpenAI", "-",
                                                              "Đã lưu: ✓ Gemini, ✓ OpenAI"}));
    EXPECT_EQ(checked_of(providers), std::vector<std::string>{"OpenAI"});
    EXPECT_TRUE(providers[3].disabled);
    EXPECT_EQ(checked_of(languages), std::vector<std::string>{"English"});
    EXPECT_EQ(labels_of(hotkeys), (std::vector<std::string>{"Ctrl+Shift+Space", "Ctrl+Alt+Space",
                                                            "Ctrl+Alt+F9", "Alt+Shift+Space"}));
    EXPECT_EQ(checked_of(hotkeys), std::vector<std::string>{"Ctrl+Alt+F9"});
    for (const auto& r : modes) EXPECT_TRUE(r.radio) << r.label;

    // "Chế độ" → "Nguyên văn" with the mouse.
    HMENU mode_menu = rows[2].submenu;
    ASSERT_TRUE(click_row(popup, 2));
    HWND sub = wait_popup(mode_menu);
    ASSERT_NE(sub, nullptr) << "the submenu did not open";
    ASSERT_TRUE(click_row(sub, 1));
    ASSERT_TRUE(wait_until([&] { return controller_.get(&Controller::mode) == config::MODE_RAW; }));
    ASSERT_TRUE(wait_until([] { return visible_popup_menus().empty(); }, 5))
        << "the menu stayed open";

    // The next menu marks the new mode.
    popup = open_menu();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(checked_of(read_menu(read_menu(menu_of(popup))[2].submenu)),
              std::vector<std::string>{"Nguyên văn"});
    // A click elsewhere closes it without choosing anything.
    ASSERT_TRUE(click_at(AWAY, false));
    EXPECT_TRUE(wait_until([] { return visible_popup_menus().empty(); }, 5))
        << "a click away left the menu open";
    EXPECT_EQ(controller_.toggles.load(), 0);
}

TEST_F(TrayDesktop, AClickOnTheIconStartsARecordingAndASecondStopsIt) {
    const auto r = window_rect(icon_);
    ASSERT_TRUE(r);
    ASSERT_TRUE(click_at(centre_of(*r), false));
    ASSERT_TRUE(wait_until([&] { return controller_.toggles.load() == 1; }))
        << "the click ran nothing";
    EXPECT_TRUE(controller_.recording.load());
    EXPECT_TRUE(wait_until([&] { return pixels_like(RED) > 10; }));
    // The recording label, as the menu now shows it.
    HWND popup = open_menu();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(read_menu(menu_of(popup))[0].label, "Dừng && dán");
    ASSERT_TRUE(click_at(AWAY, false));
    ASSERT_TRUE(wait_until([] { return visible_popup_menus().empty(); }, 5));

    Sleep(GetDoubleClickTime() + 200);  // a separate click, not a double click
    ASSERT_TRUE(click_at(centre_of(*r), false));
    ASSERT_TRUE(wait_until([&] { return controller_.toggles.load() == 2; }));
    EXPECT_FALSE(controller_.recording.load());
    EXPECT_TRUE(wait_until([&] { return pixels_like(TEAL) > 10 && pixels_like(RED) == 0; }));
}

// A double click and a triple click, each within the system's double-click time, are one click:
// a recording starts and only the next click, after that time, stops it.
TEST_F(TrayDesktop, ADoubleOrTripleClickOnTheIconIsOneToggle) {
    const auto r = window_rect(icon_);
    ASSERT_TRUE(r);
    const UINT gap = GetDoubleClickTime() / 4;
    for (int clicks : {2, 3}) {
        SCOPED_TRACE(clicks);
        const int before = controller_.toggles.load();
        for (int i = 0; i < clicks; ++i) {
            if (i > 0) Sleep(gap);
            ASSERT_TRUE(click_at(centre_of(*r), false));
        }
        ASSERT_TRUE(wait_until([&] { return controller_.toggles.load() > before; }))
            << "the clicks ran nothing";
        Sleep(GetDoubleClickTime() + 300);  // any late select of the same gesture has come
        EXPECT_EQ(controller_.toggles.load(), before + 1);
    }
    EXPECT_FALSE(controller_.recording.load())
        << "started by the double click, stopped by the triple";
}

TEST_F(TrayDesktop, AFailingActionIsLoggedAndTheTrayGoesOn) {
    LogCapture logs;
    HWND popup = open_menu();
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(click_row(popup, 10));  // "Lịch sử", whose action throws here
    ASSERT_TRUE(wait_until([&] { return controller_.history_opened.load() == 1; }));
    EXPECT_TRUE(
        wait_until([&] { return logs.has(logsetup::Level::error, "Loi khi chay muc menu khay"); }));
    // Still answering: the menu opens again, and "Thoát" ends the tray with its icon.
    ASSERT_TRUE(wait_until([] { return visible_popup_menus().empty(); }, 5));
    popup = open_menu();
    ASSERT_NE(popup, nullptr) << "the tray stopped answering after a failed action";
    ASSERT_TRUE(click_row(popup, 15));  // "Thoát"
    ASSERT_TRUE(wait_until([&] { return controller_.quits.load() == 1; }));
    EXPECT_TRUE(wait_until([&] { return tray_icon_windows().size() == before_; }));
}

TEST_F(TrayDesktop, StopFromAnotherThreadWhileTheMenuIsOpenClosesItAndEndsTheTrayThread) {
    LogCapture logs;
    ASSERT_NE(open_menu(), nullptr);
    tray_->stop();  // as the exit timer does
    EXPECT_EQ(tray_icon_windows().size(), before_) << "the icon outlived stop()";
    EXPECT_TRUE(wait_until([] { return visible_popup_menus().empty(); }, 5))
        << "the menu stayed open";
    tray_.reset();  // waits, bounded, for the tray thread to end
    EXPECT_TRUE(logs.messages(logsetup::Level::error).empty());
    EXPECT_EQ(FindWindowW(L"kalvo_ora", L"kalvo_ora"), nullptr) << "the tray's window outlived it";
}

TEST_F(TrayDesktop, ARestartedShellGetsTheIconBack) {
    // The shell forgets the icon, then announces itself as a restarted shell does.
    HWND owner = FindWindowW(L"kalvo_ora", L"kalvo_ora");
    ASSERT_NE(owner, nullptr);
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = owner;
    d.uID = 1;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &d));
    ASSERT_TRUE(wait_until([&] { return tray_icon_windows().size() == before_; }));
    SendMessageTimeoutW(owner, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0, SMTO_ABORTIFHUNG,
                        5000, nullptr);
    ASSERT_TRUE(wait_until([&] { return tray_icon_windows().size() == before_ + 1; }))
        << "the icon was not re-added";
    icon_ = tray_icon_windows().back();
    EXPECT_NE(open_menu(), nullptr) << "the re-added icon has no menu";
}

// At a slow logon the shell is not up yet and refuses the icon: the tray asks again every 2 s,
// and the icon appears, with its menu, once the shell takes it.
TEST(TrayDesktopShell, AnIconTheShellRefusedTwiceAppearsAtTheThirdTry) {
    LogCapture logs;
    Controller controller;
    const std::size_t before = tray_icon_windows().size();
    std::atomic<int> adds{0};
    std::vector<double> tried_at;  // the tray thread only, read after it stopped
    const auto started = std::chrono::steady_clock::now();
    auto tray = make_tray(controller.callbacks(), [&](unsigned long message, void* data) {
        if (message == NIM_ADD) {
            tried_at.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            if (++adds <= 2) {
                SetLastError(ERROR_TIMEOUT);
                return false;
            }
        }
        // A refused add is followed by a modify, which the shell refuses as well.
        if (message == NIM_MODIFY && adds <= 2) {
            SetLastError(ERROR_TIMEOUT);
            return false;
        }
        return Shell_NotifyIconW(message, static_cast<NOTIFYICONDATAW*>(data)) != FALSE;
    });
    controller.tray = tray.get();
    tray->start();
    EXPECT_TRUE(wait_until([&] { return tray_icon_windows().size() == before + 1; }, 15))
        << "no icon after the shell gave in";
    EXPECT_EQ(adds.load(), 3);
    EXPECT_TRUE(logs.has(logsetup::Level::warning, "Chua hien duoc icon khay (loi 1460)"));
    EXPECT_TRUE(wait_until(
        [&] { return logs.has(logsetup::Level::info, "Da hien icon khay sau 2 lan thu lai"); }));
    Sleep(2500);
    tray->stop();
    tray.reset();
    EXPECT_EQ(tray_icon_windows().size(), before);
    ASSERT_EQ(tried_at.size(), 3u) << "tried again after the icon was shown";
    for (std::size_t i = 1; i < tried_at.size(); ++i) {
        EXPECT_NEAR(tried_at[i] - tried_at[i - 1], 2.0, 0.5) << "try " << i;
    }
}

}  // namespace
}  // namespace kalvoora::tray
