// The key window on Windows: a top-level window owned by the GUI loop's root window, with GDI
// controls laid out from top to bottom at the monitor's scale, owner-drawn flat buttons, a masked
// edit and the eye icons of the portable half. Enter, Escape and Tab arrive through
// IsDialogMessage in the GUI loop, which looks for the window property set here.
#include <windows.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include "kalvoora/base.h"
#include "kalvoora/config.h"
#include "kalvoora/keywindow.h"
#include "kalvoora/logsetup.h"
#include "kalvoora/raster.h"
#include "kalvoora/shell.h"
#include "kalvoora/win/dpi.h"
#include "kalvoora/win/handles.h"
#include "kalvoora/win/icon.h"
#include "kalvoora/win/timers.h"
#include "kalvoora/win/window.h"

namespace kalvoora::keywindow {

namespace {

const logsetup::Logger _log{"kalvoora.keywindow"};
const win::WindowClass KEY_CLASS{L"VozariKeyWindow", IDC_ARROW};
// The GUI loop hands the messages of windows with this property to IsDialogMessageW.
constexpr wchar_t DIALOG_PROP[] = L"VozariDialog";
constexpr wchar_t MASK_CHAR = 0x2022;  // "•"

// The order matters. select_radio passes the two radio ids to CheckRadioButton as a range, and
// show_panel counts on from ID_PAGE to the two panel texts, so these neighbours must stay
// consecutive. The ids also serve as child window ids for GetDlgItem and WM_COMMAND.
enum Id : int {
    ID_HEADING = 100,
    ID_PROMPT,
    ID_RADIO_GEMINI,
    ID_RADIO_OPENAI,
    ID_TIP,
    ID_PAGE,
    ID_PANEL_TEXT1,
    ID_PANEL_TEXT2,
    ID_HINT,
    ID_EDIT,
    ID_EYE,
    ID_CHECK,
    ID_STATUS,
    ID_BILLING,
    ID_GUIDE,
    ID_DELETE,
    ID_VERSION,
    // This is the same number as IDOK, which _command treats as Enter. They don't clash because
    // _context_menu takes the choice from TrackPopupMenu's return value, and no WM_COMMAND is sent
    // for it.
    ID_MENU_PASTE = 1,
};

// A COLORREF keeps red in its lowest byte, the reverse of the pixel words built in _draw_eye, so
// the two forms can't be exchanged.
COLORREF _rgb(const char* hex) {
    const raster::Colour c = raster::colour_of(hex);
    return RGB(c.r, c.g, c.b);
}

// Zeroes the characters before clear(), which by itself would only set the length to 0 and leave
// them in the buffer. SecureZeroMemory is used because a plain memset just before the string dies
// may be optimised away. It covers size() characters, so wipe before shortening a string that
// holds a key.
void _wipe(std::wstring& w) {
    if (!w.empty()) SecureZeroMemory(w.data(), w.size() * sizeof(wchar_t));
    w.clear();
}

// Fonts of the window at one DPI; sizes in points.
struct Fonts {
    win::GdiObject title, body, bold, small, button, link;
    // Makes the whole set anew for a DPI. The handles that controls and Control::font hold come
    // from here, so after another call they must be given the new ones.
    void make(UINT dpi) {
        auto font = [dpi](int points, int weight, bool underline) {
            // The negative height asks for a character height rather than a cell height, which is
            // what a point size means. MulDiv rounds to nearest: 11 points at 96 dpi is 11 * 96 /
            // 72 = 14.67, so 15 pixels, and at 144 dpi it is 22.
            return win::GdiObject(CreateFontW(-MulDiv(points, static_cast<int>(dpi), 72), 0, 0, 0,
                                              weight, FALSE, underline, FALSE, DEFAULT_CHARSET,
                                              OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                              CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI"));
        };
        title = font(18, FW_BOLD, false);
        body = font(11, FW_NORMAL, false);
        bold = font(11, FW_BOLD, false);
        small = font(10, FW_NORMAL, false);
        button = font(11, FW_BOLD, false);
        link = font(10, FW_NORMAL, true);
    }
};

// The Win32 half of the key window. The model calls the View overrides to change what is shown,
// and on_message turns window messages into calls on the model. Changes to text or visibility that
// affect sizes go through _layout, which also sets the rectangles that painting and hit testing
// use. Once window_ is empty, messages get default handling and timers are refused.
class WinKeyView : public View, win::WindowHandler {
  public:
    // The order counts: DPI, scale, fonts and brushes come first because creating and measuring
    // the controls needs them. The 100 by 100 size is a placeholder that _layout replaces. The
    // window is not shown here; bring_to_front does that.
    WinKeyView(KeyWindow& model, HWND root)
        : WindowHandler(_log, "Loi tren man dan khoa"), model_(model) {
        dpi_ = win::dpi_of(root);
        scale_ = scale_for_dpi(dpi_);
        fonts_.make(dpi_);
        field_brush_.reset(CreateSolidBrush(_rgb(FIELD)));
        bg_brush_.reset(CreateSolidBrush(_rgb(BG)));
        // Owned from its making: a failure further on destroys it with this object.
        window_ = win::create_window(
            KEY_CLASS, *this,
            {.ex_style = WS_EX_APPWINDOW | WS_EX_CONTROLPARENT,
             .style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN,
             .title = base::widen(config::APP_NAME),
             .parent = root,
             .width = 100,
             .height = 100});
        // The value 1 has no meaning beyond being non-null, since GetPropW returns null for a
        // missing property. destroy() removes the property again.
        SetPropW(_hwnd(), DIALOG_PROP, reinterpret_cast<HANDLE>(1));
        _set_icons();
        _create_controls();
        _layout();
    }

    // ---- View ----
    std::string entry_text() override {
        // The buffer has one character more than the text for the terminating NUL that
        // GetWindowTextW writes, and is then cut to the count copied: 5 characters need a buffer
        // of 6 and leave a string of 5. The wide copy is wiped after conversion; the narrow one
        // returned is the caller's to wipe.
        std::wstring w(static_cast<size_t>(GetWindowTextLengthW(edit_)) + 1, L'\0');
        w.resize(static_cast<size_t>(GetWindowTextW(edit_, w.data(), static_cast<int>(w.size()))));
        std::string text = base::narrow(w);
        _wipe(w);
        return text;
    }
    void set_entry_text(const std::string& text) override {
        // destroy() and the end of the owner both clear edit_, so a late call from the model does
        // nothing.
        if (!edit_) return;
        std::wstring w = base::widen(text);
        SetWindowTextW(edit_, w.c_str());
        _wipe(w);
    }
    void set_status(const std::string& text, const std::string& colour) override {
        // The status control is drawn by _draw_status, which reads this field, so the colour is
        // set before the text and the layout cause a redraw.
        status_colour_ = _rgb(colour.c_str());
        _set_text(ID_STATUS, text);
        // A new text can wrap to a different number of lines, which moves the controls below it
        // and changes the window's height.
        _layout();
        InvalidateRect(_item(ID_STATUS), nullptr, TRUE);
    }
    // The radio buttons are disabled along with the check button, so the provider can't be
    // switched by a click while a check is running.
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
        // Text 0 goes to the page button, 1 and 2 to the panel's two lines. Further texts are
        // ignored, and with fewer than three the remaining controls keep their old text.
        for (size_t i = 0; i < texts.size() && i < 3; ++i)
            _set_text(ID_PAGE + static_cast<int>(i), texts[i]);
        _set_text(ID_HINT, hint);
        _layout();
    }
    void select_radio(const std::string& provider) override {
        CheckRadioButton(_hwnd(), ID_RADIO_GEMINI, ID_RADIO_OPENAI,
                         provider == "openai" ? ID_RADIO_OPENAI : ID_RADIO_GEMINI);
    }
    // A password character of 0 makes the edit show its text plainly. The edit doesn't repaint by
    // itself on this message, hence the invalidation; the eye is redrawn because its icon depends
    // on masked_.
    void set_masked(bool masked) override {
        masked_ = masked;
        SendMessageW(edit_, EM_SETPASSWORDCHAR, masked ? MASK_CHAR : 0, 0);
        InvalidateRect(edit_, nullptr, TRUE);
        InvalidateRect(_item(ID_EYE), nullptr, TRUE);
    }
    // Returns nullopt when another program holds the clipboard open, when it has no Unicode text
    // or when the block can't be locked. The data handle belongs to the clipboard, so it is
    // unlocked but not freed, and the text is copied out before the clipboard is closed.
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
    // MB_DEFBUTTON2 makes No the default, so pressing Enter without choosing declines. Anything
    // other than Yes, including a failed message box, counts as a refusal.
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
            _place();
        }
        if (IsIconic(_hwnd())) ShowWindow(_hwnd(), SW_RESTORE);
        ShowWindow(_hwnd(), SW_SHOW);
        // Topmost lifts the window above others even if Windows refuses the foreground change. It
        // stays topmost until end_topmost is called.
        SetWindowPos(_hwnd(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        SetForegroundWindow(_hwnd());
        SetActiveWindow(_hwnd());
        // This comes after activation because WM_ACTIVATE gives the focus back to the last focused
        // control; bringing the window to the front should end in the key field instead.
        SetFocus(edit_);
    }
    void end_topmost() override {
        if (_hwnd()) {
            // SWP_NOACTIVATE keeps this from taking the focus back if the user has moved to
            // another window in the meantime.
            SetWindowPos(_hwnd(), HWND_NOTOPMOST, 0, 0, 0, 0,
                         SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        }
    }
    // window_ and edit_ are emptied before DestroyWindow, because that call sends messages
    // synchronously and on_message must no longer pass them to _handle. The handle lives on in h
    // for the two calls that still need it. A second call returns at once.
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
        // A callback scheduled after the window has gone is dropped without being run.
        if (window_) timers_.schedule(_hwnd(), seconds, std::move(callback));
    }

  private:
    // What a control needs for measuring and colouring. The font is borrowed from fonts_, not
    // owned. wrap_width stays in 96-dpi pixels and is scaled at each use, so it doesn't depend on
    // the scale at creation.
    struct Control {
        HWND hwnd = nullptr;
        HFONT font = nullptr;
        COLORREF colour = 0;
        bool on_field = false;  // drawn on the panel's or the key row's background
        bool wrap = false;
        int wrap_width = 0;  // 96-dpi pixels
    };

    HWND _hwnd() const { return window_.get(); }
    int _s(int size96) const { return scaled(size96, scale_); }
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

    // Creates a child at a dummy position and size, which _layout corrects, and records it in
    // controls_. For a child window the HMENU argument carries the id. A failure throws, and so
    // abandons the constructor when it comes from there.
    HWND _add(int id, const wchar_t* cls, const std::string& text, DWORD style, HFONT font,
              const char* colour, bool on_field = false, int wrap_width = 0) {
        HWND h = CreateWindowExW(
            0, cls, base::widen(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, _hwnd(),
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
        if (!h) {
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "CreateWindowExW");
        }
        SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        controls_[id] = {h, font, _rgb(colour), on_field, wrap_width > 0, wrap_width};
        return h;
    }

    static HFONT _f(const win::GdiObject& o) { return static_cast<HFONT>(o.get()); }
    HBRUSH _brush(const win::GdiObject& o) const { return static_cast<HBRUSH>(o.get()); }

    // The creation order is also the Tab order. WS_GROUP starts a group that runs to the next
    // control having it, so the arrow keys and the automatic radio behaviour join the two radio
    // buttons and stop before the page button.
    void _create_controls() {
        const std::string app = config::APP_NAME;
        _add(ID_HEADING, L"STATIC", app, SS_LEFT | SS_NOPREFIX, _f(fonts_.title), TEAL_DARK);
        _add(ID_PROMPT, L"STATIC", PROMPT, SS_LEFT | SS_NOPREFIX, _f(fonts_.body), INK);
        _add(ID_RADIO_GEMINI, L"BUTTON", PROVIDER_CHOICES[0].label,
             BS_AUTORADIOBUTTON | WS_TABSTOP | WS_GROUP, _f(fonts_.bold), INK);
        _add(ID_RADIO_OPENAI, L"BUTTON", PROVIDER_CHOICES[1].label, BS_AUTORADIOBUTTON,
             _f(fonts_.bold), INK);
        _add(ID_TIP, L"STATIC", TIP_BOTH_KEYS, SS_LEFT | SS_NOPREFIX, _f(fonts_.small), MUTED,
             false, WRAP_WIDTH);
        _add(ID_PAGE, L"BUTTON", "", BS_OWNERDRAW | WS_TABSTOP | WS_GROUP, _f(fonts_.button),
             TEAL_DARK, true);
        // The 28 is the panel's inner padding, 14 on each side in 96-dpi pixels, so a fully
        // wrapped line plus its padding comes to about WRAP_WIDTH.
        _add(ID_PANEL_TEXT1, L"STATIC", "", SS_LEFT | SS_NOPREFIX, _f(fonts_.body), INK, true,
             WRAP_WIDTH - 28);
        _add(ID_PANEL_TEXT2, L"STATIC", "", SS_LEFT | SS_NOPREFIX, _f(fonts_.small), MUTED, true,
             WRAP_WIDTH - 28);
        _add(ID_HINT, L"STATIC", "", SS_LEFT | SS_NOPREFIX, _f(fonts_.small), MUTED);
        edit_ = _add(ID_EDIT, L"EDIT", "", ES_AUTOHSCROLL | ES_PASSWORD | WS_TABSTOP | WS_GROUP,
                     _f(fonts_.body), INK, true);
        SendMessageW(edit_, EM_SETPASSWORDCHAR, MASK_CHAR, 0);
        win::subclass(edit_, *this);  // for its context menu
        _add(ID_EYE, L"BUTTON", "", BS_OWNERDRAW | WS_TABSTOP, _f(fonts_.body), MUTED, true);
        _add(ID_CHECK, L"BUTTON", CHECK_LABEL, BS_OWNERDRAW | WS_TABSTOP, _f(fonts_.button), BG);
        _add(ID_STATUS, L"STATIC", "", SS_OWNERDRAW, _f(fonts_.body), MUTED, false, WRAP_WIDTH);
        _add(ID_BILLING, L"BUTTON", BILLING_LABEL, BS_OWNERDRAW | WS_TABSTOP, _f(fonts_.button),
             BG);
        // Without SS_NOTIFY a static control doesn't report clicks to its parent, and the
        // STN_CLICKED branches in _command would not be reached for these two links.
        _add(ID_GUIDE, L"STATIC", GUIDE_LABEL, SS_LEFT | SS_NOPREFIX | SS_NOTIFY, _f(fonts_.link),
             TEAL_DARK);
        _add(ID_DELETE, L"STATIC", DELETE_LABEL, SS_LEFT | SS_NOPREFIX | SS_NOTIFY, _f(fonts_.link),
             RED);
        _add(ID_VERSION, L"STATIC", version_text(), SS_LEFT | SS_NOPREFIX, _f(fonts_.small), MUTED);
        status_colour_ = _rgb(MUTED);
        _draw_eyes();
    }

    // The icons are rendered at the scaled size because _draw_eye copies them pixel for pixel
    // without stretching.
    void _draw_eyes() {
        eye_open_ = raster::eye_icon(_s(EYE_SIDE), false, raster::colour_of(MUTED));
        eye_crossed_ = raster::eye_icon(_s(EYE_SIDE), true, raster::colour_of(MUTED));
    }

    // Width and height of a control's text in its font, wrapped at its wrap width when it has
    // one. An empty text is one line high.
    SIZE _measure(int id) const {
        const Control& c = controls_.at(id);
        const int n = GetWindowTextLengthW(c.hwnd);
        std::wstring w(static_cast<size_t>(n) + 1, L'\0');
        w.resize(static_cast<size_t>(GetWindowTextW(c.hwnd, w.data(), n + 1)));
        const win::WindowDc dc(_hwnd());
        const win::Selected font(dc.get(), c.font);
        // The status must be measured with the same wrapping that _draw_status uses. If DrawTextW
        // measured it, a line break could fall elsewhere and the last line be clipped.
        if (id == ID_STATUS) return _wrapped_size(dc.get(), w, _s(c.wrap_width));
        // DT_CALCRECT takes the width as the wrapping limit and writes the needed size into the
        // rectangle. For a single-line control 100000 is just a width no label should reach.
        RECT r{0, 0, c.wrap ? _s(c.wrap_width) : 100000, 0};
        // DrawTextW gives no line height for an empty string, so a space is measured in its place.
        // The width is still reported as 0, and the control keeps its line when a text appears
        // later.
        const std::wstring shown = w.empty() ? L" " : w;
        DrawTextW(dc.get(), shown.c_str(), -1, &r,
                  DT_CALCRECT | DT_NOPREFIX | DT_LEFT | (c.wrap ? DT_WORDBREAK : DT_SINGLELINE));
        return {w.empty() ? 0 : r.right - r.left, r.bottom - r.top};
    }

    // The status line is drawn line by line with ExtTextOutW and ETO_IGNORELANGUAGE: Wine's
    // DrawTextW drops letters after a symbol such as "✓" in a line of Vietnamese text.
    static std::vector<std::wstring> _wrap(HDC dc, const std::wstring& text, int width) {
        std::vector<std::wstring> lines;
        auto fits = [dc, width](const std::wstring& s) {
            SIZE sz{};
            GetTextExtentPoint32W(dc, s.c_str(), static_cast<int>(s.size()), &sz);
            return sz.cx <= width;
        };
        size_t start = 0;
        // The <= is deliberate: substr accepts a start equal to the size and returns an empty
        // string, so an empty text yields one empty line and "a\n" yields "a" and an empty line.
        // The height is thus never zero lines.
        while (start <= text.size()) {
            const size_t newline = text.find(L'\n', start);
            const std::wstring para = text.substr(
                start, newline == std::wstring::npos ? std::wstring::npos : newline - start);
            std::wstring line;
            size_t i = 0;
            while (i < para.size()) {
                size_t end = para.find(L' ', i);
                if (end == std::wstring::npos) end = para.size();
                const std::wstring word = para.substr(i, end - i);
                const std::wstring tried = line.empty() ? word : line + L" " + word;
                // A line is broken before a word that no longer fits. The check for an empty line
                // means a word wider than the limit is put on a line by itself and not split, so
                // the result can be wider than asked.
                if (!line.empty() && !fits(tried)) {
                    lines.push_back(line);
                    line = word;
                } else {
                    // Two spaces between words survive, as the empty word between them adds one
                    // more space. A leading space is lost because the line is still empty, and a
                    // trailing one because the loop ends there.
                    line = tried;
                }
                i = end + 1;
            }
            lines.push_back(line);
            if (newline == std::wstring::npos) break;
            start = newline + 1;
        }
        return lines;
    }

    // The width is that of the widest line, which can be under or over the limit. The height is
    // tmHeight per line, the same step by which _draw_status moves down: 3 lines of 20 make 60.
    static SIZE _wrapped_size(HDC dc, const std::wstring& text, int width) {
        TEXTMETRICW tm{};
        GetTextMetricsW(dc, &tm);
        LONG widest = 0;
        const auto lines = _wrap(dc, text, width);
        for (const auto& l : lines) {
            SIZE sz{};
            GetTextExtentPoint32W(dc, l.c_str(), static_cast<int>(l.size()), &sz);
            widest = std::max(widest, sz.cx);
        }
        return {widest, tm.tmHeight * static_cast<LONG>(lines.size())};
    }

    // Draws the background too, since an owner-drawn control gets none by itself. The DC is lent
    // by the message, so the previous font is selected back before returning.
    void _draw_status(const DRAWITEMSTRUCT& d) {
        FillRect(d.hDC, &d.rcItem, _brush(bg_brush_));
        const int n = GetWindowTextLengthW(d.hwndItem);
        std::wstring w(static_cast<size_t>(n) + 1, L'\0');
        w.resize(static_cast<size_t>(GetWindowTextW(d.hwndItem, w.data(), n + 1)));
        HGDIOBJ old = SelectObject(d.hDC, controls_.at(ID_STATUS).font);
        SetBkMode(d.hDC, TRANSPARENT);
        SetTextColor(d.hDC, status_colour_);
        TEXTMETRICW tm{};
        GetTextMetricsW(d.hDC, &tm);
        int y = d.rcItem.top;
        for (const auto& line : _wrap(d.hDC, w, _s(WRAP_WIDTH))) {
            ExtTextOutW(d.hDC, d.rcItem.left, y, ETO_IGNORELANGUAGE | ETO_CLIPPED, &d.rcItem,
                        line.c_str(), static_cast<UINT>(line.size()), nullptr);
            y += tm.tmHeight;
        }
        SelectObject(d.hDC, old);
    }

    int _char_width(HFONT font) const {
        const win::WindowDc dc(_hwnd());
        const win::Selected selected(dc.get(), font);
        SIZE sz{};
        GetTextExtentPoint32W(dc.get(), L"0", 1, &sz);
        return sz.cx;
    }

    struct Placed {
        int id;
        RECT r;
    };

    // Starts again from a minimum width of 0, so the window can shrink when a long text is
    // replaced by a shorter one. Call it after a change to a text or a visibility flag.
    SIZE _layout() {
        min_width_ = 0;
        return _layout_at();
    }

    // Every element from top to bottom at least min_width_ wide; returns the client size.
    SIZE _layout_at() {
        // After destroy() there is nothing to measure, and the setters of the model may still come
        // here.
        if (!_hwnd()) return {};
        std::vector<Placed> placed;
        const int pad_x = _s(28), pad_y = _s(22);
        int y = pad_y;
        int width = min_width_;
        // Places one control at the left margin and moves y past it, with `above` and `below` as
        // the gaps. It captures y and width by reference, so the calls must stay in the visual
        // order.
        auto line = [&](int id, int above, int below, int extra_w = 0) {
            y += above;
            const SIZE sz = _measure(id);
            placed.push_back({id, {pad_x, y, pad_x + sz.cx + extra_w, y + sz.cy}});
            width = std::max(width, static_cast<int>(sz.cx + extra_w));
            y += sz.cy + below;
        };
        line(ID_HEADING, 0, 0);
        line(ID_PROMPT, _s(2), _s(8));
        // The measured text doesn't include the radio button's round mark, so room for the mark
        // and a gap is added to the width.
        const int indicator = GetSystemMetrics(SM_CXMENUCHECK) + _s(6);
        line(ID_RADIO_GEMINI, 0, 0, indicator);
        line(ID_RADIO_OPENAI, 0, 0, indicator);
        line(ID_TIP, _s(4), 0);
        // The panel.
        y += _s(8);
        const int panel_top = y;
        int inner_y = y + _s(10);
        int panel_w = 0;
        const int in_x = pad_x + _s(14);
        {
            const SIZE sz = _measure(ID_PAGE);
            // The last 2 is the 1-pixel frame on both sides. At scale 1 a text of 100 by 17 gives
            // a button of 100 + 28 + 2 = 130 by 17 + 8 + 2 = 27.
            const int w = sz.cx + 2 * _s(14) + 2, h = sz.cy + 2 * _s(4) + 2;
            placed.push_back({ID_PAGE, {in_x, inner_y, in_x + w, inner_y + h}});
            panel_w = std::max(panel_w, w);
            inner_y += h + _s(6);
        }
        for (int id : {ID_PANEL_TEXT1, ID_PANEL_TEXT2}) {
            inner_y += _s(2);
            const SIZE sz = _measure(id);
            placed.push_back({id, {in_x, inner_y, in_x + sz.cx, inner_y + sz.cy}});
            panel_w = std::max(panel_w, static_cast<int>(sz.cx));
            inner_y += sz.cy;
        }
        const int panel_bottom = inner_y + _s(10);
        width = std::max(width, panel_w + 2 * _s(14));
        y = panel_bottom + _s(12);
        line(ID_HINT, 0, 0);
        // The key row: 1-pixel border, the field with 10 to its left and 7 above and below the
        // text, the eye with 8 on each side.
        y += _s(4);
        const int row_top = y;
        TEXTMETRICW tm{};
        {
            const win::WindowDc dc(_hwnd());
            const win::Selected font(dc.get(), _f(fonts_.body));
            GetTextMetricsW(dc.get(), &tm);
        }
        const int edit_h = tm.tmHeight;
        const int eye = _s(EYE_SIDE);
        // The taller of field and eye decides. At scale 1, with a text height of 20 and an eye of
        // 22, it is max(34, 38) + 2 = 40, and the field is then centred 10 below the row's top.
        const int row_h = std::max(edit_h + 2 * _s(7), eye + 2 * _s(8)) + 2;
        const int edit_w = 36 * _char_width(_f(fonts_.body));
        width = std::max(width, 1 + _s(10) + edit_w + 2 * _s(8) + eye + 1);
        // The right edge of the eye, the field and the delete link is fixed from this width.
        // Anything found to be wider below makes these positions stale, which the comparison near
        // the end detects.
        const int content_w = width;
        const int row_right = pad_x + content_w;
        const int eye_w = eye + 2 * _s(8);
        // Both stay inside the row's border, so the frame painted by the parent remains visible.
        // With pad_x 28, a width of 400, scale 1 and an eye of 20, row_right is 428, the eye
        // button spans 391 to 427 and the field 39 to 391.
        placed.push_back(
            {ID_EYE, {row_right - 1 - eye_w, row_top + 1, row_right - 1, row_top + row_h - 1}});
        const int edit_top = row_top + (row_h - edit_h) / 2;
        placed.push_back(
            {ID_EDIT, {pad_x + 1 + _s(10), edit_top, row_right - 1 - eye_w, edit_top + edit_h}});
        y = row_top + row_h + _s(12);
        {
            const SIZE sz = _measure(ID_CHECK);
            const int w = sz.cx + 2 * _s(18), h = sz.cy + 2 * _s(7);
            placed.push_back({ID_CHECK, {pad_x, y, pad_x + w, y + h}});
            y += h;
        }
        line(ID_STATUS, _s(10), _s(6));
        if (billing_visible_) {
            const SIZE sz = _measure(ID_BILLING);
            const int w = sz.cx + 2 * _s(14), h = sz.cy + 2 * _s(5);
            placed.push_back({ID_BILLING, {pad_x, y, pad_x + w, y + h}});
            y += h + _s(10);
        }
        y += _s(4);
        {
            const SIZE g = _measure(ID_GUIDE);
            placed.push_back({ID_GUIDE, {pad_x, y, pad_x + g.cx, y + g.cy}});
            // The delete link is measured even when hidden, and its height counts below, so
            // showing it doesn't change the height of this line.
            const SIZE d = _measure(ID_DELETE);
            if (delete_visible_) {
                placed.push_back({ID_DELETE, {row_right - d.cx, y, row_right, y + d.cy}});
                // The delete link is aligned to the right edge, so its own rectangle never reveals
                // a lack of room. The sum does: 200 for the guide, 12 and 250 make 462, and at a
                // width of 400 the links would overlap.
                width = std::max(width, static_cast<int>(g.cx + _s(12) + d.cx));
            }
            y += std::max(g.cy, d.cy);
        }
        line(ID_VERSION, _s(10), 0);  // the footer: which version this is, small
        y += pad_y;
        // Content wider than the key row (a long single-line text) widens the rows with it.
        for (const auto& p : placed) width = std::max(width, static_cast<int>(p.r.right - pad_x));
        // Nothing has been moved yet, so this pass can be thrown away. If the row is 400 wide and
        // the footer 430, the next pass starts at 430, so row and footer agree. Measured widths
        // don't depend on min_width_, so the second pass settles it.
        if (width != content_w) return _relayout_wider(width);
        // Set just in the pass that is kept, in client coordinates. _paint fills and frames these
        // areas, and the row's rectangle also serves the click test and the focus redraws.
        panel_rect_ = {pad_x, panel_top, pad_x + width, panel_bottom};
        row_rect_ = {pad_x, row_top, pad_x + width, row_top + row_h};
        for (const auto& [id, c] : controls_) {
            // What was not placed, such as the billing button or the delete link when switched
            // off, is hidden, which also takes it out of the Tab order. SW_SHOWNA shows the others
            // without activating them.
            ShowWindow(c.hwnd, std::any_of(placed.begin(), placed.end(),
                                           [id = id](const Placed& p) { return p.id == id; })
                                   ? SW_SHOWNA
                                   : SW_HIDE);
        }
        // Moved without their old pixels: a control copied from where it stood would carry what
        // the screen showed there after the controls moved before it (the link above the footer
        // showed in the footer when a longer status line moved both down); all are drawn afresh.
        for (const auto& p : placed) {
            SetWindowPos(_item(p.id), nullptr, p.r.left, p.r.top, p.r.right - p.r.left,
                         p.r.bottom - p.r.top, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS);
        }
        const SIZE client{pad_x * 2 + width, y};
        _resize(client);
        RedrawWindow(_hwnd(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
        return client;
    }

    // The key row and panel stretch to the widest element: lay out again at that width.
    SIZE _relayout_wider(int width) {
        min_width_ = width;
        return _layout_at();
    }

    void _resize(SIZE client) {
        // AdjustWindowRectEx grows the client rectangle outwards, so left and top turn negative
        // and the window's size is the difference of the edges, not right and bottom. The FALSE
        // says there is no menu bar.
        RECT r{0, 0, client.cx, client.cy};
        AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongPtrW(_hwnd(), GWL_STYLE)), FALSE,
                           static_cast<DWORD>(GetWindowLongPtrW(_hwnd(), GWL_EXSTYLE)));
        SetWindowPos(_hwnd(), nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    // Uses the window's current outer size, so it has to run after a layout. SM_CXSCREEN and
    // SM_CYSCREEN are those of the primary monitor.
    void _place() {
        RECT r{};
        GetWindowRect(_hwnd(), &r);
        const auto [x, y] = placement(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN),
                                      r.right - r.left, r.bottom - r.top);
        SetWindowPos(_hwnd(), nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    // ---- drawing ----

    void _paint() {
        // WM_ERASEBKGND is answered without erasing, so the whole background is filled here.
        // WS_CLIPCHILDREN keeps these fills off the controls. The panel and the key row are not
        // windows but painted areas behind them.
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(_hwnd(), &ps);
        RECT client{};
        GetClientRect(_hwnd(), &client);
        FillRect(dc, &client, _brush(bg_brush_));
        FillRect(dc, &panel_rect_, _brush(field_brush_));
        FillRect(dc, &row_rect_, _brush(field_brush_));
        // Both conditions are needed: the flag says the row was clicked, and GetFocus confirms
        // that the focus is still on the window itself.
        const bool row_focus = row_focus_ && GetFocus() == _hwnd();
        const win::GdiObject border(CreateSolidBrush(_rgb(row_focus ? TEAL : BORDER)));
        FrameRect(dc, &row_rect_, _brush(border));
        EndPaint(_hwnd(), &ps);
    }

    // Receives WM_DRAWITEM for the status line as well as for the buttons. Those with their own
    // drawing leave early; the rest share the flat fill, the centred label and the focus rectangle
    // 2 pixels inside the edge.
    void _draw_button(const DRAWITEMSTRUCT& d) {
        const int id = static_cast<int>(d.CtlID);
        const bool pressed = (d.itemState & ODS_SELECTED) != 0;
        const bool disabled = (d.itemState & ODS_DISABLED) != 0;
        HDC dc = d.hDC;
        RECT r = d.rcItem;
        if (id == ID_EYE) {
            _draw_eye(dc, r);
            return;
        }
        if (id == ID_STATUS) {
            _draw_status(d);
            return;
        }
        COLORREF back = _rgb(pressed ? PRESSED : TEAL_DARK), fore = _rgb(BG);
        if (id == ID_PAGE) {
            back = _rgb(pressed ? FIELD : BG);
            fore = _rgb(TEAL_DARK);
        }
        if (disabled) fore = RGB(0xC8, 0xE4, 0xE4);
        const win::GdiObject b(CreateSolidBrush(back));
        FillRect(dc, &r, _brush(b));
        if (id == ID_PAGE) {
            const win::GdiObject frame(CreateSolidBrush(_rgb(TEAL_DARK)));
            FrameRect(dc, &r, _brush(frame));
        }
        const int n = GetWindowTextLengthW(d.hwndItem);
        std::wstring w(static_cast<size_t>(n) + 1, L'\0');
        w.resize(static_cast<size_t>(GetWindowTextW(d.hwndItem, w.data(), n + 1)));
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, fore);
        HGDIOBJ old = SelectObject(dc, controls_.at(id).font);
        DrawTextW(dc, w.c_str(), -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
        SelectObject(dc, old);
        if (d.itemState & ODS_FOCUS) {
            RECT f = r;
            InflateRect(&f, -2, -2);
            DrawFocusRect(dc, &f);
        }
    }

    // The eye icon over the field colour, centred in the button.
    void _draw_eye(HDC dc, RECT r) {
        HBRUSH b = _brush(field_brush_);
        FillRect(dc, &r, b);
        const raster::Image& img = masked_ ? eye_open_ : eye_crossed_;
        const COLORREF field = _rgb(FIELD);
        // SetDIBitsToDevice ignores alpha, so the icon is blended with the field colour
        // beforehand.
        std::vector<std::uint32_t> bgra(static_cast<size_t>(img.width) * img.height);
        for (size_t i = 0; i < bgra.size(); ++i) {
            const std::uint8_t* p = &img.pixels[i * 4];
            // Weighs the icon by its alpha and the field by the rest; adding 127 rounds to
            // nearest. With fg 200, bg 100 and alpha 128 it is (25600 + 12700 + 127) / 255 = 150.
            // Alpha 0 gives exactly the field and 255 exactly the icon.
            auto mix = [a = p[3]](int fg, int bg) { return (fg * a + bg * (255 - a) + 127) / 255; };
            const std::uint32_t red = mix(p[0], GetRValue(field)),
                                green = mix(p[1], GetGValue(field)),
                                blue = mix(p[2], GetBValue(field));
            bgra[i] = (red << 16) | (green << 8) | blue;
        }
        const BITMAPINFO bi = win::dib_header(img.width, img.height);
        // Half of the spare room goes to each side: a 36-pixel button with a 20-pixel icon starts
        // it 8 in.
        const int x = r.left + (r.right - r.left - img.width) / 2;
        const int y = r.top + (r.bottom - r.top - img.height) / 2;
        SetDIBitsToDevice(dc, x, y, img.width, img.height, 0, 0, 0, img.height, bgra.data(), &bi,
                          DIB_RGB_COLORS);
    }

    // Windows paints with the returned brush after this function has ended, so it must be one of
    // the member brushes and not a local one. The text background is set to the same colour, or
    // the letters would stand in boxes.
    LRESULT _colour(HDC dc, HWND control) {
        const int id = GetDlgCtrlID(control);
        auto found = controls_.find(id);
        if (found == controls_.end()) return reinterpret_cast<LRESULT>(bg_brush_.get());
        const Control& c = found->second;
        SetTextColor(dc, id == ID_STATUS ? status_colour_ : c.colour);
        SetBkColor(dc, _rgb(c.on_field ? FIELD : BG));
        return reinterpret_cast<LRESULT>(c.on_field ? field_brush_.get() : bg_brush_.get());
    }

    // Handles controls as well as the IDOK and IDCANCEL that IsDialogMessage makes from Enter and
    // Escape.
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
                    // An automatic radio button reports a click even when it is already selected;
                    // comparing with the model keeps that from counting as a change of provider.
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
                // A static control with SS_NOTIFY also reports double clicks and being enabled or
                // disabled, so the code must be checked.
                if (code == STN_CLICKED) model_.open_guide();
                return;
            case ID_DELETE:
                if (code == STN_CLICKED) model_.delete_key();
                return;
            case ID_EDIT:
                if (code == EN_SETFOCUS && row_focus_) {
                    row_focus_ = false;
                    InvalidateRect(_hwnd(), &row_rect_, FALSE);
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
        // The keyboard's menu key sends -1, -1 in place of a position. The menu then opens at the
        // field's lower left corner, in screen coordinates as TrackPopupMenu expects.
        if (at.x == -1 && at.y == -1) {  // from the keyboard: at the field
            RECT r{};
            GetWindowRect(edit_, &r);
            at = {r.left, r.bottom};
        }
        // TPM_RETURNCMD returns the chosen id, or 0 when the menu is dismissed. TPM_NONOTIFY keeps
        // the menu from sending messages to the window.
        const int chosen =
            TrackPopupMenu(menu.get(), TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y,
                           0, _hwnd(), nullptr);
        // The menu ran its own loop: a queued close may have run; the model knows.
        if (chosen == ID_MENU_PASTE) model_.paste_from_clipboard();
    }

    void _dpi_changed(UINT dpi, const RECT* suggested) {
        dpi_ = dpi;
        scale_ = scale_for_dpi(dpi);
        fonts_.make(dpi);
        const std::map<int, HFONT> fonts = {
            {ID_HEADING, _f(fonts_.title)},     {ID_PROMPT, _f(fonts_.body)},
            {ID_RADIO_GEMINI, _f(fonts_.bold)}, {ID_RADIO_OPENAI, _f(fonts_.bold)},
            {ID_TIP, _f(fonts_.small)},         {ID_PAGE, _f(fonts_.button)},
            {ID_PANEL_TEXT1, _f(fonts_.body)},  {ID_PANEL_TEXT2, _f(fonts_.small)},
            {ID_HINT, _f(fonts_.small)},        {ID_EDIT, _f(fonts_.body)},
            {ID_EYE, _f(fonts_.body)},          {ID_CHECK, _f(fonts_.button)},
            {ID_STATUS, _f(fonts_.body)},       {ID_BILLING, _f(fonts_.button)},
            {ID_GUIDE, _f(fonts_.link)},        {ID_DELETE, _f(fonts_.link)}};
        for (auto& [id, c] : controls_) {
            c.font = fonts.at(id);
            SendMessageW(c.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(c.font), TRUE);
        }
        _draw_eyes();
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
                _paint();
                return 0;
            case WM_TIMER:
                // Timers set through schedule() arrive here, and timers_ finds the callback by the
                // timer's id.
                timers_.fire(_hwnd(), static_cast<UINT_PTR>(wparam));
                return 0;
            case WM_ERASEBKGND:
                return 1;
            case WM_CTLCOLORSTATIC:
            case WM_CTLCOLOREDIT:
            case WM_CTLCOLORBTN:
                return _colour(reinterpret_cast<HDC>(wparam), reinterpret_cast<HWND>(lparam));
            case WM_DRAWITEM:
                _draw_button(*reinterpret_cast<DRAWITEMSTRUCT*>(lparam));
                return TRUE;
            case WM_COMMAND:
                _command(LOWORD(wparam), HIWORD(wparam));
                return 0;
            case WM_SETCURSOR:
                // A child's default handling offers WM_SETCURSOR to its parent first, with the
                // child's handle in wparam. Returning TRUE stops the child from setting its own
                // cursor.
                if (_hand_cursor(reinterpret_cast<HWND>(wparam))) {
                    SetCursor(LoadCursorW(nullptr, IDC_HAND));
                    return TRUE;
                }
                break;
            case WM_LBUTTONDOWN: {
                const POINT p{static_cast<short>(LOWORD(lparam)),
                              static_cast<short>(HIWORD(lparam))};
                // A click on the key row's own padding gives the row the focus (teal border).
                if (PtInRect(&row_rect_, p)) {
                    // The flag is set before the focus moves and the row is invalidated, because
                    // _paint needs both to choose the border colour. Clicks on the field or the
                    // eye go to those controls and don't arrive here.
                    row_focus_ = true;
                    SetFocus(_hwnd());
                    InvalidateRect(_hwnd(), &row_rect_, FALSE);
                    return 0;
                }
                break;
            }
            case WM_KILLFOCUS:
                if (row_focus_) {
                    row_focus_ = false;
                    InvalidateRect(_hwnd(), &row_rect_, FALSE);
                }
                break;
            case WM_ACTIVATE:
                // As a dialog does: the control that had the focus gets it back.
                if (LOWORD(wparam) == WA_INACTIVE) {
                    HWND focus = GetFocus();
                    // When the focus is on the window itself, as after a click on the row's
                    // padding, the earlier control is kept.
                    if (focus && IsChild(_hwnd(), focus)) last_focus_ = focus;
                } else {
                    // The remembered handle may belong to a control that no longer exists, hence
                    // IsWindow. The key field is the fallback, also at the first activation.
                    SetFocus(last_focus_ && IsWindow(last_focus_) ? last_focus_ : edit_);
                }
                return 0;
            case WM_CLOSE:
                // Returning 0 without the default handling keeps Windows from destroying the
                // window; the model decides about closing.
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
        // The edit is subclassed, so its messages come through here too. All but the context menu
        // go on to its own procedure. This test precedes the one for the main window, which would
        // turn them away.
        if (edit_ && window == edit_) {
            if (message != WM_CONTEXTMENU) return std::nullopt;
            // The words must be read as signed: a monitor to the left of the primary one has
            // negative coordinates, and the keyboard's -1 would otherwise arrive as 65535 and miss
            // the test in _context_menu.
            _context_menu({static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))});
            return 0;
        }
        // Nothing while the window is being made, or once destroy() let it go.
        if (!window_ || window != _hwnd()) return std::nullopt;
        if (message == WM_NCDESTROY) {  // destroyed with its owner
            // Windows is already destroying the window, so the handle is given up without a second
            // DestroyWindow. With edit_ cleared as well, later calls find no window, just as after
            // destroy().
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
    double scale_ = 1.0;
    Fonts fonts_;
    win::GdiObject field_brush_, bg_brush_;
    std::map<int, Control> controls_;
    COLORREF status_colour_ = 0;
    bool placed_ = false;
    bool billing_visible_ = false, delete_visible_ = false, masked_ = true, row_focus_ = false;
    int min_width_ = 0;
    win::Timers timers_;
    RECT panel_rect_{}, row_rect_{};
    raster::Image eye_open_, eye_crossed_;
    // Last: it goes first, while everything its messages use is still there.
    win::WindowHandle window_;
};

}  // namespace

std::shared_ptr<app::KeyWindow> make_key_window(app::KeyWindowArgs args) {
    // Read before args is moved into the model below.
    HWND root = static_cast<HWND>(args.root);
    Environment env;
    // The view's own timers, once it exists.
    auto view_box = std::make_shared<WinKeyView*>(nullptr);
    // The model needs its environment when it is built, the view needs the model, and this
    // callback needs the view. The shared box breaks the circle: it starts as null and is filled
    // before attach, and until then a request for a timer is dropped.
    env.schedule = [view_box](double seconds, std::function<void()> callback) {
        if (*view_box) (*view_box)->schedule(seconds, std::move(callback));
    };
    env.open_url = shell::open_url;
    // The narrow counterpart of _wipe, handed to the model so that the portable half can clear its
    // strings without calling Windows itself.
    env.wipe = [](std::string& s) {
        if (!s.empty()) SecureZeroMemory(s.data(), s.size());
        s.clear();
    };
    auto window = std::make_shared<KeyWindow>(std::move(args), std::move(env));
    // The view keeps a reference to the model, so the model is made first and then takes ownership
    // of the view through attach.
    auto view = std::make_unique<WinKeyView>(*window, root);
    *view_box = view.get();
    window->attach(std::move(view));
    return window;
}

}  // namespace kalvoora::keywindow
