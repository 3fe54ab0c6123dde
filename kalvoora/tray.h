// The tray icon and its menu. The portable half builds the menu's rows from the controller's
// callbacks and keeps whether the icon is shown; the Windows half (tray_win.cpp) draws the
// microphone (raster.h) and shows it with Shell_NotifyIconW and a popup menu on the `tray` thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvoora/app_desktop.h"
#include "kalvoora/base.h"
#include "kalvoora/raster.h"

namespace kalvoora::tray {

using raster::Colour;
using raster::Image;
// The icon's colours: teal while idle, red while recording.
inline constexpr Colour TEAL = raster::MIC_TEAL;
inline constexpr Colour RED = raster::MIC_RED;

// The hotkeys offered in the menu, in menu order.
extern const std::vector<std::string> HOTKEY_CHOICES;

std::string saved_keys_text(const std::vector<std::string>& saved);
std::string tooltip_text(bool recording);
// A label as a Win32 menu shows it: "&" would underline the next character, so it is doubled.
std::string win32_menu_label(std::string_view label);

struct MenuItem {
    enum class Kind { command, separator, submenu };
    enum class Mark { none, radio, check };
    Kind kind = Kind::command;
    std::string label;
    bool enabled = true;
    bool is_default = false;
    Mark mark = Mark::none;
    bool checked = false;
    std::function<void()> action;  // empty: choosing the item does nothing
    std::vector<MenuItem> items;   // a submenu's rows
};
using Menu = std::vector<MenuItem>;

// The menu's rows with their labels and marks as the callbacks give them now.
Menu build_menu(const app::TrayCallbacks& callbacks);
// The row a click on the icon runs.
const MenuItem* default_item(const Menu& menu);

// ---- the icon in the notification area ----

// Clicks on the icon, as the shell reports them: one select per click of a double click, and two
// for Enter. A select within the system's double-click time of the previous one is part of the
// same gesture and ignored, so that a double click does not start a recording and stop it at
// once.
class SelectFilter {
  public:
    // `double_click_seconds` is read at each select: the user may change it meanwhile.
    SelectFilter(base::Clock clock, std::function<double()> double_click_seconds)
        : clock_(std::move(clock)), double_click_seconds_(std::move(double_click_seconds)) {}
    bool accept();  // true: run the default item

  private:
    base::Clock clock_;
    std::function<double()> double_click_seconds_;
    std::optional<double> last_;  // the previous select, accepted or not
};

// The shell's side of the icon (Shell_NotifyIconW on Windows).
class NotifyArea {
  public:
    virtual ~NotifyArea() = default;
    // The icon with its callback and its look; false when the shell did not take it.
    virtual bool add() = 0;
    virtual void modify() = 0;  // the look as it is now
    virtual void remove() = 0;
};

// Whether the icon is shown, for the tray thread and whichever thread stops the tray.
class IconPresence {
  public:
    explicit IconPresence(NotifyArea& area) : area_(area) {}
    // Unless stopped or shown. True when the icon is shown afterwards; false when the shell
    // refused it (the caller tries again later) or the tray was stopped.
    bool show();
    bool needs_retry();      // refused and not stopped
    void update();           // the look, when shown
    void shell_restarted();  // the shell forgot the icon: shown again
    void stop();             // removed, for good

  private:
    NotifyArea& area_;
    std::mutex lock_;
    bool shown_ = false;    // under lock_
    bool stopped_ = false;  // under lock_
};

// The platform's tray icon (Windows only).
std::unique_ptr<app::TrayIcon> make_tray(app::TrayCallbacks callbacks);
// The same with the shell's Shell_NotifyIconW (message, NOTIFYICONDATAW*) replaced: tests of the
// Windows layer put a shell that refuses in front of the real one.
using NotifyCall = std::function<bool(unsigned long message, void* data)>;
std::unique_ptr<app::TrayIcon> make_tray(app::TrayCallbacks callbacks, NotifyCall notify);

}  // namespace kalvoora::tray
