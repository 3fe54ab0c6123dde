// The key window on Windows: a top-level window owned by the GUI loop's root window, with GDI
// controls laid out from top to bottom at the monitor's scale, owner-drawn flat buttons, a masked
// edit and the eye icons of the portable half. Enter, Escape and Tab arrive through
// IsDialogMessage in the GUI loop, which looks for the window property set here. This file is
// the window, its messages and the view the flow drives; the controls and their drawing, and
// their layout, have files of their own (keywindow_win.h).
#include <windows.h>

#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "kalvoora/base.h"
#include "kalvoora/config.h"
#include "kalvoora/keywindow.h"
#include "kalvoora/keywindow_win.h"
#include "kalvoora/logsetup.h"
#include "kalvoora/shell.h"
#include "kalvoora/win/dpi.h"
#include "kalvoora/win/handles.h"
#include "kalvoora/win/icon.h"
#include "kalvoora/win/timers.h"
#include "kalvoora/win/window.h"

namespace kalvoora::keywindow {

namespace {

using namespace native;

const logsetup::Logger _log{"kalvoora.keywindow"};
const win::WindowClass KEY_CLASS{L"VozariKeyWindow", IDC_ARROW};
// The GUI loop hands the messages of windows with this property to IsDialogMessageW.
constexpr wchar_t DIALOG_PROP[] = L"VozariDialog";
constexpr int ID_MENU_PASTE = 1;

void _wipe(std::wstring& w) {
    if (!w.empty()) SecureZeroMemory(w.data(), w.size() * sizeof(wchar_t));
    w.clear();
}

class WinKeyView : public View, win::WindowHandler {
  public:
    WinKeyView(KeyWindow& model, HWND root)
        : WindowHandler(_log, "Loi tren man dan khoa"),
          model_(model),
          dpi_(win::dpi_of(root)),
          controls_(dpi_) {
        // Owned from its making: a failure further on destroys it with this object.
        window_ = win::create_window(
            KEY_CLASS, *this,
            {.ex_style = WS_EX_APPWINDOW | WS_EX_CONTROLPARENT,
             .style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN,
             .title = base::widen(config::APP_NAME),
             .parent = root,
             .width = 100,
             .height = 100});
        SetPropW(_hwnd(), DIALOG_PROP, reinterpret_cast<HANDLE>(1));
        _set_icons();
        controls_.create(_hwnd());
        edit_ = controls_.at(ID_EDIT).hwnd;
        win::subclass(edit_, *this);  // for its context menu
        _layout();
    }

    // ---- View ----
    std::string entry_text() override {
        std::wstring w(static_cast<size_t>(GetWindowTextLengthW(edit_)) + 1, L'\0');
        w.resize(static_cast<size_t>(GetWindowTextW(edit_, w.data(), static_cast<int>(w.size()))));
        std::string text = base::narrow(w);
        _wipe(w);
        return text;
    }
    void set_entry_text(const std::string& text) override {
        if (!edit_) return;
        std::wstring w = base::widen(text);
        SetWindowTextW(edit_, w.c_str());
        _wipe(w);
    }
    void set_status(const std::string& text, const std::string& colour) override {
        controls_.set_status_colour(colour);
        _set_text(ID_STATUS, text);
        _layout();
        InvalidateRect(_item(ID_STATUS), nullptr, TRUE);
    }
    void set_checking(bool checking) override {
        _set_text(ID_CHECK, checking ? CHECKING_LABEL : CHECK_LABEL);
        EnableWindow(_item(ID_CHECK), !checking);
        EnableWindow(_item(ID_RADIO_GEMINI), !checking);
        EnableWindow(_item(ID_RADIO_OPENAI), !checking);
    }
    void set_billing_visible(bool visible) override {
        billing_visible_ = visible;
        _layout();
    }
    void set_delete_visible(bool visible) override {
        delete_visible_ = visible;
        _layout();
    }
    void show_panel(const std::string&, const std::vector<std::string>& texts,
                    const std::string& hint) override {
        for (size_t i = 0; i < texts.size() && i < 3; ++i)
            _set_text(ID_PAGE + static_cast<int>(i), texts[i]);
        _set_text(ID_HINT, hint);
        _layout();
    }
    void select_radio(const std::string& provider) override {
        CheckRadioButton(_hwnd(), ID_RADIO_GEMINI, ID_RADIO_OPENAI,
                         provider == "openai" ? ID_RADIO_OPENAI : ID_RADIO_GEMINI);
    }
    void set_masked(bool masked) override {
        controls_.set_masked(masked);
        SendMessageW(edit_, EM_SETPASSWORDCHAR, masked ? MASK_CHAR : 0, 0);
        InvalidateRect(edit_, nullptr, TRUE);
        InvalidateRect(_item(ID_EYE), nullptr, TRUE);
    }
    std::optional<std::string> clipboard_text() override {
        if (!OpenClipboard(_hwnd())) return std::nullopt;
        std::optional<std::string> text;
        if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
            // Another program's block need not end in a NUL: read no further than its size.
            if (const void* p = GlobalLock(data)) {
                text = clipboard_block_text(p, GlobalSize(data));
                GlobalUnlock(data);
            }
        }
        CloseClipboard();
        return text;
    }
    bool confirm(const std::string& title, const std::string& text) override {
        const std::wstring t = base::widen(title), body = base::widen(text);
        return MessageBoxW(_hwnd(), body.c_str(), t.c_str(),
                           MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
    }
    void bring_to_front() override {
        if (!_hwnd()) return;
        // Placed once, at its first showing, when the panel has given it its full size.
        if (!placed_) {
            placed_ = true;
            place(_hwnd());
        }
        if (IsIconic(_hwnd())) ShowWindow(_hwnd(), SW_RESTORE);
        ShowWindow(_hwnd(), SW_SHOW);
        SetWindowPos(_hwnd(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        SetForegroundWindow(_hwnd());
        SetActiveWindow(_hwnd());
        SetFocus(edit_);
    }
    void end_topmost() override {
        if (_hwnd()) {
            SetWindowPos(_hwnd(), HWND_NOTOPMOST, 0, 0, 0, 0,
                         SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        }
    }
    void destroy() override {
        if (!window_) return;
        // What the window's end sends goes to the default handling (on_message).
        HWND h = window_.release();
        edit_ = nullptr;
        RemovePropW(h, DIALOG_PROP);
        if (!DestroyWindow(h)) {
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "DestroyWindow");
        }
    }

    // A one-shot timer on this window; dropped when the window goes.
    void schedule(double seconds, std::function<void()> callback) {
        if (window_) timers_.schedule(_hwnd(), seconds, std::move(callback));
    }

  private:
    HWND _hwnd() const { return window_.get(); }
    HWND _item(int id) const { return GetDlgItem(_hwnd(), id); }

    void _set_text(int id, const std::string& text) {
        SetWindowTextW(_item(id), base::widen(text).c_str());
    }

    // The program's icon at the window's sizes for its DPI; the old ones go once replaced.
    void _set_icons() {
        win::IconHandle big = win::program_icon(win::system_metric(SM_CXICON, dpi_));
        win::IconHandle small = win::program_icon(win::system_metric(SM_CXSMICON, dpi_));
        if (big) SendMessageW(_hwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big.get()));
        if (small) {
            SendMessageW(_hwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small.get()));
        }
        big_icon_ = std::move(big);
        small_icon_ = std::move(small);
    }

    void _layout() {
        if (!_hwnd()) return;
        layout_ = lay_out(_hwnd(), controls_, billing_visible_, delete_visible_);
        apply(_hwnd(), controls_, layout_);
    }

    void _command(int id, int code) {
        switch (id) {
            case IDOK:
                // Enter: a check from the key field only.
                if (GetFocus() == edit_) model_.check();
                return;
            case IDCANCEL:
                model_.close();
                return;
            case ID_RADIO_GEMINI:
            case ID_RADIO_OPENAI:
                if (code == BN_CLICKED) {
                    const std::string p = id == ID_RADIO_OPENAI ? "openai" : "gemini";
                    if (p != model_.provider()) model_.on_radio(p);
                }
                return;
            case ID_PAGE:
                model_.open_page();
                return;
            case ID_EYE:
                model_.toggle_show();
                return;
            case ID_CHECK:
                model_.check();
                return;
            case ID_BILLING:
                model_.open_billing();
                return;
            case ID_GUIDE:
                if (code == STN_CLICKED) model_.open_guide();
                return;
            case ID_DELETE:
                if (code == STN_CLICKED) model_.delete_key();
                return;
            case ID_EDIT:
                if (code == EN_SETFOCUS && row_focus_) {
                    row_focus_ = false;
                    InvalidateRect(_hwnd(), &layout_.row, FALSE);
                }
                return;
            default:
                return;
        }
    }

    bool _hand_cursor(HWND over) const {
        for (int id : {ID_RADIO_GEMINI, ID_RADIO_OPENAI, ID_PAGE, ID_EYE, ID_CHECK, ID_BILLING,
                       ID_GUIDE, ID_DELETE}) {
            if (over == _item(id)) return true;
        }
        return false;
    }

    void _context_menu(POINT at) {
        const win::MenuHandle menu(CreatePopupMenu());
        if (!menu) return;
        AppendMenuW(menu.get(), MF_STRING, ID_MENU_PASTE, base::widen(PASTE_ITEM).c_str());
        if (at.x == -1 && at.y == -1) {  // from the keyboard: at the field
            RECT r{};
            GetWindowRect(edit_, &r);
            at = {r.left, r.bottom};
        }
        const int chosen =
            TrackPopupMenu(menu.get(), TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y,
                           0, _hwnd(), nullptr);
        // The menu ran its own loop: a queued close may have run; the model knows.
        if (chosen == ID_MENU_PASTE) model_.paste_from_clipboard();
    }

    void _dpi_changed(UINT dpi, const RECT* suggested) {
        dpi_ = dpi;
        controls_.set_dpi(dpi);
        _set_icons();
        if (suggested) {
            SetWindowPos(_hwnd(), nullptr, suggested->left, suggested->top, 0, 0,
                         SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        _layout();
    }

    std::optional<LRESULT> _handle(UINT message, WPARAM wparam, LPARAM lparam) {
        switch (message) {
            case WM_PAINT:
                controls_.paint(_hwnd(), layout_.panel, layout_.row,
                                row_focus_ && GetFocus() == _hwnd());
                return 0;
            case WM_TIMER:
                timers_.fire(_hwnd(), static_cast<UINT_PTR>(wparam));
                return 0;
            case WM_ERASEBKGND:
                return 1;
            case WM_CTLCOLORSTATIC:
            case WM_CTLCOLOREDIT:
            case WM_CTLCOLORBTN:
                return controls_.colour(reinterpret_cast<HDC>(wparam),
                                        reinterpret_cast<HWND>(lparam));
            case WM_DRAWITEM:
                controls_.draw(*reinterpret_cast<DRAWITEMSTRUCT*>(lparam));
                return TRUE;
            case WM_COMMAND:
                _command(LOWORD(wparam), HIWORD(wparam));
                return 0;
            case WM_SETCURSOR:
                if (_hand_cursor(reinterpret_cast<HWND>(wparam))) {
                    SetCursor(LoadCursorW(nullptr, IDC_HAND));
                    return TRUE;
                }
                break;
            case WM_LBUTTONDOWN: {
                const POINT p{static_cast<short>(LOWORD(lparam)),
                              static_cast<short>(HIWORD(lparam))};
                // A click on the key row's own padding gives the row the focus (teal border).
                if (PtInRect(&layout_.row, p)) {
                    row_focus_ = true;
                    SetFocus(_hwnd());
                    InvalidateRect(_hwnd(), &layout_.row, FALSE);
                    return 0;
                }
                break;
            }
            case WM_KILLFOCUS:
                if (row_focus_) {
                    row_focus_ = false;
                    InvalidateRect(_hwnd(), &layout_.row, FALSE);
                }
                break;
            case WM_ACTIVATE:
                // As a dialog does: the control that had the focus gets it back.
                if (LOWORD(wparam) == WA_INACTIVE) {
                    HWND focus = GetFocus();
                    if (focus && IsChild(_hwnd(), focus)) last_focus_ = focus;
                } else {
                    SetFocus(last_focus_ && IsWindow(last_focus_) ? last_focus_ : edit_);
                }
                return 0;
            case WM_CLOSE:
                model_.close();
                return 0;
            case 0x02E0: {  // WM_DPICHANGED
                _dpi_changed(HIWORD(wparam), reinterpret_cast<const RECT*>(lparam));
                return 0;
            }
            default:
                break;
        }
        return std::nullopt;
    }

    std::optional<LRESULT> on_message(HWND window, UINT message, WPARAM wparam,
                                      LPARAM lparam) override {
        if (edit_ && window == edit_) {
            if (message != WM_CONTEXTMENU) return std::nullopt;
            _context_menu({static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))});
            return 0;
        }
        // Nothing while the window is being made, or once destroy() let it go.
        if (!window_ || window != _hwnd()) return std::nullopt;
        if (message == WM_NCDESTROY) {  // destroyed with its owner
            window_.release();
            edit_ = nullptr;
            return std::nullopt;
        }
        return _handle(message, wparam, lparam);
    }

    KeyWindow& model_;
    HWND edit_ = nullptr;
    HWND last_focus_ = nullptr;
    win::IconHandle big_icon_, small_icon_;
    UINT dpi_ = 96;
    Controls controls_;
    Layout layout_;
    bool placed_ = false;
    bool billing_visible_ = false, delete_visible_ = false, row_focus_ = false;
    win::Timers timers_;
    // Last: it goes first, while everything its messages use is still there.
    win::WindowHandle window_;
};

}  // namespace

std::shared_ptr<app::KeyWindow> make_key_window(app::KeyWindowArgs args) {
    HWND root = static_cast<HWND>(args.root);
    Environment env;
    // The view's own timers, once it exists.
    auto view_box = std::make_shared<WinKeyView*>(nullptr);
    env.schedule = [view_box](double seconds, std::function<void()> callback) {
        if (*view_box) (*view_box)->schedule(seconds, std::move(callback));
    };
    env.open_url = shell::open_url;
    env.wipe = [](std::string& s) {
        if (!s.empty()) SecureZeroMemory(s.data(), s.size());
        s.clear();
    };
    auto window = std::make_shared<KeyWindow>(std::move(args), std::move(env));
    auto view = std::make_unique<WinKeyView>(*window, root);
    *view_box = view.get();
    window->attach(std::move(view));
    return window;
}

}  // namespace kalvoora::keywindow
