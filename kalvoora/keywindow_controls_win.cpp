// The key window's child controls: made with their fonts and colours, and the owner-drawn ones
// drawn flat (the page, check and billing buttons, the eye over the field colour and the status
// line), with the window's background, panel and key row.
#include <windows.h>

#include <cstdint>
#include <system_error>

#include "kalvoora/base.h"
#include "kalvoora/config.h"
#include "kalvoora/keywindow.h"
#include "kalvoora/keywindow_win.h"
#include "kalvoora/win/icon.h"

namespace kalvoora::keywindow::native {

// COLORREF keeps red in its lowest byte, so "#D64545" becomes 0x004545D6.
COLORREF rgb(const char* hex) {
    const raster::Colour c = raster::colour_of(hex);
    return RGB(c.r, c.g, c.b);
}

// The reported length leaves out the NUL, hence the extra place. It may also exceed the real
// length, so the string is cut to the count actually copied.
std::wstring window_text(HWND window) {
    const int n = GetWindowTextLengthW(window);
    std::wstring w(static_cast<size_t>(n) + 1, L'\0');
    w.resize(static_cast<size_t>(GetWindowTextW(window, w.data(), n + 1)));
    return w;
}

void Fonts::make(UINT dpi) {
    auto font = [dpi](int points, int weight, bool underline) {
        // A negative height asks for the character height without internal leading. MulDiv rounds
        // to nearest: 11 points at 96 dpi is 14.67 and gives 15 pixels.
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

// The brushes do not depend on the dpi, so they are made once and set_dpi leaves them alone.
// colour() hands them to the system, which paints with them after the call, so they must live as
// long as the controls.
Controls::Controls(UINT dpi) : scale_(scale_for_dpi(dpi)) {
    fonts_.make(dpi);
    field_brush_.reset(CreateSolidBrush(rgb(FIELD)));
    bg_brush_.reset(CreateSolidBrush(rgb(BG)));
}

HWND Controls::add(HWND window, int id, const wchar_t* cls, const std::string& text, DWORD style,
                   win::GdiObject Fonts::*role, const char* colour, bool on_field, int wrap_width) {
    // The position and the 10 by 10 size are placeholders until layout. For a child window the
    // menu argument carries the control's id, which draw() and colour() use to find its record.
    HWND h = CreateWindowExW(0, cls, base::widen(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0,
                             10, 10, window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                             GetModuleHandleW(nullptr), nullptr);
    if (!h) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "CreateWindowExW");
    }
    const HFONT f = font(fonts_.*role);
    SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(f), FALSE);
    // The role is kept beside the font handle so that set_dpi can look up the same role's new font
    // after the fonts are remade.
    controls_[id] = {h, role, f, rgb(colour), on_field, wrap_width > 0, wrap_width};
    return h;
}

// Creation order is also the order in which dialog keyboard navigation visits the controls, so
// moving a line here changes the Tab order.
void Controls::create(HWND window) {
    const std::string app = config::APP_NAME;
    add(window, ID_HEADING, L"STATIC", app, SS_LEFT | SS_NOPREFIX, &Fonts::title, TEAL_DARK);
    add(window, ID_PROMPT, L"STATIC", PROMPT, SS_LEFT | SS_NOPREFIX, &Fonts::body, INK);
    // WS_GROUP starts the radio group here and the one on ID_PAGE ends it; the second radio has
    // none, so the two exclude each other. The labels are taken by index, so Gemini must stay
    // first in PROVIDER_CHOICES.
    add(window, ID_RADIO_GEMINI, L"BUTTON", PROVIDER_CHOICES[0].label,
        BS_AUTORADIOBUTTON | WS_TABSTOP | WS_GROUP, &Fonts::bold, INK);
    add(window, ID_RADIO_OPENAI, L"BUTTON", PROVIDER_CHOICES[1].label, BS_AUTORADIOBUTTON,
        &Fonts::bold, INK);
    add(window, ID_TIP, L"STATIC", TIP_BOTH_KEYS, SS_LEFT | SS_NOPREFIX, &Fonts::small, MUTED,
        false, WRAP_WIDTH);
    add(window, ID_PAGE, L"BUTTON", "", BS_OWNERDRAW | WS_TABSTOP | WS_GROUP, &Fonts::button,
        TEAL_DARK, true);
    // 28 less than the full width, 372 at 96 dpi, because this text sits inside the panel.
    add(window, ID_PANEL_TEXT1, L"STATIC", "", SS_LEFT | SS_NOPREFIX, &Fonts::body, INK, true,
        WRAP_WIDTH - 28);
    add(window, ID_PANEL_TEXT2, L"STATIC", "", SS_LEFT | SS_NOPREFIX, &Fonts::small, MUTED, true,
        WRAP_WIDTH - 28);
    add(window, ID_HINT, L"STATIC", "", SS_LEFT | SS_NOPREFIX, &Fonts::small, MUTED);
    HWND edit = add(window, ID_EDIT, L"EDIT", "",
                    ES_AUTOHSCROLL | ES_PASSWORD | WS_TABSTOP | WS_GROUP, &Fonts::body, INK, true);
    SendMessageW(edit, EM_SETPASSWORDCHAR, MASK_CHAR, 0);
    add(window, ID_EYE, L"BUTTON", "", BS_OWNERDRAW | WS_TABSTOP, &Fonts::body, MUTED, true);
    add(window, ID_CHECK, L"BUTTON", CHECK_LABEL, BS_OWNERDRAW | WS_TABSTOP, &Fonts::button, BG);
    // Owner-drawn, so its text goes through draw_status and not the system's own static drawing.
    add(window, ID_STATUS, L"STATIC", "", SS_OWNERDRAW, &Fonts::body, MUTED, false, WRAP_WIDTH);
    add(window, ID_BILLING, L"BUTTON", BILLING_LABEL, BS_OWNERDRAW | WS_TABSTOP, &Fonts::button,
        BG);
    // Without SS_NOTIFY a static control does not tell its parent about clicks, and the link would
    // be dead.
    add(window, ID_GUIDE, L"STATIC", GUIDE_LABEL, SS_LEFT | SS_NOPREFIX | SS_NOTIFY, &Fonts::link,
        TEAL_DARK);
    add(window, ID_DELETE, L"STATIC", DELETE_LABEL, SS_LEFT | SS_NOPREFIX | SS_NOTIFY, &Fonts::link,
        RED);
    add(window, ID_VERSION, L"STATIC", version_text(), SS_LEFT | SS_NOPREFIX, &Fonts::small, MUTED);
    status_colour_ = rgb(MUTED);
    draw_eyes();
}

// The fonts are remade first, then every control is handed its new handle, since it would
// otherwise go on using one from the previous set.
void Controls::set_dpi(UINT dpi) {
    scale_ = scale_for_dpi(dpi);
    fonts_.make(dpi);
    for (auto& entry : controls_) {
        Control& c = entry.second;
        c.font = font(fonts_.*c.role);
        SendMessageW(c.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(c.font), TRUE);
    }
    draw_eyes();
}

// The icons are bitmaps made for one pixel size, so they are drawn anew for each scale, not
// stretched.
void Controls::draw_eyes() {
    eye_open_ = raster::eye_icon(s(EYE_SIDE), false, raster::colour_of(MUTED));
    eye_crossed_ = raster::eye_icon(s(EYE_SIDE), true, raster::colour_of(MUTED));
}

// ---- drawing ----

void Controls::paint(HWND window, const RECT& panel, const RECT& row, bool row_focus) const {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    RECT client{};
    GetClientRect(window, &client);
    // Painted from back to front: the whole client area, then the panel and the key row, then the
    // row's border. Another order would cover the smaller areas.
    FillRect(dc, &client, brush(bg_brush_));
    FillRect(dc, &panel, brush(field_brush_));
    FillRect(dc, &row, brush(field_brush_));
    const win::GdiObject border(CreateSolidBrush(rgb(row_focus ? TEAL : BORDER)));
    FrameRect(dc, &row, brush(border));
    EndPaint(window, &ps);
}

void Controls::draw(const DRAWITEMSTRUCT& d) const {
    const int id = static_cast<int>(d.CtlID);
    const bool pressed = (d.itemState & ODS_SELECTED) != 0;
    const bool disabled = (d.itemState & ODS_DISABLED) != 0;
    HDC dc = d.hDC;
    RECT r = d.rcItem;
    // The eye and the status line have no button face, so they leave before the shared button
    // drawing.
    if (id == ID_EYE) {
        draw_eye(dc, r);
        return;
    }
    if (id == ID_STATUS) {
        draw_status(d);
        return;
    }
    // The check and billing buttons are filled with light text; the page button below reverses
    // this and gets a frame.
    COLORREF back = rgb(pressed ? PRESSED : TEAL_DARK), fore = rgb(BG);
    if (id == ID_PAGE) {
        back = rgb(pressed ? FIELD : BG);
        fore = rgb(TEAL_DARK);
    }
    // Disabling changes the text colour alone; the face keeps its colour.
    if (disabled) fore = RGB(0xC8, 0xE4, 0xE4);
    const win::GdiObject b(CreateSolidBrush(back));
    FillRect(dc, &r, brush(b));
    if (id == ID_PAGE) {
        const win::GdiObject frame(CreateSolidBrush(rgb(TEAL_DARK)));
        FrameRect(dc, &r, brush(frame));
    }
    const std::wstring w = window_text(d.hwndItem);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, fore);
    {
        const win::Selected selected(dc, controls_.at(id).font);
        DrawTextW(dc, w.c_str(), -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    }
    if (d.itemState & ODS_FOCUS) {
        // Drawn on a copy moved in by 2 pixels, so the focus mark stays inside the button's edge.
        RECT f = r;
        InflateRect(&f, -2, -2);
        DrawFocusRect(dc, &f);
    }
}

// The eye icon over the field colour, centred in the button.
void Controls::draw_eye(HDC dc, RECT r) const {
    FillRect(dc, &r, brush(field_brush_));
    // A masked key shows the open eye and a visible one the crossed eye: the icon tells what a
    // click will do.
    const raster::Image& img = masked_ ? eye_open_ : eye_crossed_;
    const COLORREF field = rgb(FIELD);
    std::vector<std::uint32_t> bgra(static_cast<size_t>(img.width) * img.height);
    for (size_t i = 0; i < bgra.size(); ++i) {
        const std::uint8_t* p = &img.pixels[i * 4];
        // Blends by alpha, with 127 added to round to nearest. For 95 over 243 at alpha 128: 12160
        // + 30861 + 127 is 43148, and divided by 255 gives 169. Alpha 0 leaves the field colour,
        // 255 the icon's own.
        auto mix = [a = p[3]](int fg, int bg) { return (fg * a + bg * (255 - a) + 127) / 255; };
        const std::uint32_t red = mix(p[0], GetRValue(field)), green = mix(p[1], GetGValue(field)),
                            blue = mix(p[2], GetBValue(field));
        // A 32-bit DIB pixel has blue in its lowest byte, the reverse of COLORREF, so rgb() values
        // cannot be stored here directly.
        bgra[i] = (red << 16) | (green << 8) | blue;
    }
    const BITMAPINFO bi = win::dib_header(img.width, img.height);
    const int x = r.left + (r.right - r.left - img.width) / 2;
    const int y = r.top + (r.bottom - r.top - img.height) / 2;
    SetDIBitsToDevice(dc, x, y, img.width, img.height, 0, 0, 0, img.height, bgra.data(), &bi,
                      DIB_RGB_COLORS);
}

// Line by line with ExtTextOutW and ETO_IGNORELANGUAGE: Wine's DrawTextW drops letters after a
// symbol such as "✓" in a line of Vietnamese text.
void Controls::draw_status(const DRAWITEMSTRUCT& d) const {
    // The old message is painted over first, because the text is drawn with a transparent
    // background and would otherwise overlap it.
    FillRect(d.hDC, &d.rcItem, brush(bg_brush_));
    const std::wstring w = window_text(d.hwndItem);
    const win::Selected selected(d.hDC, controls_.at(ID_STATUS).font);
    SetBkMode(d.hDC, TRANSPARENT);
    SetTextColor(d.hDC, status_colour_);
    TEXTMETRICW tm{};
    GetTextMetricsW(d.hDC, &tm);
    int y = d.rcItem.top;
    for (const auto& line : wrap_lines(d.hDC, w, s(WRAP_WIDTH))) {
        // ETO_CLIPPED cuts off whatever falls outside the control's rectangle, so a message with
        // too many lines does not spill onto its neighbours.
        ExtTextOutW(d.hDC, d.rcItem.left, y, ETO_IGNORELANGUAGE | ETO_CLIPPED, &d.rcItem,
                    line.c_str(), static_cast<UINT>(line.size()), nullptr);
        y += tm.tmHeight;
    }
}

LRESULT Controls::colour(HDC dc, HWND control) const {
    const int id = GetDlgCtrlID(control);
    auto found = controls_.find(id);
    // An unrecorded control gets the window's background brush, and its text colours stay as they
    // were.
    if (found == controls_.end()) return reinterpret_cast<LRESULT>(bg_brush_.get());
    const Control& c = found->second;
    // The status line's colour changes with each message, so it is kept apart from the fixed
    // colours in the table.
    SetTextColor(dc, id == ID_STATUS ? status_colour_ : c.colour);
    SetBkColor(dc, rgb(c.on_field ? FIELD : BG));
    return reinterpret_cast<LRESULT>(c.on_field ? field_brush_.get() : bg_brush_.get());
}

}  // namespace kalvoora::keywindow::native
