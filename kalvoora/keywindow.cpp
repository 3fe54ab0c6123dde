// The key window's flow and texts. Everything here runs on the GUI thread except the body
// handed to the worker, which shares only its CheckRun with the poll.
#include "kalvoora/keywindow.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "kalvoora/ai.h"
#include "kalvoora/base.h"
#include "kalvoora/config.h"
#include "kalvoora/gemini.h"
#include "kalvoora/keystore.h"
#include "kalvoora/logsetup.h"

namespace kalvoora::keywindow {

namespace {
const logsetup::Logger _log{"kalvoora.keywindow"};

bool _is_gemini(const std::string& provider) {
    return provider == "gemini";
}

// Wipes a copy of a key with the window's wipe however the scope ends.
class ScopedWipe {
  public:
    // The guard keeps references, so the wipe function and the string must both outlive it. _poll
    // and paste_from_clipboard declare the string's owner first, which makes the guard's
    // destructor run before the string's.
    ScopedWipe(const std::function<void(std::string&)>& wipe, std::string& s)
        : wipe_(wipe), s_(s) {}
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;
    ~ScopedWipe() { wipe_(s_); }

  private:
    const std::function<void(std::string&)>& wipe_;
    std::string& s_;
};
}  // namespace

std::string version_text() {
    return std::string("Phiên bản ") + config::app_version();
}

std::string clipboard_block_text(const void* block, std::size_t bytes) {
    if (block == nullptr) return {};
    // Reading byte by byte asks no alignment of the block and gives the same result on a host of
    // either byte order.
    const auto* bytes_in = static_cast<const unsigned char*>(block);
    const auto unit = [bytes_in](std::size_t i) {  // little-endian
        return static_cast<char32_t>(bytes_in[2 * i] | (bytes_in[2 * i + 1] << 8));
    };
    // An odd last byte is dropped: 5 bytes give 2 units.
    const std::size_t units = bytes / 2;
    std::wstring text;
    // The bound is tested before the unit is read, so a block without a NUL ends the loop at its
    // last whole unit.
    for (std::size_t i = 0; i < units && unit(i) != 0; ++i) {
        char32_t c = unit(i);
        // Where wchar_t holds a whole code point, a surrogate pair becomes one.
        if (sizeof(wchar_t) == 4 && c >= 0xD800 && c <= 0xDBFF && i + 1 < units &&
            unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            // For the pair D83D DE00: 0x3D shifted left by 10 is 0xF400, plus 0x10000 is 0x1F400,
            // plus 0x200 gives 0x1F600. With a 2-byte wchar_t both halves are pushed unchanged
            // instead.
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        }
        text.push_back(static_cast<wchar_t>(c));
    }
    std::string utf8 = base::narrow(text);
    // What was pasted is most likely a key: the copy goes as the key's copies do.
    volatile wchar_t* p = text.data();
    // The volatile writes keep the compiler from dropping stores to a string that is about to be
    // destroyed.
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
    return utf8;
}

const std::vector<Choice> PROVIDER_CHOICES = {
    {"gemini", "Google Gemini — MIỄN PHÍ, chỉ cần Gmail"},
    {"openai", "OpenAI — ~150đ/phút, cần nạp $5"},
};

Message result_message(const std::string& status, const std::string& hotkey_label,
                       const std::string& provider) {
    const bool gemini = _is_gemini(provider);
    if (status == ai::KEY_OK) {
        return {"✓ Khoá dùng được. Bấm " + hotkey_label + " để bắt đầu nói.", GREEN};
    }
    if (status == ai::KEY_OK_LIMITED) {
        return {"✓ Khoá dùng được (Google đang giới hạn lượt, lát nữa sẽ nói được)", GREEN};
    }
    if (status == ai::KEY_NETWORK) return {"Không kết nối được, kiểm tra mạng rồi thử lại", RED};
    if (status == ai::KEY_INVALID) {
        if (gemini)
            return {"Khoá Google không đúng. Chép lại nguyên dòng khoá trong AI Studio", RED};
        return {
            std::string("Khoá không đúng. Chép lại nguyên dòng bắt đầu bằng ") + OPENAI_KEY_PREFIX,
            RED};
    }
    if (status == ai::KEY_NO_QUOTA) {
        if (gemini) return {"Đã dùng hết lượt miễn phí hôm nay/ phút này, thử lại sau", RED};
        return {
            "Khoá đúng nhưng tài khoản OpenAI chưa có tiền. Nạp tối thiểu $5 ở mục Billing. "
            "(Gói ChatGPT không tính vào đây.)",
            RED};
    }
    // KEY_OTHER and statuses not matched above end here, so the caller gets a message for whatever
    // string a checker returns.
    if (gemini) return {"Google đang báo lỗi, thử lại sau ít phút", RED};
    return {"OpenAI đang báo lỗi, thử lại sau ít phút", RED};
}

std::string normal_provider(const std::string& provider) {
    return provider == "openai" ? "openai" : "gemini";
}

std::vector<std::string> panel_texts(const std::string& provider) {
    if (_is_gemini(provider)) {
        return {"Lấy khoá Google miễn phí ↗",
                "Đăng nhập bằng Gmail, bấm Create API key, rồi chép khoá.", GEMINI_PRIVACY};
    }
    return {"Mở trang lấy khoá ↗",
            std::string(config::APP_NAME) +
                " dùng khoá OpenAI của riêng bạn. Nói 1 phút tốn khoảng 150 đồng.",
            CHATGPT_NOTE};
}

std::string paste_hint(const std::string& provider) {
    if (_is_gemini(provider)) return "Chép nguyên dòng khoá trong AI Studio rồi dán vào ô dưới:";
    return std::string("Chép khoá (dòng bắt đầu bằng ") + OPENAI_KEY_PREFIX +
           ") rồi dán vào ô dưới:";
}

std::string key_page(const std::string& provider) {
    return _is_gemini(provider) ? GEMINI_KEY_PAGE : OPENAI_KEY_PAGE;
}

std::string confirm_text(const std::string& provider) {
    const char* name = _is_gemini(provider) ? "Google Gemini" : "OpenAI";
    return std::string("Xoá khoá ") + name +
           " đã lưu trên máy này?\nSau khi xoá, muốn dùng tiếp phải dán lại khoá.";
}

// 144 dpi gives 1.5. 72 dpi would give 0.75 and is raised to 1.0, so sizes never shrink below
// their 96-dpi values.
double scale_for_dpi(double dpi) {
    return std::max(1.0, dpi / 96.0);
}

// The fraction is cut off, not rounded: 25 at scale 1.25 is 31.25 and becomes 31.
int scaled(int size96, double scale) {
    return static_cast<int>(size96 * scale);
}

// A 440x600 window on a 1920x1080 screen lands at 740, 160: centred across, with a third of the
// spare height above it. floor_div rounds down for negative values too, so a window 5 pixels too
// wide gets x = -3, where plain division gives -2. Only y is held at 0 or more, which keeps the
// top edge on the screen.
std::pair<int, int> placement(int screen_w, int screen_h, int window_w, int window_h) {
    auto floor_div = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    return {floor_div(screen_w - window_w, 2), std::max(0, floor_div(screen_h - window_h, 3))};
}

// ---- the flow ----

struct KeyWindow::CheckRun {
    // The provider as it was when the check began. The result is shown and saved under this one,
    // because provider_ may change while the worker runs.
    std::string provider;
    std::string key;                    // the GUI's copy, for storage
    std::optional<std::string> status;  // written once by the worker, read after it ended
    std::function<bool()> running;
};

// The flag is shared between the thread and the returned function, so either may outlive the
// other.
std::function<bool()> start_key_check_thread(std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t = base::start_thread("key-check", [done, body = std::move(body)] {
        // The flag is set however the body ends.
        struct Mark {
            std::atomic<bool>& d;
            // The release store pairs with the acquire load below: once the poll sees the flag
            // set, it also sees the status the body wrote before it.
            ~Mark() { d.store(true, std::memory_order_release); }
        } mark{*done};
        body();
    });
    // Nobody joins the thread, so closing the window never waits for a slow network check.
    t.detach();
    return [done] { return !done->load(std::memory_order_acquire); };
}

// provider_ is read from args_, not from args, which has been moved from by then. This relies on
// args_ being declared before provider_ in the class.
KeyWindow::KeyWindow(app::KeyWindowArgs args, Environment env)
    : args_(std::move(args)), env_(std::move(env)), provider_(normal_provider(args_.provider)) {
    if (!env_.wipe) env_.wipe = [](std::string& s) { keystore::wipe(s); };
    if (!env_.start_worker) env_.start_worker = start_key_check_thread;
    if (!env_.schedule) env_.schedule = [](double, std::function<void()>) {};
}

// Covers a window destroyed without close() while a check is pending. The worker wipes its own
// copy.
KeyWindow::~KeyWindow() {
    if (run_) env_.wipe(run_->key);
}

// The view must be in place before _build_panel, which uses it without a test. The window must
// already be owned by a shared_ptr, or the weak pointer taken in bring_to_front is empty and its
// callback does nothing.
void KeyWindow::attach(std::unique_ptr<View> view) {
    view_ = std::move(view);
    view_->select_radio(provider_);
    view_->set_masked(masked_);
    _build_panel();
    if (!args_.notice.empty()) set_status(args_.notice, RED);
    bring_to_front();
}

// During a check the notice is dropped, so it does not replace the progress message.
void KeyWindow::show_notice(const std::string& text) {
    if (!checking_) set_status(text, RED);
}

void KeyWindow::select_provider(const std::string& provider) {
    if (closed_) return;
    // Stored even before a view is attached; attach() then shows this choice.
    provider_ = normal_provider(provider);
    if (!view_) return;
    view_->select_radio(provider_);
    view_->set_entry_text("");
    set_status("", MUTED);
    show_billing(false);
    _build_panel();
}

void KeyWindow::bring_to_front() {
    if (closed_ || !view_) return;
    view_->bring_to_front();
    // The callback may fire after the window is closed or gone. The weak pointer neither keeps it
    // alive nor lets the callback touch a dead object.
    env_.schedule(TOPMOST_SECONDS, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && !self->closed_ && self->view_) self->view_->end_topmost();
    });
}

void KeyWindow::set_entry(const std::string& text) {
    if (!closed_ && view_) view_->set_entry_text(text);
}

void KeyWindow::set_status(const std::string& text, const std::string& colour) {
    // Remembered with or without a view, so status_text() still answers after closing.
    status_ = {text, colour};
    if (!closed_ && view_) view_->set_status(text, colour);
}

void KeyWindow::show_billing(bool visible) {
    billing_visible_ = visible;
    if (!closed_ && view_) view_->set_billing_visible(visible);
}

void KeyWindow::_build_panel() {
    view_->show_panel(provider_, keywindow::panel_texts(provider_), paste_hint(provider_));
    _update_delete_link();
}

void KeyWindow::_update_delete_link() {
    // Without a has_key function the link stays hidden, even when deletion is possible.
    delete_visible_ = args_.delete_key && args_.has_key && args_.has_key(provider_);
    view_->set_delete_visible(delete_visible_);
}

// The application's checker comes first, then one registered for this provider, then the built-in
// check. The returned functions capture values and never `this`, because they run on the worker
// thread.
Checker KeyWindow::_checker_for(const std::string& provider) const {
    if (args_.checker) {
        return [checker = args_.checker, provider](const std::string& key) {
            return checker(provider, key);
        };
    }
    if (auto found = env_.checkers.find(provider); found != env_.checkers.end())
        return found->second;
    const double timeout = args_.timeout;
    if (_is_gemini(provider)) {
        return [timeout](const std::string& key) { return gemini::check_key(key, timeout); };
    }
    return [timeout](const std::string& key) { return ai::check_key(key, timeout); };
}

void KeyWindow::check() {
    if (closed_ || !view_ || checking_) return;
    std::string text = view_->entry_text();
    std::string key = keystore::clean_pasted_key(text);
    env_.wipe(text);
    if (key.empty()) {
        set_status(MSG_EMPTY, RED);
        return;
    }
    // Whatever the checker logs, the key never shows in the log.
    logsetup::register_secret(key);
    run_ = std::make_shared<CheckRun>();
    run_->provider = provider_;
    // The field now shows the cleaned key, exactly what is sent to the checker.
    view_->set_entry_text(key);
    checking_ = true;
    view_->set_checking(true);
    show_billing(false);
    set_status(MSG_CHECKING, MUTED);
    // The worker holds its own reference to the run, so close() may drop run_ while the worker has
    // yet to write its status.
    auto run = run_;
    run->running = env_.start_worker(
        [run, checker = _checker_for(provider_), key_copy = key, wipe = env_.wipe]() mutable {
            std::string status;
            try {
                // An exception leaving a thread's body would end the program, so it becomes
                // KEY_OTHER here. Both paths then reach the wipe.
                status = checker(key_copy);
            } catch (...) {
                _log.exception(std::current_exception(), "Kiem tra khoa loi");
                status = ai::KEY_OTHER;
            }
            wipe(key_copy);
            run->status = status;
        });
    // Moving the key is fine at this point: the worker's closure has its own copy and never reads
    // this field.
    run_->key = std::move(key);
    // Polled at once, so a starter that runs the body before returning has its result handled
    // without a delay.
    _poll();
}

void KeyWindow::_poll() {
    if (closed_ || !run_) return;
    if (run_->running && run_->running()) {
        env_.schedule(POLL_SECONDS, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->_poll();
        });
        return;
    }
    // Taking the run out of run_ ends the pending state before callbacks are made. If one of them
    // closes the window, close() finds no run to wipe, and the guard below does it.
    auto run = std::move(run_);
    checking_ = false;
    view_->set_checking(false);
    // A body that ended without writing a status counts as KEY_OTHER.
    const std::string status = run->status.value_or(ai::KEY_OTHER);
    last_status_ = status;
    _log.info("Kiem tra khoa %s: %s", run->provider.c_str(), status.c_str());
    // Wipes the key on each return below, and also if on_saved throws.
    ScopedWipe wipe_key(env_.wipe, run->key);
    if (std::find(ai::SAVABLE.begin(), ai::SAVABLE.end(), status) == ai::SAVABLE.end()) {
        const Message shown = result_message(status, args_.hotkey_label, run->provider);
        set_status(shown.text, shown.colour);
        show_billing(run->provider == "openai" && status == ai::KEY_NO_QUOTA);
        return;
    }
    // The key passed its check but is not stored, and the window stays open.
    if (!args_.can_save) {
        set_status(MSG_DEV_MODE, RED);
        return;
    }
    try {
        args_.save_key(run->provider, run->key);
    } catch (...) {
        _log.exception(std::current_exception(), "Khong luu duoc khoa");
        set_status(MSG_SAVE_FAILED, RED);
        return;
    }
    // Success is announced only after save_key has returned without throwing.
    const Message shown = result_message(status, args_.hotkey_label, run->provider);
    set_status(shown.text, shown.colour);
    if (args_.on_saved) args_.on_saved(run->provider);
    // The delay leaves the message readable for 2.5 seconds before the window goes.
    env_.schedule(CLOSE_AFTER_SAVE_SECONDS, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->close();
    });
}

void KeyWindow::toggle_show() {
    if (closed_ || !view_) return;
    masked_ = !masked_;
    view_->set_masked(masked_);
}

void KeyWindow::paste_from_clipboard() {
    if (closed_ || !view_) return;
    std::optional<std::string> text = view_->clipboard_text();
    if (!text) return;
    ScopedWipe wipe_text(env_.wipe, *text);
    view_->set_entry_text(*text);
}

void KeyWindow::delete_key() {
    if (closed_ || !view_ || !args_.delete_key) return;
    // close() sets closed_ but keeps view_, so closed_ is what must be tested again after the
    // question.
    const bool yes = view_->confirm(CONFIRM_TITLE, confirm_text(provider_));
    // The question runs its own message loop, in which a queued close may have run.
    if (!yes || closed_) return;
    try {
        args_.delete_key(provider_);
    } catch (...) {
        _log.exception(std::current_exception(), "Khong xoa duoc khoa");
        set_status(MSG_DELETE_FAILED, RED);
        return;
    }
    delete_visible_ = false;
    view_->set_delete_visible(false);
    show_billing(false);
    view_->set_entry_text("");
    set_status(MSG_DELETED, GREEN);
}

void KeyWindow::_open(const std::string& url) {
    try {
        if (env_.open_url) env_.open_url(url);
    } catch (...) {
        _log.exception(std::current_exception(), "Khong mo duoc trinh duyet");
    }
}

void KeyWindow::open_page() {
    _open(key_page(provider_));
}
void KeyWindow::open_billing() {
    _open(BILLING_PAGE);
}
void KeyWindow::open_guide() {
    if (args_.open_guide) args_.open_guide();
}

void KeyWindow::close() {
    if (closed_) return;
    // Set first, so a call to close() from inside destroy() returns at once. The field is then
    // emptied through the view directly, since set_entry refuses once this is set.
    closed_ = true;
    if (view_) {
        view_->set_entry_text("");
        try {
            view_->destroy();
        } catch (...) {
        }
    }
    // A check still running ends unseen: its result is dropped, the GUI's copy of the key goes.
    if (run_) {
        env_.wipe(run_->key);
        run_.reset();
    }
    checking_ = false;
}

}  // namespace kalvoora::keywindow
