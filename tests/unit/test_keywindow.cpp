// The key window's flow over a recording view, a fake clock and a worker the test finishes by
// hand, and its texts.
#include "kalvoora/keywindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "kalvoora/ai.h"
#include "kalvoora/base.h"
#include "kalvoora/logsetup.h"
#include "test_support.h"

namespace kalvoora::keywindow {
namespace {

using testing::Gate;
using testing::LogCapture;

// What the native controls would show.
struct Shown {
    // Works in both directions: a test assigns it as the user's typing, the window reads it
    // through entry_text(), and set_entry_text() writes back here, so clearing the field or
    // replacing it with the bare key shows up in the same string.
    std::string entry;
    // Starts as the empty muted message, which is also what the window is expected to leave after
    // a recognizer change.
    Message status{"", MUTED};
    bool checking = false;
    bool billing = false;
    bool del = false;
    bool masked = false;
    std::string radio;
    std::string panel_provider;
    std::vector<std::string> panel;
    std::string hint;
    bool destroyed = false;
    bool topmost = false;
    // The two counters only grow. A test that opens several windows shares one Shown, so counts
    // and leftovers of an earlier window stay visible unless the new window overwrites them.
    int raised = 0;
    int confirms = 0;
    std::string confirm_title, confirm_text;
};

// Records each call of the window in the fixture's Shown. The window owns the view and may drop
// it, while the record belongs to the fixture, so tests can still read the final state after a
// close.
class FakeView : public View {
  public:
    // Keeps references, not copies: a test may replace the confirmation answer or the clipboard
    // after the window was opened, and the next call sees the new value. The referenced objects
    // must outlive the view.
    FakeView(Shown& s, std::function<bool()>& answer, std::optional<std::string>& clipboard)
        : s_(s), answer_(answer), clipboard_(clipboard) {}
    std::string entry_text() override { return s_.entry; }
    void set_entry_text(const std::string& t) override { s_.entry = t; }
    void set_status(const std::string& t, const std::string& c) override { s_.status = {t, c}; }
    void set_checking(bool c) override { s_.checking = c; }
    void set_billing_visible(bool v) override { s_.billing = v; }
    void set_delete_visible(bool v) override { s_.del = v; }
    void show_panel(const std::string& p, const std::vector<std::string>& texts,
                    const std::string& hint) override {
        s_.panel_provider = p;
        s_.panel = texts;
        s_.hint = hint;
    }
    void select_radio(const std::string& p) override { s_.radio = p; }
    void set_masked(bool m) override { s_.masked = m; }
    std::optional<std::string> clipboard_text() override { return clipboard_; }
    bool confirm(const std::string& title, const std::string& text) override {
        // The question is recorded before the answer runs, because the answer is code supplied by
        // the test and may itself close the window.
        ++s_.confirms;
        s_.confirm_title = title;
        s_.confirm_text = text;
        return answer_();
    }
    void bring_to_front() override {
        ++s_.raised;
        s_.topmost = true;
    }
    void end_topmost() override { s_.topmost = false; }
    void destroy() override {
        // The flag is set before the throw, so a test can tell that destroy() was reached even
        // though the call fails. Every close in these tests therefore also exercises the failing
        // path.
        s_.destroyed = true;
        throw std::runtime_error("destroy failed");  // ignored by close
    }

  private:
    Shown& s_;
    std::function<bool()>& answer_;
    std::optional<std::string>& clipboard_;
};

// Timers on a clock that moves only when the test says so.
class FakeClock {
  public:
    // The key is an absolute due time, so a callback that schedules again while advance() runs is
    // timed from its own due moment. Timers with equal due times keep their insertion order in the
    // multimap.
    void schedule(double seconds, std::function<void()> cb) {
        timers_.insert({now_ + seconds, std::move(cb)});
    }
    void advance(double seconds) {
        const double end = now_ + seconds;
        // The small tolerance absorbs rounding when many 0.1 s steps are added up; without it a
        // timer due exactly at the end could be missed. The map is read afresh each round, so
        // timers added by a callback also run if they fall due in time.
        while (!timers_.empty() && timers_.begin()->first <= end + 1e-9) {
            auto it = timers_.begin();
            // Time steps to each timer in turn instead of jumping to the end. Advancing 1.0 s with
            // a 0.1 s poll thus gives polls at 0.1, 0.2 and so on up to 1.0, with the next one
            // left pending at 1.1.
            now_ = it->first;
            // The callback is moved out and its entry erased before the call, so the callback can
            // add timers freely and pending() no longer counts the one that is running.
            auto cb = std::move(it->second);
            timers_.erase(it);
            cb();
        }
        // Reached after the due timers, so the clock ends at the requested time even when no timer
        // fell exactly there.
        now_ = end;
    }
    size_t pending() const { return timers_.size(); }

  private:
    double now_ = 0;
    std::multimap<double, std::function<void()>> timers_;
};

// A worker whose body runs only when the test finishes it.
class FakeWorker {
  public:
    // Stores the body without running it and returns the "still running" query. The flag is shared
    // between the query and done_, so the query stays valid when the vectors grow or the window
    // that holds it goes away.
    std::function<bool()> start(std::function<void()> body) {
        bodies_.push_back(std::move(body));
        auto done = std::make_shared<bool>(false);
        done_.push_back(done);
        return [done] { return !*done; };
    }
    // Runs body i on the test's own thread and only then marks it done, the order a real thread
    // would show: results are written before the query turns false. An index that was not started
    // makes at() throw. The index counts starts across all windows of one test.
    void finish(size_t i = 0) {
        bodies_.at(i)();
        *done_.at(i) = true;
    }
    size_t started() const { return bodies_.size(); }

  private:
    std::vector<std::function<void()>> bodies_;
    std::vector<std::shared_ptr<bool>> done_;
};

// Has no spaces, quotes or name prefix, so cleaning leaves it unchanged and tests can compare the
// checked, shown and stored key with it directly.
constexpr const char* KEY = "AIzaSyTestKey0123456789";

// Holds everything the window talks to: the callbacks and the environment built in open() write
// into these members, and the tests steer them through the flags. Typical order is open(), set
// shown.entry, check(), finish the worker, then advance the clock so that the poll collects the
// result.
class KeyWindowTest : public ::testing::Test {
  protected:
    // The window as the application builds it; `tweak` changes the arguments first.
    void open(const std::string& provider = "gemini",
              const std::function<void(app::KeyWindowArgs&)>& tweak = {}) {
        // May be called repeatedly in one test. Each call replaces win, but the clock, worker,
        // logs and recorded lists carry on, so loops clear the lists they count.
        app::KeyWindowArgs a;
        a.provider = provider;
        a.hotkey_label = "Ctrl+Shift+Space";
        a.save_key = [this](const std::string& p, const std::string& k) {
            // Throws before recording, so saved lists successful stores only. The delete and
            // browser callbacks below follow the same pattern.
            if (save_fails) throw std::runtime_error("read-only folder");
            saved.emplace_back(p, k);
        };
        a.open_guide = [this] { ++guides; };
        a.checker = [this](const std::string& p, const std::string& k) {
            // Recorded before the possible throw, so a failing checker still leaves a trace of
            // what it was given. The answer is read when the worker body runs, not when check() is
            // called, so a test may set it in between.
            checked.emplace_back(p, k);
            if (checker_throws) throw std::runtime_error("boom");
            return answer;
        };
        a.delete_key = [this](const std::string& p) {
            if (delete_fails) throw std::runtime_error("locked");
            deleted.push_back(p);
        };
        // Looks only at the stored set, which the save and delete callbacks do not update. A
        // change of the delete link after a deletion therefore comes from the window itself.
        a.has_key = [this](const std::string& p) { return stored.count(p) > 0; };
        a.on_saved = [this](const std::string& p) { on_saved.push_back(p); };
        // Runs after the defaults are filled in and before the arguments are moved into the
        // window, so a test can remove a callback or set a notice that is read at opening.
        if (tweak) tweak(a);
        Environment env;
        env.schedule = [this](double s, std::function<void()> cb) {
            clock.schedule(s, std::move(cb));
        };
        env.start_worker = [this](std::function<void()> body) {
            return worker.start(std::move(body));
        };
        env.open_url = [this](const std::string& url) {
            if (url_fails) throw std::runtime_error("no browser");
            urls.push_back(url);
        };
        env.wipe = [this](std::string& s) {
            // The value is noted before it is zeroed, since afterwards nothing would be left to
            // compare. Empty strings are skipped so that they do not clutter the list.
            if (!s.empty()) wiped.push_back(s);
            keystore_wipe(s);
        };
        win = std::make_shared<KeyWindow>(std::move(a), std::move(env));
        // Attaching is a separate step after construction; the view shows the recognizer, the
        // panel and any notice only once this has run.
        win->attach(std::make_unique<FakeView>(shown, confirm_answer, clipboard));
    }
    static void keystore_wipe(std::string& s) {
        // Overwrites the characters before clearing, because clear() alone only sets the length
        // and may leave the old bytes in the buffer.
        for (char& c : s) c = 0;
        s.clear();
    }
    // Types `text`, checks, lets the worker answer `status` and the first poll see it.
    void check_with(const std::string& status, const std::string& text = KEY) {
        // Expects that the text really starts a check. With text that cleans to nothing no new
        // worker starts, and started() - 1 would name an earlier body, or wrap around and make
        // at() throw if there was none.
        answer = status;
        shown.entry = text;
        win->check();
        worker.finish(worker.started() - 1);
        // One poll interval is enough for the window to see the finished worker. After a
        // successful save the closing timer is then still pending, 2.5 s from this moment.
        clock.advance(POLL_SECONDS);
    }

    LogCapture logs;
    Shown shown;
    FakeClock clock;
    FakeWorker worker;
    std::function<bool()> confirm_answer = [] { return true; };
    std::optional<std::string> clipboard;
    std::string answer = ai::KEY_OK;
    // The callbacks read these flags at the moment they are called, so a test can switch a failure
    // on or off while the window is open.
    bool checker_throws = false, save_fails = false, delete_fails = false, url_fails = false;
    std::set<std::string> stored;
    std::vector<std::pair<std::string, std::string>> checked, saved;
    std::vector<std::string> deleted, on_saved, urls, wiped;
    int guides = 0;
    // Declared last and so destroyed first, while the members that its view and callbacks refer to
    // still exist.
    std::shared_ptr<KeyWindow> win;
};

// ---- opening ----

TEST_F(KeyWindowTest, OpensOnTheGivenRecognizerAndAnUnknownOneMeansGemini) {
    for (auto [given, expected] : std::vector<std::pair<std::string, std::string>>{
             {"gemini", "gemini"}, {"openai", "openai"}, {"whisper", "gemini"}, {"", "gemini"}}) {
        // All openings share one Shown, so the checks also prove that a new window overwrites the
        // recognizer, panel and hint of the one before.
        open(given);
        EXPECT_EQ(win->provider(), expected) << given;
        EXPECT_EQ(shown.radio, expected);
        EXPECT_EQ(shown.panel_provider, expected);
        EXPECT_EQ(shown.panel, panel_texts(expected));
        EXPECT_EQ(shown.hint, paste_hint(expected));
        EXPECT_TRUE(shown.masked);
        EXPECT_FALSE(shown.billing);
        EXPECT_EQ(shown.status.text, "");
    }
}

TEST_F(KeyWindowTest, ARefusedKeyIsToldInTheStatusLineUntilTheUserActs) {
    const std::string refused = "Khoá Gemini bị từ chối, hãy dán khoá mới";
    open("gemini", [&](app::KeyWindowArgs& a) { a.notice = refused; });
    EXPECT_EQ(shown.status, (Message{refused, RED}));
    EXPECT_EQ(win->status_text(), refused);
    // The notice belongs to the recognizer shown at opening, so a change must remove it; otherwise
    // a Gemini refusal would stand above the OpenAI panel.
    win->on_radio("openai");  // another recognizer: its panel starts clean
    EXPECT_EQ(shown.status, (Message{"", MUTED}));
    // Told again while the window is open; a running check's text is never replaced.
    win->show_notice("Khoá OpenAI bị từ chối, hãy dán khoá mới");
    EXPECT_EQ(shown.status, (Message{"Khoá OpenAI bị từ chối, hãy dán khoá mới", RED}));
    shown.entry = KEY;
    win->check();
    win->show_notice(refused);
    EXPECT_EQ(shown.status, (Message{MSG_CHECKING, MUTED}));
    // Lets the running check end normally, so no unfinished worker is left when the test ends.
    worker.finish();
    clock.advance(POLL_SECONDS);
}

TEST_F(KeyWindowTest, BroughtToFrontIsTopmostFor400Ms) {
    open();
    // Already 1 here because opening the window raises it once.
    EXPECT_EQ(shown.raised, 1);
    EXPECT_TRUE(shown.topmost);
    // The two steps bracket the limit: 0.39 s is just before 0.4 s and 0.41 s just after it.
    clock.advance(0.39);
    EXPECT_TRUE(shown.topmost);
    clock.advance(0.02);
    EXPECT_FALSE(shown.topmost);
    win->bring_to_front();
    EXPECT_EQ(shown.raised, 2);
    win->close();
    clock.advance(1);  // the pending un-topmost after close touches nothing
    // Still true is the proof: had the late timer reached the view after close(), end_topmost()
    // would have set it to false.
    EXPECT_TRUE(shown.topmost);
}

TEST_F(KeyWindowTest, DeleteLinkNeedsADeleteCallbackAndAStoredKey) {
    struct Case {
        bool with_delete;
        std::set<std::string> stored_keys;
        std::string provider;
        bool visible;
    };
    // Covers a key stored for the shown recognizer, one stored only for the other, none at all,
    // and stored keys without a delete callback. Only the first makes the link visible.
    for (const Case& c : std::vector<Case>{{true, {"gemini"}, "gemini", true},
                                           {true, {"openai"}, "gemini", false},
                                           {true, {}, "openai", false},
                                           {false, {"gemini", "openai"}, "gemini", false}}) {
        stored = c.stored_keys;
        open(c.provider, [&](app::KeyWindowArgs& a) {
            if (!c.with_delete) a.delete_key = nullptr;
        });
        EXPECT_EQ(shown.del, c.visible) << c.provider;
        EXPECT_EQ(win->delete_visible(), c.visible);
    }
}

// ---- the result table ----

TEST_F(KeyWindowTest, ResultMessageForEveryStatusAndBothRecognizers) {
    struct Row {
        std::string status, gemini, openai, colour;
    };
    // The status "teapot" is unknown and must give the same texts as "other", so an unexpected
    // answer still shows a message. Only the "ok" text contains the hotkey label, here Ctrl+Alt+X.
    const std::vector<Row> rows = {
        {"ok", "✓ Khoá dùng được. Bấm Ctrl+Alt+X để bắt đầu nói.",
         "✓ Khoá dùng được. Bấm Ctrl+Alt+X để bắt đầu nói.", GREEN},
        {"ok_limited", "✓ Khoá dùng được (Google đang giới hạn lượt, lát nữa sẽ nói được)",
         "✓ Khoá dùng được (Google đang giới hạn lượt, lát nữa sẽ nói được)", GREEN},
        {"network", "Không kết nối được, kiểm tra mạng rồi thử lại",
         "Không kết nối được, kiểm tra mạng rồi thử lại", RED},
        {"invalid", "Khoá Google không đúng. Chép lại nguyên dòng khoá trong AI Studio",
         "Khoá không đúng. Chép lại nguyên dòng bắt đầu bằng sk-", RED},
        {"no_quota", "Đã dùng hết lượt miễn phí hôm nay/ phút này, thử lại sau",
         "Khoá đúng nhưng tài khoản OpenAI chưa có tiền. Nạp tối thiểu $5 ở mục Billing. (Gói "
         "ChatGPT không tính vào đây.)",
         RED},
        {"other", "Google đang báo lỗi, thử lại sau ít phút",
         "OpenAI đang báo lỗi, thử lại sau ít phút", RED},
        {"teapot", "Google đang báo lỗi, thử lại sau ít phút",
         "OpenAI đang báo lỗi, thử lại sau ít phút", RED},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(result_message(r.status, "Ctrl+Alt+X", "gemini"), (Message{r.gemini, r.colour}))
            << r.status;
        EXPECT_EQ(result_message(r.status, "Ctrl+Alt+X", "openai"), (Message{r.openai, r.colour}))
            << r.status;
        // Any recognizer but Gemini takes the OpenAI column, and so does the default.
        EXPECT_EQ(result_message(r.status, "Ctrl+Alt+X", "other"), (Message{r.openai, r.colour}));
        EXPECT_EQ(result_message(r.status, "Ctrl+Alt+X"), (Message{r.openai, r.colour}));
    }
}

TEST_F(KeyWindowTest, EachStatusOfACheckShowsItsTextAndStoresOnlySavableOnes) {
    struct Row {
        std::string provider, status;
        bool stored, billing;
    };
    // The billing button belongs to a single combination, OpenAI with no_quota; Gemini's no_quota
    // has no such page to offer. Each pair occurs once, so a log line from an earlier row cannot
    // satisfy a later row's check.
    const std::vector<Row> rows = {
        {"gemini", "ok", true, false},         {"openai", "ok", true, false},
        {"gemini", "ok_limited", true, false}, {"gemini", "invalid", false, false},
        {"openai", "invalid", false, false},   {"gemini", "no_quota", false, false},
        {"openai", "no_quota", false, true},   {"openai", "network", false, false},
        {"gemini", "other", false, false},     {"openai", "other", false, false},
    };
    for (const Row& r : rows) {
        saved.clear();
        on_saved.clear();
        open(r.provider);
        // Each row moves the clock by one poll, 1.0 s for all ten rows, so the closing timers of
        // earlier successful windows, due 2.5 s after their poll, do not fire within the loop.
        check_with(r.status);
        const Message expected = result_message(r.status, "Ctrl+Shift+Space", r.provider);
        EXPECT_EQ(shown.status, expected) << r.provider << " " << r.status;
        EXPECT_EQ(win->last_status(), r.status);
        EXPECT_EQ(shown.billing, r.billing) << r.provider << " " << r.status;
        EXPECT_EQ(win->billing_visible(), r.billing);
        EXPECT_FALSE(shown.checking);
        EXPECT_FALSE(win->checking());
        if (r.stored) {
            ASSERT_EQ(saved.size(), 1u);
            EXPECT_EQ(saved[0], std::make_pair(r.provider, std::string(KEY)));
            EXPECT_EQ(on_saved, std::vector<std::string>{r.provider});
        } else {
            EXPECT_TRUE(saved.empty());
            EXPECT_TRUE(on_saved.empty());
        }
        EXPECT_TRUE(
            logs.has(logsetup::Level::info, "Kiem tra khoa " + r.provider + ": " + r.status));
    }
}

TEST_F(KeyWindowTest, RunningCheckDisablesTheControlsAndPollsEvery100Ms) {
    open("openai");
    shown.entry = KEY;
    win->check();
    EXPECT_TRUE(win->checking());
    EXPECT_TRUE(shown.checking);
    EXPECT_EQ(shown.status, (Message{MSG_CHECKING, MUTED}));
    clock.advance(1.0);  // ten polls: still running
    EXPECT_TRUE(win->checking());
    EXPECT_FALSE(win->last_status());
    // By now the 0.4 s topmost timer has run, so the one timer left is the next poll. More than
    // one would mean that polls pile up.
    EXPECT_EQ(clock.pending(), 1u);
    // Can be set this late because the checker reads it only when the worker body runs in
    // finish().
    answer = ai::KEY_INVALID;
    worker.finish();
    EXPECT_TRUE(win->checking());  // nothing happens before the next poll
    clock.advance(POLL_SECONDS);
    EXPECT_FALSE(win->checking());
    EXPECT_EQ(win->last_status(), ai::KEY_INVALID);
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(checked[0], std::make_pair(std::string("openai"), std::string(KEY)));
}

TEST_F(KeyWindowTest, SuccessClosesTheWindow2500MsLater) {
    open();
    check_with(ai::KEY_OK);
    // Counted from the poll that saw the result, not from the start of the check: 2.4 s leaves the
    // window open, and 2.51 s is past the limit.
    clock.advance(2.4);
    EXPECT_FALSE(win->closed());
    clock.advance(0.11);
    EXPECT_TRUE(win->closed());
    EXPECT_TRUE(shown.destroyed);
    EXPECT_EQ(shown.entry, "");
    EXPECT_EQ(win->provider(), "gemini");
    // The provider and the last status stay readable after the window has closed, while the typed
    // key is gone from the field.
    EXPECT_EQ(win->last_status(), ai::KEY_OK);
}

// ---- the failure table ----

TEST_F(KeyWindowTest, NothingLeftAfterCleaningAsksForAKey) {
    // Empty text, only white space, an empty pair of quotes and a variable name without a value
    // all clean to nothing.
    for (const std::string& text : {std::string(""), std::string("  \n\t "), std::string("\"\""),
                                    std::string("GEMINI_API_KEY=")}) {
        open();
        shown.entry = text;
        win->check();
        EXPECT_EQ(shown.status, (Message{MSG_EMPTY, RED})) << text;
        // The worker is shared by all four openings, so zero here means that none of them started
        // a check.
        EXPECT_EQ(worker.started(), 0u);
        EXPECT_FALSE(win->checking());
    }
}

TEST_F(KeyWindowTest, AFailingCheckerIsLoggedAndShownAsOther) {
    for (const std::string p : {"gemini", "openai"}) {
        open(p);
        checker_throws = true;
        // The status passed in is not returned, because the checker throws first. The exception
        // must be caught inside the worker body; otherwise it would leave finish() and the poll
        // would not see an end.
        check_with(ai::KEY_OK);
        EXPECT_EQ(win->last_status(), ai::KEY_OTHER);
        // The hotkey can be left empty because the text for this status does not contain it.
        EXPECT_EQ(shown.status, result_message(ai::KEY_OTHER, "", p));
        EXPECT_TRUE(logs.has(logsetup::Level::error, "Kiem tra khoa loi"));
        EXPECT_TRUE(saved.empty());
    }
}

TEST_F(KeyWindowTest, AGoodKeyInDeveloperModeIsNotStored) {
    open("gemini", [](app::KeyWindowArgs& a) { a.can_save = false; });
    check_with(ai::KEY_OK_LIMITED);
    EXPECT_EQ(shown.status, (Message{MSG_DEV_MODE, RED}));
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(on_saved.empty());
    // Twice the 2.5 s closing delay: a key that was not stored must not start the closing timer,
    // or the user would lose the message.
    clock.advance(5);
    EXPECT_FALSE(win->closed());
}

TEST_F(KeyWindowTest, AFailedSaveIsLoggedShownAndKeepsTheWindowOpen) {
    open();
    save_fails = true;
    check_with(ai::KEY_OK);
    EXPECT_EQ(shown.status, (Message{MSG_SAVE_FAILED, RED}));
    EXPECT_TRUE(logs.has(logsetup::Level::error, "Khong luu duoc khoa"));
    // The saved callback comes after the store, so a throwing store skips it and nobody is told
    // about a key that is not there.
    EXPECT_TRUE(on_saved.empty());
    clock.advance(5);
    EXPECT_FALSE(win->closed());
}

TEST_F(KeyWindowTest, DeleteAskedConfirmedFailedOrDeclined) {
    stored = {"openai"};
    open("openai");
    // "no": nothing changes.
    confirm_answer = [] { return false; };
    shown.entry = "typed";
    win->delete_key();
    EXPECT_EQ(shown.confirms, 1);
    EXPECT_EQ(shown.confirm_title, "Xoá khoá");
    EXPECT_EQ(
        shown.confirm_text,
        "Xoá khoá OpenAI đã lưu trên máy này?\nSau khi xoá, muốn dùng tiếp phải dán lại khoá.");
    EXPECT_TRUE(deleted.empty());
    EXPECT_TRUE(shown.del);
    EXPECT_EQ(shown.entry, "typed");
    // A failure.
    confirm_answer = [] { return true; };
    delete_fails = true;
    // The link and the typed text depend on how far the deletion got: declining or failing keeps
    // the link so the user can try again, and only success hides it.
    win->delete_key();
    EXPECT_EQ(shown.status, (Message{MSG_DELETE_FAILED, RED}));
    EXPECT_TRUE(logs.has(logsetup::Level::error, "Khong xoa duoc khoa"));
    EXPECT_TRUE(shown.del);
    // Confirmed.
    delete_fails = false;
    win->delete_key();
    EXPECT_EQ(deleted, std::vector<std::string>{"openai"});
    // The stored set still contains "openai" here, so the window hides the link because the
    // deletion succeeded, not because has_key says so.
    EXPECT_FALSE(shown.del);
    EXPECT_FALSE(shown.billing);
    EXPECT_EQ(shown.entry, "");
    EXPECT_EQ(shown.status, (Message{MSG_DELETED, GREEN}));
}

TEST_F(KeyWindowTest, DeleteWithoutACallbackAsksNothing) {
    open("gemini", [](app::KeyWindowArgs& a) { a.delete_key = nullptr; });
    // The missing callback is noticed before the question, so the user is not asked to confirm
    // something that cannot be done.
    win->delete_key();
    EXPECT_EQ(shown.confirms, 0);
}

TEST_F(KeyWindowTest, ACloseDuringTheConfirmationDeletesNothing) {
    stored = {"gemini"};
    open();
    confirm_answer = [this] {
        win->close();  // a queued close ran inside the question's own loop
        return true;
    };
    // The answer is yes, but the window was closed while the question was open. The window has to
    // look at its closed state again after confirm() returns, or the key would be deleted from a
    // window that is gone.
    win->delete_key();
    EXPECT_TRUE(deleted.empty());
    EXPECT_TRUE(win->closed());
}

TEST_F(KeyWindowTest, PagesOpenTheirAddressesAndABrowserFailureIsOnlyLogged) {
    open("gemini");
    win->open_page();
    win->select_provider("openai");
    win->open_page();
    win->open_billing();
    EXPECT_EQ(urls, (std::vector<std::string>{"https://aistudio.google.com/apikey",
                                              "https://platform.openai.com/api-keys",
                                              "https://platform.openai.com/settings/organization/"
                                              "billing/overview"}));
    // A marker set past the window, so any status text written by the failing call would replace
    // it and be noticed.
    shown.status = {"before", MUTED};
    url_fails = true;
    win->open_page();
    EXPECT_TRUE(logs.has(logsetup::Level::error, "Khong mo duoc trinh duyet"));
    EXPECT_EQ(shown.status.text, "before");
    // The guide goes through its own callback rather than open_url, so it works although url_fails
    // is still set.
    win->open_guide();
    EXPECT_EQ(guides, 1);
}

// ---- the edge cases ----

TEST_F(KeyWindowTest, PastedEnvLinesAndBrokenKeysAreCheckedBare) {
    // Three ways a paste goes wrong: a whole environment line with double quotes, single quotes
    // with spaces and a line end around them, and a line break in the middle of the key. Each must
    // come out as KEY.
    for (const std::string& text : {std::string("GEMINI_API_KEY=\"AIzaSyTestKey0123456789\""),
                                    std::string("  'AIzaSyTestKey0123456789'\r\n"),
                                    std::string("AIzaSyTestKey\n0123456789")}) {
        checked.clear();
        open();
        shown.entry = text;
        win->check();
        EXPECT_EQ(shown.entry, KEY) << "the field shows the bare key during the check";
        // The clock is not advanced, so the poll does not collect this result; the test looks only
        // at the text the checker was given.
        worker.finish(worker.started() - 1);
        ASSERT_EQ(checked.size(), 1u);
        EXPECT_EQ(checked[0].second, KEY);
    }
}

TEST_F(KeyWindowTest, EnterTwiceStartsOneCheck) {
    open();
    shown.entry = KEY;
    win->check();
    shown.entry = "changed while checking";
    // The check in progress makes this call do nothing, so the changed field text is neither
    // cleaned nor checked.
    win->check();
    EXPECT_EQ(worker.started(), 1u);
    worker.finish();
    clock.advance(POLL_SECONDS);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].second, KEY) << "the key cleaned at the start of the check is stored";
}

TEST_F(KeyWindowTest, ClosingDuringACheckDropsTheResult) {
    open();
    shown.entry = KEY;
    win->check();
    win->close();
    EXPECT_TRUE(win->closed());
    EXPECT_TRUE(shown.destroyed);
    EXPECT_EQ(shown.entry, "");
    // The worker outlives the window, as a real thread would. Its body still runs to the end, and
    // the following poll has to notice the close and drop the answer: no store, no callback, no
    // status and no log line.
    worker.finish();
    clock.advance(1);
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(on_saved.empty());
    EXPECT_FALSE(win->last_status());
    EXPECT_EQ(shown.status, (Message{MSG_CHECKING, MUTED}));
    EXPECT_FALSE(logs.has(logsetup::Level::info, "Kiem tra khoa gemini: ok"));
    win->close();  // a second close does nothing
}

TEST_F(KeyWindowTest, BillingButtonGoesWithTheNextCheckOrARecognizerChange) {
    open("openai");
    check_with(ai::KEY_NO_QUOTA);
    ASSERT_TRUE(shown.billing);
    shown.entry = KEY;
    win->check();
    EXPECT_FALSE(shown.billing) << "hidden as soon as the next check starts";
    // Index 1 because check_with() above used worker 0; the check_with() that follows picks the
    // newest one, index 2.
    worker.finish(1);
    clock.advance(POLL_SECONDS);
    check_with(ai::KEY_NO_QUOTA);
    ASSERT_TRUE(shown.billing);
    win->select_provider("gemini");
    EXPECT_FALSE(shown.billing);
}

TEST_F(KeyWindowTest, SwitchingRecognizerClearsFieldAndStatusAndRebuildsThePanel) {
    stored = {"openai"};
    open("gemini");
    shown.entry = "typed";
    shown.entry = KEY;
    check_with(ai::KEY_INVALID);
    shown.entry = "typed again";
    win->on_radio("openai");
    EXPECT_EQ(win->provider(), "openai");
    EXPECT_EQ(shown.radio, "openai");
    EXPECT_EQ(shown.entry, "");
    EXPECT_EQ(shown.status, (Message{"", MUTED}));
    EXPECT_EQ(shown.panel, panel_texts("openai"));
    EXPECT_EQ(shown.hint, paste_hint("openai"));
    // Decided anew for each recognizer: a key is stored for "openai" but not for "gemini", so the
    // link appears here and goes away on the way back.
    EXPECT_TRUE(shown.del);
    win->select_provider("gemini");
    EXPECT_FALSE(shown.del);
}

TEST_F(KeyWindowTest, EyeButtonTogglesTheMask) {
    open();
    EXPECT_TRUE(win->masked());
    win->toggle_show();
    EXPECT_FALSE(shown.masked);
    win->toggle_show();
    EXPECT_TRUE(shown.masked);
}

TEST_F(KeyWindowTest, PasteReplacesTheFieldAndAnEmptyClipboardChangesNothing) {
    open();
    shown.entry = "old";
    clipboard = std::nullopt;
    win->paste_from_clipboard();
    EXPECT_EQ(shown.entry, "old");
    clipboard = "OPENAI_API_KEY=sk-abc";
    win->paste_from_clipboard();
    // The pasted text goes into the field as it is; cleaning off the variable name waits until
    // check().
    EXPECT_EQ(shown.entry, "OPENAI_API_KEY=sk-abc");
}

// A clipboard block as another program leaves it: UTF-16 text that may lack its NUL, in a block
// whose size the system rounds up. The text ends at the first NUL or at the block's end, and
// nothing past the block is read (AddressSanitizer guards the end of each block here).
TEST(ClipboardBlock, TheTextEndsAtItsNulOrAtTheBlocksEnd) {
    using namespace std::literals;
    // Writes each unit as two bytes, low byte first. The string_view literals keep a written NUL
    // as part of the text but add none at the end, so a block without a NUL can be built too.
    auto block = [](std::u16string_view units, std::size_t extra_bytes = 0) {
        std::vector<unsigned char> bytes;
        for (char16_t u : units) {
            bytes.push_back(static_cast<unsigned char>(u & 0xFF));
            bytes.push_back(static_cast<unsigned char>(u >> 8));
        }
        // The filler is not zero on purpose: a reader that went on past the NUL or used half a
        // unit would produce extra letters, not an accidental end. "AIza" with its NUL is 10 bytes
        // and becomes a block of 21.
        bytes.resize(bytes.size() + extra_bytes, 0xAB);
        return bytes;
    };
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        std::string text;
    };
    const Case cases[] = {
        {"ended by a NUL", block(u"sk-abc\0"sv), "sk-abc"},
        {"no NUL", block(u"sk-abc"sv), "sk-abc"},
        {"a NUL inside", block(u"ab\0cd"sv), "ab"},
        {"a rounded-up block", block(u"AIza\0"sv, 11), "AIza"},
        {"an odd size without a NUL", block(u"xyz"sv, 1), "xyz"},  // half a letter is none
        {"Vietnamese and a surrogate pair", block(u"khoá 😀"sv), "khoá 😀"},
        {"empty", {}, ""},
        {"only a NUL", block(u"\0"sv), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // On the heap at exactly its size, so that reading past it is caught.
        std::unique_ptr<unsigned char[]> heap(
            new unsigned char[std::max<std::size_t>(1, c.bytes.size())]);
        std::copy(c.bytes.begin(), c.bytes.end(), heap.get());
        EXPECT_EQ(clipboard_block_text(heap.get(), c.bytes.size()), c.text);
    }
    // A null block gives empty text whatever size is claimed, so the pointer is tested before the
    // size is used.
    EXPECT_EQ(clipboard_block_text(nullptr, 16), "");
}

TEST_F(KeyWindowTest, KeyCopiesAreWipedAndTheKeyNeverReachesTheLog) {
    open();
    check_with(ai::KEY_OK, std::string("GEMINI_API_KEY=\"") + KEY + "\"");
    // The text read from the field, the worker's copy and the copy given to storage.
    int bare = 0;
    bool raw = false;
    for (const auto& w : wiped) {
        // Only exact copies count. The quoted line read from the field differs from KEY and is
        // caught by the raw flag, which leaves the worker's copy and the storage copy: 2.
        bare += w == KEY;
        raw = raw || w.find("GEMINI_API_KEY=") == 0;
    }
    EXPECT_TRUE(raw);
    EXPECT_EQ(bare, 2);
    for (const auto& r : logs.records()) EXPECT_EQ(r.message.find(KEY), std::string::npos);
    // A check dropped by close wipes the window's copy too.
    wiped.clear();
    open();
    // The trailing space makes the raw field text differ from KEY, so only cleaned copies are
    // counted below: one wiped by close(), the second when the worker body ends.
    shown.entry = std::string(KEY) + " ";
    win->check();
    win->close();
    EXPECT_EQ(std::count(wiped.begin(), wiped.end(), std::string(KEY)), 1);
    worker.finish(worker.started() - 1);
    EXPECT_EQ(std::count(wiped.begin(), wiped.end(), std::string(KEY)), 2);
}

TEST_F(KeyWindowTest, PerRecognizerCheckersAreUsedWhenNoCheckerIsGiven) {
    app::KeyWindowArgs a;
    a.provider = "openai";
    a.save_key = [](const std::string&, const std::string&) {};
    std::vector<std::string> used;
    Environment env;
    // The scheduler, wipe hook and browser are left unset, and the arguments have no checker, so
    // the window must cope with their absence and pick its checker from the map by provider.
    env.start_worker = [this](std::function<void()> body) { return worker.start(std::move(body)); };
    env.checkers["gemini"] = [&](const std::string&) {
        used.push_back("gemini");
        return std::string(ai::KEY_OK);
    };
    env.checkers["openai"] = [&](const std::string&) {
        used.push_back("openai");
        return std::string(ai::KEY_INVALID);
    };
    win = std::make_shared<KeyWindow>(std::move(a), std::move(env));
    win->attach(std::make_unique<FakeView>(shown, confirm_answer, clipboard));
    shown.entry = KEY;
    win->check();
    // The lambdas refer to the local list, which is fine because the body runs inside this call,
    // before the test returns.
    worker.finish();
    win->check();  // the poll was never scheduled (no scheduler): still checking
    EXPECT_EQ(used, std::vector<std::string>{"openai"});
}

TEST(KeyWindowThread, TheRealWorkerReportsWhenItEnds) {
    Gate gate;
    gate.close();
    // The closed gate holds the thread inside its body, so the first query is certain to find it
    // running, however fast the machine is.
    auto running = start_key_check_thread([&] { gate.pass(); });
    EXPECT_TRUE(running());
    gate.open();
    // The wait is bounded: up to 3000 sleeps of at least a millisecond, so a worker that does not
    // report its end fails the test instead of hanging it.
    for (int i = 0; i < 3000 && running(); ++i) base::sleep_seconds(0.001);
    EXPECT_FALSE(running());
}

// ---- texts, scale and placement ----

TEST(KeyWindowTexts, PanelsHintsAndConfirmation) {
    EXPECT_EQ(panel_texts("gemini"),
              (std::vector<std::string>{"Lấy khoá Google miễn phí ↗",
                                        "Đăng nhập bằng Gmail, bấm Create API key, rồi chép khoá.",
                                        GEMINI_PRIVACY}));
    EXPECT_EQ(panel_texts("openai"),
              (std::vector<std::string>{
                  "Mở trang lấy khoá ↗",
                  "Vozarí dùng khoá OpenAI của riêng bạn. Nói 1 phút tốn khoảng 150 đồng.",
                  CHATGPT_NOTE}));
    EXPECT_EQ(paste_hint("gemini"), "Chép nguyên dòng khoá trong AI Studio rồi dán vào ô dưới:");
    EXPECT_EQ(paste_hint("openai"), "Chép khoá (dòng bắt đầu bằng sk-) rồi dán vào ô dưới:");
    EXPECT_EQ(confirm_text("gemini"),
              "Xoá khoá Google Gemini đã lưu trên máy này?\nSau khi xoá, muốn dùng tiếp phải dán "
              "lại khoá.");
    // Asserted rather than expected, because the lines below index both elements.
    ASSERT_EQ(PROVIDER_CHOICES.size(), 2u);
    EXPECT_STREQ(PROVIDER_CHOICES[0].id, "gemini");
    EXPECT_STREQ(PROVIDER_CHOICES[1].id, "openai");
}

TEST(KeyWindowLayout, ScaleSizesAndPlacement) {
    EXPECT_DOUBLE_EQ(scale_for_dpi(96), 1.0);
    // 72 / 96 would be 0.75, but the scale does not go below 1.0, so a low DPI does not shrink the
    // window.
    EXPECT_DOUBLE_EQ(scale_for_dpi(72), 1.0);
    EXPECT_DOUBLE_EQ(scale_for_dpi(144), 1.5);
    EXPECT_EQ(scaled(WRAP_WIDTH, 1.5), 600);
    EXPECT_EQ(scaled(EYE_SIDE, 1.5), 30);
    // 7 * 1.25 is 8.75, which rounding would turn into 9.
    EXPECT_EQ(scaled(7, 1.25), 8);  // truncated
    struct Case {
        int sw, sh, ww, wh, x, y;
    };
    // x is half the free width and y a third of the free height: (1280 - 500) / 2 = 390 and (800 -
    // 600) / 3 = 66. A window taller than the screen gets y = 0, so its top stays visible. x may
    // be negative and is rounded down: (300 - 401) / 2 = -50.5 gives -51, where plain integer
    // division would give -50.
    for (const Case& c : std::vector<Case>{{1280, 800, 500, 600, 390, 66},
                                           {1281, 800, 500, 601, 390, 66},
                                           {1280, 500, 400, 700, 440, 0},
                                           {300, 800, 401, 100, -51, 233}}) {
        EXPECT_EQ(placement(c.sw, c.sh, c.ww, c.wh), std::make_pair(c.x, c.y))
            << c.sw << "x" << c.sh << " " << c.ww << "x" << c.wh;
    }
}

}  // namespace
}  // namespace kalvoora::keywindow
