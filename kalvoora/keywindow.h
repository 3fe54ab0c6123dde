// The key window: choose a recognizer, paste a key, have the provider check it, store or delete
// it. This portable half holds the whole flow and every text over a small view seam, a scheduler
// and a worker starter; keywindow_win.cpp, with its controls and layout files, is the native
// window behind the seam (its eye icons are drawn by raster.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kalvoora/app_desktop.h"

namespace kalvoora::keywindow {

// Colours, "#RRGGBB".
inline constexpr const char* TEAL = "#2DC2C4";
inline constexpr const char* TEAL_DARK = "#168A8C";
inline constexpr const char* INK = "#1C1F24";
inline constexpr const char* MUTED = "#5F6B75";
inline constexpr const char* RED = "#D64545";
inline constexpr const char* GREEN = "#138A6B";
inline constexpr const char* BG = "#FFFFFF";
inline constexpr const char* FIELD = "#F3F6F7";
inline constexpr const char* BORDER = "#D5DDE0";
inline constexpr const char* PRESSED = "#11706F";

// The prefix with which OpenAI secret keys begin.
inline constexpr const char* OPENAI_KEY_PREFIX = "sk-";

inline constexpr const char* PROMPT = "Chọn bộ nghe và dán khoá của bạn:";
inline constexpr const char* TIP_BOTH_KEYS =
    "Mẹo: lưu cả hai khoá — Gemini bận thì app tự dùng OpenAI.";
inline constexpr const char* GEMINI_PRIVACY =
    "Khoá Google miễn phí: Google có thể dùng nội dung để cải thiện AI. Đừng đọc số thẻ, mật "
    "khẩu hay thông tin nhạy cảm.";
inline constexpr const char* CHATGPT_NOTE =
    "Có ChatGPT chưa đủ — khoá API tính tiền riêng, nạp $5 là dùng được lâu.";
inline constexpr const char* CHECK_LABEL = "Kiểm tra & Lưu";
inline constexpr const char* CHECKING_LABEL = "Đang kiểm tra…";
inline constexpr const char* BILLING_LABEL = "Mở trang nạp tiền ↗";
inline constexpr const char* GUIDE_LABEL = "Chưa có khoá? Xem cách lấy";
inline constexpr const char* DELETE_LABEL = "Xoá khoá";
inline constexpr const char* PASTE_ITEM = "Dán";
inline constexpr const char* MASK = "•";
inline constexpr const char* CONFIRM_TITLE = "Xoá khoá";

inline constexpr const char* MSG_EMPTY = "Hãy dán khoá vào ô trên trước nhé.";
inline constexpr const char* MSG_CHECKING = "Đang kiểm tra khoá…";
inline constexpr const char* MSG_DEV_MODE =
    "Khoá dùng được, nhưng đây là bản chạy từ mã nguồn: hãy sửa khoá trong file .env.";
inline constexpr const char* MSG_SAVE_FAILED = "Không lưu được khoá trên máy này. Thử lại nhé.";
inline constexpr const char* MSG_DELETE_FAILED = "Không xoá được khoá. Thử lại nhé.";
inline constexpr const char* MSG_DELETED = "Đã xoá khoá khỏi máy này.";

inline constexpr const char* GEMINI_KEY_PAGE = "https://aistudio.google.com/apikey";
inline constexpr const char* OPENAI_KEY_PAGE = "https://platform.openai.com/api-keys";
inline constexpr const char* BILLING_PAGE =
    "https://platform.openai.com/settings/organization/billing/overview";

inline constexpr double POLL_SECONDS = 0.100;
inline constexpr double CLOSE_AFTER_SAVE_SECONDS = 2.5;
inline constexpr double TOPMOST_SECONDS = 0.400;
inline constexpr int WRAP_WIDTH = 400;
inline constexpr int EYE_SIDE = 20;

// Recognizer ids with their radio labels, in the window's order.
struct Choice {
    const char* id;
    const char* label;
};
extern const std::vector<Choice> PROVIDER_CHOICES;

struct Message {
    std::string text;
    std::string colour;
    bool operator==(const Message&) const = default;
};

// Text and colour shown after a check with `status`.
Message result_message(const std::string& status, const std::string& hotkey_label,
                       const std::string& provider = "openai");
// The footer's small line: "Phiên bản " and the program's version.
std::string version_text();
// The text of a clipboard block of UTF-16 text (CF_UNICODETEXT), as UTF-8: up to its first NUL,
// and never past the block's `bytes`, whether or not another program ended it with a NUL.
std::string clipboard_block_text(const void* block, std::size_t bytes);
// "gemini" stays, anything else but "openai" becomes "gemini".
std::string normal_provider(const std::string& provider);
// The panel's texts, page button first, then the two texts.
std::vector<std::string> panel_texts(const std::string& provider);
std::string paste_hint(const std::string& provider);
std::string key_page(const std::string& provider);
std::string confirm_text(const std::string& provider);

// Scale of a window on a screen of `dpi` pixels per inch, and a 96-dpi size at that scale.
double scale_for_dpi(double dpi);
int scaled(int size96, double scale);
// Top-left corner of a window of the given size on a screen of the given size.
std::pair<int, int> placement(int screen_w, int screen_h, int window_w, int window_h);

// ---- the window's flow ----

// The native controls as the flow sees them. Called on the GUI thread only.
class View {
  public:
    virtual ~View() = default;
    virtual std::string entry_text() = 0;  // a copy, which the caller wipes
    virtual void set_entry_text(const std::string& text) = 0;
    virtual void set_status(const std::string& text, const std::string& colour) = 0;
    virtual void set_checking(bool checking) = 0;  // check button text and state, radios
    virtual void set_billing_visible(bool visible) = 0;
    virtual void set_delete_visible(bool visible) = 0;
    virtual void show_panel(const std::string& provider, const std::vector<std::string>& texts,
                            const std::string& hint) = 0;
    virtual void select_radio(const std::string& provider) = 0;
    virtual void set_masked(bool masked) = 0;
    virtual std::optional<std::string> clipboard_text() = 0;  // nullopt: no text
    virtual bool confirm(const std::string& title, const std::string& text) = 0;
    // Shown if minimised or hidden, raised, made topmost and given the keyboard focus in the
    // key field; end_topmost() takes the topmost mark away again.
    virtual void bring_to_front() = 0;
    virtual void end_topmost() = 0;
    virtual void destroy() = 0;  // may throw; the failure is ignored
};

// Runs `body` away from the GUI thread; the returned function tells whether it still runs.
using StartWorker = std::function<std::function<bool()>(std::function<void()> body)>;
using Schedule = std::function<void(double seconds, std::function<void()> callback)>;
using Checker = std::function<std::string(const std::string& key)>;

// What the window is built with besides the application's arguments.
struct Environment {
    Schedule schedule;
    StartWorker start_worker;  // empty: a named `key-check` thread
    std::function<void(const std::string& url)> open_url;
    std::map<std::string, Checker> checkers;  // empty: the recognizers' own key checks
    std::function<void(std::string&)> wipe;   // empty: keystore::wipe
};

// A `key-check` thread; the function returned tells whether it still runs.
std::function<bool()> start_key_check_thread(std::function<void()> body);

class KeyWindow : public app::KeyWindow, public std::enable_shared_from_this<KeyWindow> {
  public:
    KeyWindow(app::KeyWindowArgs args, Environment env);
    ~KeyWindow() override;
    // Shows the first panel and brings the window up; the view must be attached first.
    void attach(std::unique_ptr<View> view);

    bool closed() const override { return closed_; }
    std::string provider() const override { return provider_; }
    bool checking() const override { return checking_; }
    void select_provider(const std::string& provider) override;
    void bring_to_front() override;
    void set_entry(const std::string& text) override;
    void check() override;
    std::optional<std::string> last_status() const override { return last_status_; }
    std::string status_text() const override { return status_.text; }
    void show_notice(const std::string& text) override;

    // The controls' actions.
    void on_radio(const std::string& provider) { select_provider(provider); }
    void toggle_show();
    void paste_from_clipboard();
    void delete_key();
    void close();
    void open_page();
    void open_billing();
    void open_guide();
    void set_status(const std::string& text, const std::string& colour = MUTED);
    void show_billing(bool visible);

    const Message& status() const { return status_; }
    bool masked() const { return masked_; }
    bool billing_visible() const { return billing_visible_; }
    bool delete_visible() const { return delete_visible_; }
    std::vector<std::string> panel_texts() const { return keywindow::panel_texts(provider_); }

  private:
    struct CheckRun;
    void _build_panel();
    void _update_delete_link();
    void _poll();
    void _finish(const std::string& status);
    void _open(const std::string& url);
    Checker _checker_for(const std::string& provider) const;

    app::KeyWindowArgs args_;
    Environment env_;
    std::unique_ptr<View> view_;
    std::string provider_;
    bool closed_ = false;
    bool checking_ = false;
    bool masked_ = true;
    bool billing_visible_ = false;
    bool delete_visible_ = false;
    std::optional<std::string> last_status_;
    Message status_{"", MUTED};
    std::shared_ptr<CheckRun> run_;
};

// The native key window (Windows); null where there is none.
std::shared_ptr<app::KeyWindow> make_key_window(app::KeyWindowArgs args);

}  // namespace kalvoora::keywindow
