// The key window's layout: each control's text measured in its font, the controls placed from
// top to bottom at the monitor's scale, the panel and the key row stretched to the widest of
// them, and the window sized to fit and placed on the screen.
#include <windows.h>

#include <algorithm>
#include <optional>

#include "kalvoora/keywindow.h"
#include "kalvoora/keywindow_win.h"

namespace kalvoora::keywindow::native {

std::vector<std::wstring> wrap_lines(HDC dc, const std::wstring& text, int width) {
    std::vector<std::wstring> lines;
    auto fits = [dc, width](const std::wstring& s) {
        SIZE sz{};
        GetTextExtentPoint32W(dc, s.c_str(), static_cast<int>(s.size()), &sz);
        return sz.cx <= width;
    };
    size_t start = 0;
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
            if (!line.empty() && !fits(tried)) {
                lines.push_back(line);
                line = word;
            } else {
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

namespace {

// The status line's size as the controls draw it (wrap_lines).
SIZE wrapped_size(HDC dc, const std::wstring& text, int width) {
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    LONG widest = 0;
    const auto lines = wrap_lines(dc, text, width);
    for (const auto& l : lines) {
        SIZE sz{};
        GetTextExtentPoint32W(dc, l.c_str(), static_cast<int>(l.size()), &sz);
        widest = std::max(widest, sz.cx);
    }
    return {widest, tm.tmHeight * static_cast<LONG>(lines.size())};
}

class Measure {
  public:
    Measure(HWND window, const Controls& controls) : window_(window), controls_(controls) {}

    // Width and height of a control's text in its font, wrapped at its wrap width when it has
    // one. An empty text is one line high.
    SIZE text(int id) const {
        const Controls::Control& c = controls_.at(id);
        const std::wstring w = window_text(c.hwnd);
        const win::WindowDc dc(window_);
        const win::Selected font(dc.get(), c.font);
        if (id == ID_STATUS) return wrapped_size(dc.get(), w, controls_.s(c.wrap_width));
        RECT r{0, 0, c.wrap ? controls_.s(c.wrap_width) : 100000, 0};
        const std::wstring shown = w.empty() ? L" " : w;
        DrawTextW(dc.get(), shown.c_str(), -1, &r,
                  DT_CALCRECT | DT_NOPREFIX | DT_LEFT | (c.wrap ? DT_WORDBREAK : DT_SINGLELINE));
        return {w.empty() ? 0 : r.right - r.left, r.bottom - r.top};
    }

    int char_width(HFONT font) const {
        const win::WindowDc dc(window_);
        const win::Selected selected(dc.get(), font);
        SIZE sz{};
        GetTextExtentPoint32W(dc.get(), L"0", 1, &sz);
        return sz.cx;
    }

    int line_height(HFONT font) const {
        TEXTMETRICW tm{};
        const win::WindowDc dc(window_);
        const win::Selected selected(dc.get(), font);
        GetTextMetricsW(dc.get(), &tm);
        return tm.tmHeight;
    }

  private:
    HWND window_;
    const Controls& controls_;
};

// The layout with the panel and the key row at least `min_width` wide; nullopt, with
// `min_width` the width of the widest element, when one is wider than they are.
std::optional<Layout> lay_out_at(const Measure& measure, const Controls& controls,
                                 bool billing_visible, bool delete_visible, int& min_width) {
    auto s = [&controls](int size96) { return controls.s(size96); };
    Layout layout;
    std::vector<Layout::Placed>& placed = layout.placed;
    const int pad_x = s(28), pad_y = s(22);
    int y = pad_y;
    int width = min_width;
    auto line = [&](int id, int above, int below, int extra_w = 0) {
        y += above;
        const SIZE sz = measure.text(id);
        placed.push_back({id, {pad_x, y, pad_x + sz.cx + extra_w, y + sz.cy}});
        width = std::max(width, static_cast<int>(sz.cx + extra_w));
        y += sz.cy + below;
    };
    line(ID_HEADING, 0, 0);
    line(ID_PROMPT, s(2), s(8));
    const int indicator = GetSystemMetrics(SM_CXMENUCHECK) + s(6);
    line(ID_RADIO_GEMINI, 0, 0, indicator);
    line(ID_RADIO_OPENAI, 0, 0, indicator);
    line(ID_TIP, s(4), 0);
    // The panel.
    y += s(8);
    const int panel_top = y;
    int inner_y = y + s(10);
    int panel_w = 0;
    const int in_x = pad_x + s(14);
    {
        const SIZE sz = measure.text(ID_PAGE);
        const int w = sz.cx + 2 * s(14) + 2, h = sz.cy + 2 * s(4) + 2;
        placed.push_back({ID_PAGE, {in_x, inner_y, in_x + w, inner_y + h}});
        panel_w = std::max(panel_w, w);
        inner_y += h + s(6);
    }
    for (int id : {ID_PANEL_TEXT1, ID_PANEL_TEXT2}) {
        inner_y += s(2);
        const SIZE sz = measure.text(id);
        placed.push_back({id, {in_x, inner_y, in_x + sz.cx, inner_y + sz.cy}});
        panel_w = std::max(panel_w, static_cast<int>(sz.cx));
        inner_y += sz.cy;
    }
    const int panel_bottom = inner_y + s(10);
    width = std::max(width, panel_w + 2 * s(14));
    y = panel_bottom + s(12);
    line(ID_HINT, 0, 0);
    // The key row: 1-pixel border, the field with 10 to its left and 7 above and below the
    // text, the eye with 8 on each side.
    y += s(4);
    const int row_top = y;
    const int edit_h = measure.line_height(controls.body_font());
    const int eye = s(EYE_SIDE);
    const int row_h = std::max(edit_h + 2 * s(7), eye + 2 * s(8)) + 2;
    const int edit_w = 36 * measure.char_width(controls.body_font());
    width = std::max(width, 1 + s(10) + edit_w + 2 * s(8) + eye + 1);
    const int content_w = width;
    const int row_right = pad_x + content_w;
    const int eye_w = eye + 2 * s(8);
    placed.push_back(
        {ID_EYE, {row_right - 1 - eye_w, row_top + 1, row_right - 1, row_top + row_h - 1}});
    const int edit_top = row_top + (row_h - edit_h) / 2;
    placed.push_back(
        {ID_EDIT, {pad_x + 1 + s(10), edit_top, row_right - 1 - eye_w, edit_top + edit_h}});
    y = row_top + row_h + s(12);
    {
        const SIZE sz = measure.text(ID_CHECK);
        const int w = sz.cx + 2 * s(18), h = sz.cy + 2 * s(7);
        placed.push_back({ID_CHECK, {pad_x, y, pad_x + w, y + h}});
        y += h;
    }
    line(ID_STATUS, s(10), s(6));
    if (billing_visible) {
        const SIZE sz = measure.text(ID_BILLING);
        const int w = sz.cx + 2 * s(14), h = sz.cy + 2 * s(5);
        placed.push_back({ID_BILLING, {pad_x, y, pad_x + w, y + h}});
        y += h + s(10);
    }
    y += s(4);
    {
        const SIZE g = measure.text(ID_GUIDE);
        placed.push_back({ID_GUIDE, {pad_x, y, pad_x + g.cx, y + g.cy}});
        const SIZE d = measure.text(ID_DELETE);
        if (delete_visible) {
            placed.push_back({ID_DELETE, {row_right - d.cx, y, row_right, y + d.cy}});
            width = std::max(width, static_cast<int>(g.cx + s(12) + d.cx));
        }
        y += std::max(g.cy, d.cy);
    }
    line(ID_VERSION, s(10), 0);  // the footer: which version this is, small
    y += pad_y;
    // Content wider than the key row (a long single-line text) widens the rows with it.
    for (const auto& p : placed) width = std::max(width, static_cast<int>(p.r.right - pad_x));
    if (width != content_w) {
        min_width = width;
        return std::nullopt;
    }
    layout.panel = {pad_x, panel_top, pad_x + width, panel_bottom};
    layout.row = {pad_x, row_top, pad_x + width, row_top + row_h};
    layout.client = {pad_x * 2 + width, y};
    return layout;
}

}  // namespace

Layout lay_out(HWND window, const Controls& controls, bool billing_visible, bool delete_visible) {
    const Measure measure(window, controls);
    int min_width = 0;
    // The key row and panel stretch to the widest element: laid out again at that width.
    while (true) {
        if (auto layout = lay_out_at(measure, controls, billing_visible, delete_visible, min_width))
            return *std::move(layout);
    }
}

void apply(HWND window, const Controls& controls, const Layout& layout) {
    for (const auto& [id, c] : controls.all()) {
        ShowWindow(c.hwnd, std::any_of(layout.placed.begin(), layout.placed.end(),
                                       [id = id](const Layout::Placed& p) { return p.id == id; })
                               ? SW_SHOWNA
                               : SW_HIDE);
    }
    // Moved without their old pixels: a control copied from where it stood would carry what the
    // screen showed there after the controls moved before it (the link above the footer showed
    // in the footer when a longer status line moved both down); all are drawn afresh.
    for (const auto& p : layout.placed) {
        SetWindowPos(GetDlgItem(window, p.id), nullptr, p.r.left, p.r.top, p.r.right - p.r.left,
                     p.r.bottom - p.r.top, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS);
    }
    RECT r{0, 0, layout.client.cx, layout.client.cy};
    AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE)));
    SetWindowPos(window, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void place(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    const auto [x, y] = placement(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN),
                                  r.right - r.left, r.bottom - r.top);
    SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace kalvoora::keywindow::native
