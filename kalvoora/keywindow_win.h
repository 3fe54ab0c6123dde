// What the files of the native key window share; included only by them. The child controls,
// their fonts and colours and the owner-drawn ones are keywindow_controls_win.cpp; measuring
// their texts and placing them from top to bottom is keywindow_layout_win.cpp; the window, its
// messages and the view the portable flow drives are keywindow_win.cpp.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "kalvoora/keywindow.h"
#include "kalvoora/raster.h"
#include "kalvoora/win/handles.h"

namespace kalvoora::keywindow::native {

// The controls' ids, as GetDlgItem knows them.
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
};

inline constexpr wchar_t MASK_CHAR = 0x2022;  // "•"

COLORREF rgb(const char* hex);
std::wstring window_text(HWND window);

// Fonts of the window at one DPI; sizes in points.
struct Fonts {
    win::GdiObject title, body, bold, small, button, link;
    void make(UINT dpi);
};

// The window's child controls at one DPI, and how they look: their fonts and colours, the
// owner-drawn page, check and billing buttons, the eye and the status line, and the window's
// own background (the panel, the key row and its border).
class Controls {
  public:
    struct Control {
        HWND hwnd = nullptr;
        win::GdiObject Fonts::*role = nullptr;  // which of the fonts it has at every DPI
        HFONT font = nullptr;
        COLORREF colour = 0;
        bool on_field = false;  // drawn on the panel's or the key row's background
        bool wrap = false;
        int wrap_width = 0;  // 96-dpi pixels
    };

    explicit Controls(UINT dpi);
    // Every control, on `window`. Throws std::system_error when one cannot be made.
    void create(HWND window);
    // Fonts and eye icons for another DPI, given to the controls.
    void set_dpi(UINT dpi);

    int s(int size96) const { return scaled(size96, scale_); }
    const std::map<int, Control>& all() const { return controls_; }
    const Control& at(int id) const { return controls_.at(id); }
    HFONT body_font() const { return font(fonts_.body); }

    void set_masked(bool masked) { masked_ = masked; }  // which eye is drawn
    void set_status_colour(const std::string& colour) { status_colour_ = rgb(colour.c_str()); }

    // WM_PAINT: the background, the panel and the key row, whose border is teal while the row
    // has the focus.
    void paint(HWND window, const RECT& panel, const RECT& row, bool row_focus) const;
    void draw(const DRAWITEMSTRUCT& d) const;    // WM_DRAWITEM
    LRESULT colour(HDC dc, HWND control) const;  // WM_CTLCOLOR…

  private:
    static HFONT font(const win::GdiObject& o) { return static_cast<HFONT>(o.get()); }
    static HBRUSH brush(const win::GdiObject& o) { return static_cast<HBRUSH>(o.get()); }
    HWND add(HWND window, int id, const wchar_t* cls, const std::string& text, DWORD style,
             win::GdiObject Fonts::*role, const char* colour, bool on_field = false,
             int wrap_width = 0);
    void draw_eyes();
    void draw_eye(HDC dc, RECT r) const;
    void draw_status(const DRAWITEMSTRUCT& d) const;

    double scale_ = 1.0;
    Fonts fonts_;
    win::GdiObject field_brush_, bg_brush_;
    std::map<int, Control> controls_;
    COLORREF status_colour_ = 0;
    bool masked_ = true;
    raster::Image eye_open_, eye_crossed_;
};

// Where the layout puts the controls, the panel and the key row, in client pixels.
struct Layout {
    struct Placed {
        int id;
        RECT r;
    };
    std::vector<Placed> placed;  // the controls shown; the others are hidden
    RECT panel{}, row{};
    SIZE client{};
};

// Every element from top to bottom, the panel and the key row as wide as the widest.
Layout lay_out(HWND window, const Controls& controls, bool billing_visible, bool delete_visible);
// Shows, hides and moves the controls, and sizes the window to the layout's client size.
void apply(HWND window, const Controls& controls, const Layout& layout);
// Moves the window to its place on the screen.
void place(HWND window);
// A text's lines at `width` pixels in the font selected into `dc`.
std::vector<std::wstring> wrap_lines(HDC dc, const std::wstring& text, int width);

}  // namespace kalvoora::keywindow::native
