// The Windows event loop: the thread's message loop, with the one-shot timers and the wakes on a
// hidden top-level window that also serves as the GUI's root window.
//
// The status pill: a top-level layered window showing the portable scene, drawn with GDI+ into a
// premultiplied 32-bit DIB and handed to UpdateLayeredWindow with per-pixel alpha. A full
// drawing happens only when a state is applied; while listening the bars and the clock are
// redrawn in place and the same bitmap is blitted again.
#include <windows.h>
// GDI+ needs objidl.h, which WIN32_LEAN_AND_MEAN leaves out of windows.h.
#include <objidl.h>
// After both.
#include <gdiplus.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cwchar>
#include <iterator>
#include <memory>
#include <system_error>

#include "kalvoora/base.h"
#include "kalvoora/config.h"
#include "kalvoora/focus.h"
#include "kalvoora/logsetup.h"
#include "kalvoora/overlay.h"
#include "kalvoora/raster.h"
#include "kalvoora/win/dpi.h"
#include "kalvoora/win/handles.h"
#include "kalvoora/win/icon.h"
#include "kalvoora/win/timers.h"
#include "kalvoora/win/window.h"

namespace kalvoora::overlay {

namespace {

const logsetup::Logger _log{"kalvoora.overlay"};
const win::WindowClass LOOP_CLASS{L"VozariOverlayLoop"};
constexpr UINT MSG_WAKE = WM_APP + 1;

[[noreturn]] void _fail(const char* call) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), call);
}

class WinLoop : public EventLoop, win::WindowHandler {
  public:
    WinLoop() : WindowHandler(_log, "Loi khi chay tren luong giao dien") {
        // Never shown: no WS_VISIBLE, a tool window without a taskbar button that never activates.
        window_ = win::create_window(LOOP_CLASS, *this,
                                     {.style = WS_POPUP, .title = base::widen(config::APP_NAME)});
        focus::make_noactivate(window_.get());
        posted_to_ = window_.get();
    }

    void schedule(double seconds, std::function<void()> callback) override {
        if (window_) timers_.schedule(window_.get(), seconds, std::move(callback));
    }

    void wake() override {
        if (woken_.exchange(true)) return;  // one is on its way
        HWND window = posted_to_.load();
        if (!window || !PostMessageW(window, MSG_WAKE, 0, 0)) woken_ = false;
    }

    void set_wake_handler(std::function<void()> handler) override { on_wake_ = std::move(handler); }

    void run() override {
        running_ = true;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            // Windows that ask for it (the key window) get Enter, Escape and Tab as a dialog.
            HWND top = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
            if (top && GetPropW(top, L"VozariDialog") && IsDialogMessageW(top, &msg)) continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        running_ = false;
    }

    void stop() override {
        timers_.clear();
        if (!window_) return;
        posted_to_ = nullptr;
        window_.reset();
        // Outside run() no WM_QUIT may be posted: it would end the thread's next message loop.
        if (running_) PostQuitMessage(0);
    }

    void* root() const override { return window_.get(); }

  private:
    std::optional<LRESULT> on_message(HWND window, UINT message, WPARAM wparam, LPARAM) override {
        if (message == WM_TIMER && timers_.fire(window, static_cast<UINT_PTR>(wparam))) return 0;
        if (message != MSG_WAKE) return std::nullopt;
        woken_ = false;
        if (on_wake_) on_wake_();
        return 0;
    }

    win::Timers timers_;
    std::function<void()> on_wake_;
    std::atomic<bool> woken_{false};
    std::atomic<HWND> posted_to_{nullptr};  // window_'s, for wake() from other threads
    bool running_ = false;
    win::WindowHandle window_;  // last: it goes first
};

namespace gp = Gdiplus;

const win::WindowClass PILL_CLASS{L"VozariPill", IDC_ARROW};

// Letters the texts of the program use; a face missing any of them would draw boxes.
constexpr wchar_t VIETNAMESE_PROBE[] =
    L"ĐđĂăÂâÊêÔôƠơƯưÁáÀàẢảÃãẠạẮắẰằẲẳẴẵẶặẤấẦầẨẩẪẫẬậÉéÈèẺẻẼẽẸẹẾếỀềỂểỄễỆệÍíÌìỈỉĨĩỊị"
    L"ÓóÒòỎỏÕõỌọỐốỒồỔổỖỗỘộỚớỜờỞởỠỡỢợÚúÙùỦủŨũỤụỨứỪừỬửỮữỰựÝýỲỳỶỷỸỹỴỵ…";
// Tried after the faces asked for: installed with Windows, or with the fonts of the test rig.
constexpr const wchar_t* FALLBACK_FACES[] = {
    L"Segoe UI",       L"Arial", L"Tahoma", L"Noto Sans", L"DejaVu Sans", L"Microsoft Sans Serif",
    L"Times New Roman"};

class GdiplusSession {
  public:
    GdiplusSession() {
        gp::GdiplusStartupInput input;
        if (gp::GdiplusStartup(&token_, &input, nullptr) != gp::Ok) {
            throw std::runtime_error("GdiplusStartup failed");
        }
    }
    ~GdiplusSession() { gp::GdiplusShutdown(token_); }
    GdiplusSession(const GdiplusSession&) = delete;
    GdiplusSession& operator=(const GdiplusSession&) = delete;

  private:
    ULONG_PTR token_ = 0;
};

gp::Color _colour(Rgb c, BYTE alpha = 255) {
    return gp::Color(alpha, c.r, c.g, c.b);
}

// The real face GDI gives for a request, when it holds every Vietnamese letter.
std::wstring _face_with_glyphs(HDC dc, LOGFONTW logfont) {
    win::GdiObject font(CreateFontIndirectW(&logfont));
    if (!font) return {};
    win::Selected selected(dc, font.get());
    constexpr int count = static_cast<int>(std::size(VIETNAMESE_PROBE)) - 1;
    WORD glyphs[count] = {};
    if (GetGlyphIndicesW(dc, VIETNAMESE_PROBE, count, glyphs, GGI_MARK_NONEXISTING_GLYPHS) ==
        GDI_ERROR) {
        return {};
    }
    for (WORD glyph : glyphs) {
        if (glyph == 0xFFFF) return {};
    }
    wchar_t face[LF_FACESIZE] = {};
    if (!GetTextFaceW(dc, LF_FACESIZE, face)) return {};
    return face;
}

class PillWindow : public WindowView, win::WindowHandler {
  public:
    explicit PillWindow(WindowViewOptions options)
        : WindowHandler(_log, "Loi ve thanh noi"),
          options_(std::move(options)),
          layered_(options_.layered) {
        format_.SetFormatFlags(format_.GetFormatFlags() | gp::StringFormatFlagsNoWrap);
        format_.SetLineAlignment(gp::StringAlignmentCenter);
        memory_dc_.reset(CreateCompatibleDC(nullptr));
        if (!memory_dc_) _fail("CreateCompatibleDC");
        window_ = win::create_window(PILL_CLASS, *this,
                                     {.ex_style = layered_ ? WS_EX_LAYERED : 0u,
                                      .style = WS_POPUP,
                                      .title = base::widen(config::APP_NAME)});
        hwnd_ = window_.get();
        focus::make_noactivate(hwnd_);
        _set_scale(_monitor_scale(focus::work_area()));
    }

    ~PillWindow() override {
        window_.reset();
        // GDI+ objects before the session that made them.
        graphics_.reset();
        canvas_.reset();
        regular_.reset();
        bold_.reset();
    }

    void show(const std::string& state, const std::string& message, const Levels& levels,
              const std::string& clock) override {
        const focus::WorkArea area = focus::work_area();
        const double scale = _monitor_scale(area);
        if (scale != scale_) _set_scale(scale);
        const Measure measure = [this](const std::string& text, bool bold) {
            return this->measure(text, bold);
        };
        scene_ = make_scene(state, message, levels, clock, scale_, measure, area.right - area.left);
        SetWindowTextW(hwnd_, base::widen(scene_text(scene_)).c_str());
        _draw_all();
        const Point at =
            place_pill(scene_.width, Geometry(scale_), area.left, area.right, area.bottom);
        position_ = at;
        if (!layered_) {
            // A plain window shaped like the pill, painted from the bitmap.
            SetWindowRgn(hwnd_,
                         CreateRoundRectRgn(0, 0, scene_.width + 1, scene_.height + 1,
                                            scene_.height, scene_.height),
                         FALSE);
        }
        focus::show_noactivate(hwnd_, at.x, at.y, scene_.width, scene_.height);
        _blit();
    }

    void hide() override { focus::hide(hwnd_); }

    void update_listening(const Levels& levels, const std::optional<std::string>& clock) override {
        if (!scene_.clock || !canvas_) return;  // not a listening drawing
        const Geometry g(scale_);
        graphics_->Flush(gp::FlushIntentionSync);
        // The bars' strip: every height a bar can take, within the pill's full-height middle.
        const Box first = g.bar(0, 1.0);
        const Box last = g.bar(LEVEL_COUNT - 1, 1.0);
        _fill_box({first.left, first.top - 1, last.right, first.bottom + 1}, BG);
        if (clock) _fill_box({g.clock_x, 1, g.bar_x - 1, g.h - 1}, BG);
        for (std::size_t i = 0; i < LEVEL_COUNT; ++i) {
            Shape& bar = scene_.shapes[scene_.bars[i]];
            bar.box = g.bar(i, levels[i]);
            _draw(bar);
        }
        if (clock) {
            Shape& text = scene_.shapes[*scene_.clock];
            text.text = *clock;
            _draw(text);
        }
        graphics_->Flush(gp::FlushIntentionSync);
        const Box changed{clock ? g.clock_x : first.left, 0, last.right, g.h};
        _blit(&changed);
    }

    void* window() const override { return hwnd_; }
    std::string font_face() const override { return base::narrow(face_); }
    bool layered() const override { return layered_; }
    double scale() const override { return scale_; }
    const Scene& scene() const override { return scene_; }

    int measure(const std::string& text, bool bold) const override {
        if (text.empty()) return 0;
        const std::wstring wide = base::widen(text);
        gp::RectF bounds;
        measurer_->MeasureString(wide.c_str(), static_cast<INT>(wide.size()),
                                 bold ? bold_.get() : regular_.get(), gp::PointF(0, 0), &format_,
                                 &bounds);
        return static_cast<int>(std::ceil(bounds.Width));
    }

    std::vector<std::uint32_t> pixels() const override {
        if (!bits_) return {};
        const auto* first = static_cast<const std::uint32_t*>(bits_);
        return {first, first + static_cast<std::size_t>(bitmap_width_) * bitmap_height_};
    }

  private:
    std::optional<LRESULT> on_message(HWND window, UINT message, WPARAM, LPARAM) override {
        if (message == WM_MOUSEACTIVATE) return MA_NOACTIVATE;
        if (message != WM_PAINT) return std::nullopt;
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        if (dc && bits_ && !layered_) {
            BitBlt(dc, 0, 0, bitmap_width_, bitmap_height_, memory_dc_.get(), 0, 0, SRCCOPY);
        }
        EndPaint(window, &paint);
        return 0;
    }

    // The scale of the monitor the pill is shown on: the one holding the work area.
    static double _monitor_scale(const focus::WorkArea& area) {
        return scale_for_dpi(
            win::dpi_at({(area.left + area.right) / 2, (area.top + area.bottom) / 2}));
    }

    // The fonts at a scale: the first face asked for, or installed, that holds every
    // Vietnamese letter (GDI+ itself substitutes nothing).
    void _set_scale(double scale) {
        scale_ = scale;
        LOGFONTW logfont{};
        logfont.lfHeight = -static_cast<LONG>(std::lround(FONT_POINTS * 96.0 * scale / 72.0));
        logfont.lfWeight = FW_NORMAL;
        logfont.lfCharSet = DEFAULT_CHARSET;
        logfont.lfQuality = ANTIALIASED_QUALITY;
        std::vector<std::wstring> faces;
        for (const auto& f : options_.faces) faces.push_back(base::widen(f));
        for (const wchar_t* f : FALLBACK_FACES) faces.emplace_back(f);
        if (!measure_bitmap_) measure_bitmap_ = std::make_unique<gp::Bitmap>(1, 1);
        measurer_ = std::make_unique<gp::Graphics>(measure_bitmap_.get());
        measurer_->SetTextRenderingHint(gp::TextRenderingHintAntiAliasGridFit);
        // A face is taken when GDI holds every letter in it and GDI+ can draw with it.
        for (const auto& face : faces) {
            if (face.size() >= LF_FACESIZE) continue;
            wcsncpy(logfont.lfFaceName, face.c_str(), LF_FACESIZE - 1);
            const std::wstring real = _face_with_glyphs(memory_dc_.get(), logfont);
            if (real.empty()) continue;
            wcsncpy(logfont.lfFaceName, real.c_str(), LF_FACESIZE - 1);
            logfont.lfWeight = FW_NORMAL;
            regular_ = std::make_unique<gp::Font>(memory_dc_.get(), &logfont);
            logfont.lfWeight = FW_BOLD;
            bold_ = std::make_unique<gp::Font>(memory_dc_.get(), &logfont);
            if (regular_->GetLastStatus() == gp::Ok && bold_->GetLastStatus() == gp::Ok &&
                measure(PROCESSING_TEXT, false) > 0 && measure(PROCESSING_TEXT, true) > 0) {
                face_ = real;
                return;
            }
        }
        _log.warning("Khong co phong chu co du dau tieng Viet");
        // A family GDI+ knows by name, whatever GDI made of the faces.
        const float em = static_cast<float>(FONT_POINTS * 96.0 * scale / 72.0);
        regular_ = std::make_unique<gp::Font>(gp::FontFamily::GenericSansSerif(), em,
                                              gp::FontStyleRegular, gp::UnitPixel);
        bold_ = std::make_unique<gp::Font>(gp::FontFamily::GenericSansSerif(), em,
                                           gp::FontStyleBold, gp::UnitPixel);
        wchar_t name[LF_FACESIZE] = {};
        gp::FontFamily family;
        regular_->GetFamily(&family);
        family.GetFamilyName(name);
        face_ = name;
    }
    // A top-down premultiplied 32-bit DIB of the scene's size, with GDI+ drawing into its bits.
    void _make_canvas(int width, int height) {
        if (canvas_ && width == bitmap_width_ && height == bitmap_height_) return;
        graphics_.reset();
        canvas_.reset();
        bitmap_selected_.reset();
        const BITMAPINFO info = win::dib_header(width, height);
        void* bits = nullptr;
        win::GdiObject bitmap(
            CreateDIBSection(memory_dc_.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
        if (!bitmap || !bits) _fail("CreateDIBSection");
        bitmap_selected_.reset();
        bitmap_ = std::move(bitmap);
        bitmap_selected_ = std::make_unique<win::Selected>(memory_dc_.get(), bitmap_.get());
        bits_ = bits;
        bitmap_width_ = width;
        bitmap_height_ = height;
        canvas_ = std::make_unique<gp::Bitmap>(width, height, width * 4, PixelFormat32bppPARGB,
                                               static_cast<BYTE*>(bits));
        graphics_ = std::make_unique<gp::Graphics>(canvas_.get());
        if (graphics_->GetLastStatus() != gp::Ok) throw std::runtime_error("GDI+ canvas failed");
        graphics_->SetPixelOffsetMode(gp::PixelOffsetModeHalf);
        graphics_->SetTextRenderingHint(gp::TextRenderingHintAntiAliasGridFit);
    }

    void _draw_all() {
        _make_canvas(scene_.width, scene_.height);
        // Transparent around the pill; a window that is not layered shows KEY there instead.
        graphics_->Clear(layered_ ? gp::Color(0, 0, 0, 0) : _colour(KEY));
        for (const Shape& shape : scene_.shapes) _draw(shape);
        graphics_->Flush(gp::FlushIntentionSync);
    }

    void _draw(const Shape& shape) {
        gp::SolidBrush brush(_colour(shape.colour));
        const Box& b = shape.box;
        switch (shape.kind) {
            case Shape::Kind::oval:
                _fill_oval(b, shape.colour);
                break;
            case Shape::Kind::rect:
                _fill_box(b, shape.colour);
                break;
            case Shape::Kind::text: {
                if (shape.text.empty()) break;
                const std::wstring wide = base::widen(shape.text);
                gp::StringFormat format(&format_);
                const float span = static_cast<float>(scene_.width);
                const float half = static_cast<float>(scene_.height);
                gp::RectF layout(static_cast<float>(shape.x), shape.y - half, span, 2 * half);
                if (shape.anchor == Shape::Anchor::centre) {
                    format.SetAlignment(gp::StringAlignmentCenter);
                    layout.X = shape.x - span;
                    layout.Width = 2 * span;
                }
                graphics_->DrawString(wide.c_str(), static_cast<INT>(wide.size()),
                                      shape.bold ? bold_.get() : regular_.get(), layout, &format,
                                      &brush);
                break;
            }
        }
    }

    // The rectangles and ovals are written straight into the bitmap: the bars are redrawn 25
    // times a second, and GDI+ fills cost more than the pixels do; and some implementations of
    // GDI+ (Wine's) do not anti-alias the fills of ovals.
    raster::Pixels _pixels() const {
        return {static_cast<std::uint32_t*>(bits_), bitmap_width_, bitmap_height_};
    }
    static raster::Colour _opaque(Rgb c) { return {c.r, c.g, c.b, 255}; }
    void _fill_box(const Box& b, Rgb colour) {
        graphics_->Flush(gp::FlushIntentionSync);
        raster::fill_box(_pixels(), {b.left, b.top, b.right, b.bottom}, _opaque(colour));
    }
    void _fill_oval(const Box& b, Rgb colour) {
        graphics_->Flush(gp::FlushIntentionSync);
        raster::fill_oval(_pixels(), {b.left, b.top, b.right, b.bottom}, _opaque(colour));
    }

    // The bitmap to the screen. A system that refuses the layered window gets a plain window
    // shaped like the pill, painted from the same drawing over KEY: the pill stays readable.
    void _blit(const Box* dirty = nullptr) {
        if (layered_) {
            POINT at{position_.x, position_.y};
            SIZE size{bitmap_width_, bitmap_height_};
            POINT origin{0, 0};
            BLENDFUNCTION blend{AC_SRC_OVER, 0, static_cast<BYTE>(std::lround(OPACITY * 255)),
                                AC_SRC_ALPHA};
            // Only the part that changed is sent on; the rest of the window keeps its pixels.
            RECT changed{};
            if (dirty) changed = {dirty->left, dirty->top, dirty->right, dirty->bottom};
            UPDATELAYEREDWINDOWINFO update{};
            update.cbSize = sizeof update;
            update.hdcDst = nullptr;
            // An update in place keeps the window where it is: no move, no resize.
            update.pptDst = dirty ? nullptr : &at;
            update.psize = dirty ? nullptr : &size;
            update.hdcSrc = memory_dc_.get();
            update.pptSrc = &origin;
            update.pblend = &blend;
            update.dwFlags = ULW_ALPHA;
            update.prcDirty = dirty ? &changed : nullptr;
            if (UpdateLayeredWindowIndirect(hwnd_, &update)) return;
            _log.warning("Cua so lop bi tu choi (%lu), ve cua so thuong",
                         static_cast<unsigned long>(GetLastError()));
            layered_ = false;
            SetWindowLongPtrW(hwnd_, GWL_EXSTYLE,
                              GetWindowLongPtrW(hwnd_, GWL_EXSTYLE) & ~WS_EX_LAYERED);
            SetWindowRgn(hwnd_,
                         CreateRoundRectRgn(0, 0, scene_.width + 1, scene_.height + 1,
                                            scene_.height, scene_.height),
                         FALSE);
            _draw_all();
            focus::show_noactivate(hwnd_, position_.x, position_.y, scene_.width, scene_.height);
        }
        InvalidateRect(hwnd_, nullptr, FALSE);
        UpdateWindow(hwnd_);
    }

    WindowViewOptions options_;
    bool layered_;
    GdiplusSession gdiplus_;
    HWND hwnd_ = nullptr;  // window_'s
    win::MemoryDc memory_dc_;
    win::GdiObject bitmap_;
    std::unique_ptr<win::Selected> bitmap_selected_;  // bitmap_ in memory_dc_
    void* bits_ = nullptr;
    int bitmap_width_ = 0;
    int bitmap_height_ = 0;
    std::unique_ptr<gp::Bitmap> canvas_;  // over bits_
    std::unique_ptr<gp::Graphics> graphics_;
    std::unique_ptr<gp::Bitmap> measure_bitmap_;
    std::unique_ptr<gp::Graphics> measurer_;
    std::unique_ptr<gp::Font> regular_;
    std::unique_ptr<gp::Font> bold_;
    gp::StringFormat format_{gp::StringFormat::GenericTypographic()};
    std::wstring face_;
    double scale_ = 0.0;
    Scene scene_;
    Point position_;
    win::WindowHandle window_;  // last: it goes first
};

}  // namespace

std::unique_ptr<EventLoop> make_event_loop() {
    return std::make_unique<WinLoop>();
}

std::unique_ptr<WindowView> make_window_view(WindowViewOptions options) {
    return std::make_unique<PillWindow>(std::move(options));
}

std::unique_ptr<View> make_platform_view() {
    try {
        return make_window_view();
    } catch (...) {
        _log.exception(std::current_exception(), "Khong tao duoc thanh trang thai");
        return make_headless_view();
    }
}

}  // namespace kalvoora::overlay
