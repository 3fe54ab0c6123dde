// The tray icon on Windows: Shell_NotifyIconW owned by a hidden window of the `tray` thread, and
// the popup menu built from the menu rows. Other threads only post to that window, so that
// callers holding the controller's lock never wait on the shell.
#include "kalvoora/tray.h"

#include <windows.h>

#include <shellapi.h>
#include <windowsx.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "kalvoora/base.h"
#include "kalvoora/logsetup.h"
#include "kalvoora/win/dpi.h"
#include "kalvoora/win/handles.h"
#include "kalvoora/win/icon.h"
#include "kalvoora/win/window.h"

namespace kalvoora::tray {
namespace {

const logsetup::Logger log{"kalvoora"};

constexpr UINT MSG_NOTIFY = WM_APP + 1;  // from the shell: clicks on the icon
constexpr UINT MSG_RECORDING = WM_APP + 2;
constexpr UINT MSG_REFRESH = WM_APP + 3;
constexpr UINT MSG_STOP = WM_APP + 4;
constexpr UINT ICON_ID = 1;
constexpr UINT_PTR RETRY_TIMER = 1;
// A shell that refused the icon (not up yet at a slow logon) is asked again this often, until
// it takes it: without the icon there is no way to change a setting or to quit.
constexpr UINT RETRY_MS = 2000;
// The icon's identifier: the owner window's class and title.
constexpr const wchar_t* WINDOW_NAME = L"kalvo_ora";
const win::WindowClass TRAY_CLASS{WINDOW_NAME};

void copy_text(wchar_t* field, std::size_t capacity, const std::string& text) {
    const std::wstring w = base::widen(text);
    const std::size_t n = std::min(w.size(), capacity - 1);
    std::copy_n(w.data(), n, field);
    field[n] = L'\0';
}

// The popup menu from the rows; the commands' actions are numbered from 1 in `actions`.
void append_rows(HMENU menu, const Menu& rows, std::vector<std::function<void()>>& actions) {
    for (const MenuItem& row : rows) {
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        if (row.kind == MenuItem::Kind::separator) {
            info.fMask = MIIM_FTYPE;
            info.fType = MFT_SEPARATOR;
            InsertMenuItemW(menu, GetMenuItemCount(menu), TRUE, &info);
            continue;
        }
        std::wstring text = base::widen(win32_menu_label(row.label));
        info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING | MIIM_ID;
        info.fType = MFT_STRING | (row.mark == MenuItem::Mark::radio ? MFT_RADIOCHECK : 0);
        info.fState = (row.enabled ? MFS_ENABLED : MFS_DISABLED) | (row.checked ? MFS_CHECKED : 0) |
                      (row.is_default ? MFS_DEFAULT : 0);
        info.dwTypeData = text.data();
        win::MenuHandle sub;
        if (row.kind == MenuItem::Kind::submenu) {
            sub.reset(CreatePopupMenu());
            if (!sub) continue;
            append_rows(sub.get(), row.items, actions);
            info.fMask |= MIIM_SUBMENU;
            info.hSubMenu = sub.get();
        } else {
            actions.push_back(row.action);
            info.wID = static_cast<UINT>(actions.size());
        }
        // The parent owns the submenu once it holds it.
        if (InsertMenuItemW(menu, GetMenuItemCount(menu), TRUE, &info)) sub.release();
    }
}

bool system_notify(unsigned long message, void* data) {
    return Shell_NotifyIconW(message, static_cast<NOTIFYICONDATAW*>(data)) != FALSE;
}

// The side of the notification area's icons: the system's small-icon size at the primary
// monitor's density, where the taskbar's icons are.
int small_icon_side() {
    const int side = win::system_metric(SM_CXSMICON, win::dpi_at({0, 0}));
    return side > 0 ? side : 16;
}

class WinTray final : public app::TrayIcon, NotifyArea, win::WindowHandler {
  public:
    explicit WinTray(app::TrayCallbacks callbacks, NotifyCall notify)
        : WindowHandler(log, "Loi trong cua so khay"),
          callbacks_(std::move(callbacks)),
          notify_(notify ? std::move(notify) : NotifyCall(system_notify)),
          idle_icon_(win::icon_from_image(raster::mic_icon(small_icon_side(), TEAL))),
          recording_icon_(win::icon_from_image(raster::mic_icon(small_icon_side(), RED))),
          taskbar_created_(RegisterWindowMessageW(L"TaskbarCreated")),
          selects_(base::monotonic_seconds, [] { return GetDoubleClickTime() / 1000.0; }) {}

    ~WinTray() override {
        stop();
        if (!thread_.joinable()) return;
        if (std::this_thread::get_id() == thread_.get_id()) {
            thread_.detach();
            return;
        }
        std::unique_lock<std::mutex> g(end_lock_);
        if (end_cv_.wait_for(g, std::chrono::seconds(5), [this] { return ended_; })) {
            g.unlock();
            thread_.join();
        } else {
            log.error("Luong khay khong dung -> bo qua");
            thread_.detach();
        }
    }

    void start() override {
        if (thread_.joinable()) return;
        thread_ = base::start_thread("tray", [this] { run(); });
        // Bounded: a window that cannot be made leaves the program without a tray, not stuck.
        std::unique_lock<std::mutex> g(end_lock_);
        end_cv_.wait_for(g, std::chrono::seconds(10), [this] { return ready_ || ended_; });
    }

    void stop() override {
        stop_requested_ = true;
        // The icon goes now, from whichever thread asks (the menu's own "Thoát" runs on the
        // tray thread), so none is left behind when the process ends right after.
        presence_.stop();
        post(MSG_STOP);
    }

    void refresh() override { post_once(refresh_pending_, MSG_REFRESH); }

    void set_recording(bool recording) override {
        recording_ = recording;
        post_once(recording_pending_, MSG_RECORDING);
    }

  private:
    void post(UINT message) {
        if (HWND h = hwnd_.load()) PostMessageW(h, message, 0, 0);
    }
    // At most one such message waits in the queue: callers at any rate never fill it.
    void post_once(std::atomic<bool>& pending, UINT message) {
        HWND h = hwnd_.load();
        if (h == nullptr || pending.exchange(true)) return;
        if (!PostMessageW(h, message, 0, 0)) pending = false;
    }

    void run() {
        win::WindowHandle window;
        try {
            // A hidden top-level window, not a message-only one: only top-level windows hear the
            // "TaskbarCreated" broadcast of a restarted shell.
            window =
                win::create_window(TRAY_CLASS, *this, {.style = WS_POPUP, .title = WINDOW_NAME});
        } catch (const std::system_error& e) {
            log.error("Khong tao duoc cua so khay (loi %lu)",
                      static_cast<unsigned long>(e.code().value()));
        }
        if (window) {
            hwnd_ = window.get();
            rebuild();
            if (!stop_requested_) show_icon();
        }
        {
            std::lock_guard<std::mutex> g(end_lock_);
            ready_ = true;
        }
        end_cv_.notify_all();
        if (window && !stop_requested_) {
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        presence_.stop();
        hwnd_ = nullptr;
        window.reset();
        {
            std::lock_guard<std::mutex> g(end_lock_);
            ended_ = true;
        }
        end_cv_.notify_all();
    }

    std::optional<LRESULT> on_message(HWND, UINT msg, WPARAM wp, LPARAM lp) override {
        if (handle(msg, wp, lp)) return 0;
        return std::nullopt;
    }

    // The icon, or a try again in RETRY_MS while the shell refuses it.
    void show_icon() {
        HWND h = hwnd_.load();
        if (presence_.show() || !presence_.needs_retry()) {
            if (h) KillTimer(h, RETRY_TIMER);
            return;
        }
        if (h) SetTimer(h, RETRY_TIMER, RETRY_MS, nullptr);
    }

    // True when the message was handled here.
    bool handle(UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == taskbar_created_ && taskbar_created_ != 0) {
            // The shell restarted and forgot every icon.
            presence_.shell_restarted();
            show_icon();
            return true;
        }
        switch (msg) {
            case WM_TIMER:
                if (wp != RETRY_TIMER) return false;
                show_icon();
                return true;
            case MSG_NOTIFY:
                switch (LOWORD(lp)) {
                    case NIN_SELECT:
                    case NIN_KEYSELECT:
                        if (!selects_.accept()) break;  // the rest of a double click, or Enter
                        if (const MenuItem* item = default_item(menu_)) run_action(item->action);
                        break;
                    case WM_CONTEXTMENU: {
                        POINT at{GET_X_LPARAM(wp), GET_Y_LPARAM(wp)};
                        if (wp == 0) GetCursorPos(&at);
                        show_menu(at);
                        break;
                    }
                    default:
                        break;
                }
                return true;
            case MSG_RECORDING:
                recording_pending_ = false;
                presence_.update();
                rebuild();
                return true;
            case MSG_REFRESH:
                refresh_pending_ = false;
                rebuild();
                return true;
            case MSG_STOP:
                if (in_menu_) EndMenu();
                PostQuitMessage(0);
                return true;
            default:
                return false;
        }
    }

    // Labels and marks as the callbacks give them now; the last good menu stays on failure.
    void rebuild() {
        try {
            menu_ = build_menu(callbacks_);
        } catch (...) {
            log.exception(std::current_exception(), "Khong dung lai duoc menu khay");
        }
    }

    void show_menu(POINT at) {
        if (in_menu_) return;
        win::MenuHandle popup(CreatePopupMenu());
        if (!popup) return;
        std::vector<std::function<void()>> actions;
        append_rows(popup.get(), menu_, actions);
        HWND h = hwnd_.load();
        // Without the foreground the menu would not close when the user clicks elsewhere.
        SetForegroundWindow(h);
        in_menu_ = true;
        const UINT align =
            GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
        const auto chosen = static_cast<UINT>(
            TrackPopupMenuEx(popup.get(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | align,
                             at.x, at.y, h, nullptr));
        in_menu_ = false;
        PostMessageW(h, WM_NULL, 0, 0);  // lets the menu's foreground switch settle
        if (chosen == 0 || chosen > actions.size() || stop_requested_) return;
        run_action(actions[chosen - 1]);
    }

    // A failing action is logged; the tray goes on.
    static void run_action(const std::function<void()>& action) {
        if (!action) return;
        try {
            action();
        } catch (...) {
            log.exception(std::current_exception(), "Loi khi chay muc menu khay");
        }
    }

    NOTIFYICONDATAW icon_data(HWND h) const {
        NOTIFYICONDATAW d{};
        d.cbSize = sizeof d;
        d.hWnd = h;
        d.uID = ICON_ID;
        return d;
    }
    void fill_look(NOTIFYICONDATAW& d) const {
        const bool recording = recording_;
        d.uFlags |= NIF_ICON | NIF_TIP | NIF_SHOWTIP;
        d.hIcon = recording ? recording_icon_.get() : idle_icon_.get();
        copy_text(d.szTip, std::size(d.szTip), tooltip_text(recording));
    }

    // ---- NotifyArea, called by presence_ ----
    bool add() override {
        HWND h = hwnd_.load();
        if (h == nullptr) return false;
        NOTIFYICONDATAW d = icon_data(h);
        d.uFlags = NIF_MESSAGE;
        d.uCallbackMessage = MSG_NOTIFY;
        fill_look(d);
        if (!notify_(NIM_ADD, &d) && !notify_(NIM_MODIFY, &d)) {
            // Tried again every RETRY_MS, and when a shell announces itself ("TaskbarCreated").
            const DWORD error = GetLastError();
            if (refusals_++ == 0) log.warning("Chua hien duoc icon khay (loi %lu)", error);
            return false;
        }
        if (refusals_ > 0) log.info("Da hien icon khay sau %d lan thu lai", refusals_);
        refusals_ = 0;
        d.uVersion = NOTIFYICON_VERSION_4;
        notify_(NIM_SETVERSION, &d);
        return true;
    }

    void modify() override {
        HWND h = hwnd_.load();
        if (h == nullptr) return;
        NOTIFYICONDATAW d = icon_data(h);
        fill_look(d);
        notify_(NIM_MODIFY, &d);  // a failure leaves the old look; nothing else to do
    }

    void remove() override {
        HWND h = hwnd_.load();
        if (h == nullptr) return;
        NOTIFYICONDATAW d = icon_data(h);
        notify_(NIM_DELETE, &d);
    }

    const app::TrayCallbacks callbacks_;
    const NotifyCall notify_;
    const win::IconHandle idle_icon_;
    const win::IconHandle recording_icon_;
    const UINT taskbar_created_;
    std::thread thread_;
    std::atomic<HWND> hwnd_{nullptr};
    std::atomic<bool> recording_{false};
    std::atomic<bool> recording_pending_{false};
    std::atomic<bool> refresh_pending_{false};
    std::atomic<bool> stop_requested_{false};
    IconPresence presence_{*this};
    std::mutex end_lock_;
    std::condition_variable end_cv_;
    bool ready_ = false;    // under end_lock_
    bool ended_ = false;    // under end_lock_
    Menu menu_;             // tray thread only
    bool in_menu_ = false;  // tray thread only
    SelectFilter selects_;  // tray thread only
    int refusals_ = 0;      // tray thread only: adds the shell refused in a row
};

}  // namespace

std::unique_ptr<app::TrayIcon> make_tray(app::TrayCallbacks callbacks) {
    return std::make_unique<WinTray>(std::move(callbacks), nullptr);
}

std::unique_ptr<app::TrayIcon> make_tray(app::TrayCallbacks callbacks, NotifyCall notify) {
    return std::make_unique<WinTray>(std::move(callbacks), notify);
}

}  // namespace kalvoora::tray
