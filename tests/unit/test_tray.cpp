// The tray's portable half: the saved-keys line, the menu's rows built from the controller's
// callbacks, and whether the icon is shown.
#include "kalvoora/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "kalvoora/config.h"
#include "kalvoora/hotkey.h"
#include "test_support.h"

namespace kalvoora::tray {
namespace {

// ---- texts ----

TEST(TrayTexts, SavedKeysLine) {
    // Ids come out in a fixed order, Gemini before OpenAI, whatever order they were saved in. A
    // repeated id is shown once and an unknown one is dropped, so {"mistral"} alone gives the same
    // text as an empty list.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "Chưa lưu khoá nào"},
        {{"gemini"}, "Đã lưu: ✓ Gemini"},
        {{"openai"}, "Đã lưu: ✓ OpenAI"},
        {{"gemini", "openai"}, "Đã lưu: ✓ Gemini, ✓ OpenAI"},
        {{"openai", "gemini"}, "Đã lưu: ✓ Gemini, ✓ OpenAI"},
        {{"gemini", "gemini"}, "Đã lưu: ✓ Gemini"},
        {{"mistral"}, "Chưa lưu khoá nào"},
        {{"mistral", "openai"}, "Đã lưu: ✓ OpenAI"},
    };
    for (const auto& [saved, want] : cases) EXPECT_EQ(saved_keys_text(saved), want);
}

TEST(TrayTexts, TooltipAndWin32Labels) {
    EXPECT_EQ(tooltip_text(false), "Vozarí");
    EXPECT_EQ(tooltip_text(true), "Vozarí – đang nghe");
    // Win32 menus take a single & as the mark of an access key and && as a literal one, so the
    // label doubles each & by itself: the two in "a&&b" become four. Text without & passes through
    // unchanged.
    const std::pair<std::string, std::string> labels[] = {{"Dừng & dán", "Dừng && dán"},
                                                          {"a&&b", "a&&&&b"},
                                                          {"&", "&&"},
                                                          {"Cách dùng", "Cách dùng"},
                                                          {"", ""}};
    for (const auto& [in, out] : labels) EXPECT_EQ(win32_menu_label(in), out);
}

// ---- the menu ----

// The controller's side: settings the getters read and a record of every call.
struct Controller {
    std::string mode = config::MODE_CLEAN, provider = config::PROVIDER_GEMINI,
                language = config::LANG_VI;
    std::string hotkey = "ctrl+shift+space";
    std::vector<std::string> saved;
    // kept stands for a recording that can be retried; it is what has_kept answers and so decides
    // whether row 9 is enabled.
    bool autostart = false, recording = false, kept = false;
    std::vector<std::string> calls;

    // The lambdas capture this, so the Controller has to outlive the callbacks and the menus whose
    // actions are run. Getters read the fields when called, so a field changed later shows up in
    // the next menu built. Setters record the call and leave the fields alone, so choosing a row
    // does not move its mark.
    app::TrayCallbacks callbacks() {
        app::TrayCallbacks cb;
        auto record = [this](std::string what) {
            // The inner lambda takes its own copy of what, because the outer parameter is gone by
            // the time a row is chosen. record("mode") called with "viet_gon" appends
            // "mode:viet_gon".
            return [this, what](const std::string& v) { calls.push_back(what + ":" + v); };
        };
        // The same recorder for callbacks without an argument: the entry is the bare name, with no
        // colon.
        auto record0 = [this](std::string what) { return [this, what] { calls.push_back(what); }; };
        cb.get_mode = [this] { return mode; };
        cb.set_mode = record("mode");
        cb.get_provider = [this] { return provider; };
        cb.set_provider = record("provider");
        cb.get_saved = [this] { return saved; };
        cb.get_language = [this] { return language; };
        cb.set_language = record("language");
        cb.get_hotkey = [this] { return hotkey; };
        cb.set_hotkey = record("hotkey");
        // This one goes to the real hotkey code, so the hotkey labels expected below, such as
        // "Ctrl+Alt+F9", depend on it too.
        cb.hotkey_label = [](const std::string& h) { return hotkey::hotkey_label(h); };
        cb.get_autostart = [this] { return autostart; };
        cb.toggle_autostart = record0("autostart");
        cb.on_guide = record0("guide");
        cb.on_change_key = record0("change_key");
        cb.on_repaste = record0("repaste");
        cb.on_retry = record0("retry");
        cb.has_kept = [this] { return kept; };
        cb.on_history = record0("history");
        cb.on_own_words = record0("own_words");
        cb.on_quit = record0("quit");
        cb.on_toggle = record0("toggle");
        cb.is_recording = [this] { return recording; };
        return cb;
    }
};

using Kind = MenuItem::Kind;
using Mark = MenuItem::Mark;

// The labels of a submenu's rows; separators as "-".
std::vector<std::string> labels(const Menu& items) {
    std::vector<std::string> out;
    for (const auto& m : items) out.push_back(m.kind == Kind::separator ? "-" : m.label);
    return out;
}
// The labels of the checked rows.
std::vector<std::string> checked(const Menu& items) {
    std::vector<std::string> out;
    for (const auto& m : items) {
        if (m.checked) out.push_back(m.label);
    }
    return out;
}

TEST(TrayMenu, RowsInOrderWithTheirKinds) {
    Controller c;
    const Menu menu = build_menu(c.callbacks());
    // The tests below address rows by their index in this list: 2 to 5 are the submenus, 6 the
    // autostart check, 9 the retry row, and 1, 7 and 12 the separators. A row added or moved here
    // shifts those numbers in the other tests as well.
    EXPECT_EQ(labels(menu),
              (std::vector<std::string>{"Bắt đầu nói", "-", "Chế độ", "Bộ nghe", "Ngôn ngữ",
                                        "Phím tắt", "Tự mở khi bật máy", "-", "Dán lại lần trước",
                                        "Thử lại bản ghi vừa rồi", "Lịch sử", "Từ riêng…", "-",
                                        "Đổi khoá…", "Cách dùng", "Thoát"}));
    for (std::size_t i : {2, 3, 4, 5}) EXPECT_EQ(menu[i].kind, Kind::submenu) << menu[i].label;
    EXPECT_EQ(labels(menu[2].items), (std::vector<std::string>{"Viết gọn", "Nguyên văn"}));
    EXPECT_EQ(labels(menu[3].items),
              (std::vector<std::string>{"Gemini (miễn phí)", "OpenAI", "-", "Chưa lưu khoá nào"}));
    EXPECT_EQ(labels(menu[4].items),
              (std::vector<std::string>{"Tiếng Việt (mặc định)", "English", "Tự đoán"}));
    EXPECT_EQ(labels(menu[5].items), (std::vector<std::string>{"Ctrl+Shift+Space", "Ctrl+Alt+Space",
                                                               "Ctrl+Alt+F9", "Alt+Shift+Space"}));
    for (std::size_t i : {2, 3, 4, 5}) {
        for (const auto& m : menu[i].items) {
            // The condition skips the separator and the disabled saved-keys line of the provider
            // submenu, which are not choices and so need no radio mark.
            if (m.kind == Kind::command && m.enabled) {
                EXPECT_EQ(m.mark, Mark::radio) << m.label;
            }
        }
    }
    EXPECT_EQ(menu[6].mark, Mark::check);
    const MenuItem& saved = menu[3].items.back();
    // The saved-keys line is there to be read: it can't be chosen and has nothing to run.
    EXPECT_FALSE(saved.enabled);
    EXPECT_FALSE(saved.action);
    // The addresses are compared, so default_item has to point into this very menu and not at a
    // copy; its result is good as long as the menu lives. The loop below then makes sure that no
    // second row claims to be the default.
    ASSERT_EQ(default_item(menu), &menu[0]);
    for (std::size_t i = 1; i < menu.size(); ++i) EXPECT_FALSE(menu[i].is_default);
}

TEST(TrayMenu, MarksFollowTheSettingsAsTheMenuIsBuilt) {
    struct Case {
        std::string mode, provider, language, hotkey;
        bool autostart;
        std::vector<std::string> saved;
        // Entry i belongs to menu row 2 + i: mode, provider, language, hotkey. An empty entry
        // means that no row of that submenu is checked.
        std::vector<std::vector<std::string>> want;  // checked rows of each submenu
        std::string saved_line;
    };
    const Case cases[] = {
        {"viet_gon",
         "gemini",
         "vi",
         "ctrl+shift+space",
         false,
         {},
         {{"Viết gọn"}, {"Gemini (miễn phí)"}, {"Tiếng Việt (mặc định)"}, {"Ctrl+Shift+Space"}},
         "Chưa lưu khoá nào"},
        {"nguyen_van",
         "openai",
         "en",
         "ctrl+alt+f9",
         true,
         {"openai", "gemini"},
         {{"Nguyên văn"}, {"OpenAI"}, {"English"}, {"Ctrl+Alt+F9"}},
         "Đã lưu: ✓ Gemini, ✓ OpenAI"},
        {"viet_gon",
         "gemini",
         "auto",
         "alt+shift+space",
         false,
         {"gemini"},
         {{"Viết gọn"}, {"Gemini (miễn phí)"}, {"Tự đoán"}, {"Alt+Shift+Space"}},
         "Đã lưu: ✓ Gemini"},
        // A hotkey that is not one of the choices, and ids no row has: nothing marked there.
        {"other", "mistral", "fr", "ctrl+q", false, {}, {{}, {}, {}, {}}, "Chưa lưu khoá nào"},
        // The same keys written another way are another text.
        {"viet_gon",
         "gemini",
         "vi",
         "Ctrl+Shift+Space",
         false,
         {},
         {{"Viết gọn"}, {"Gemini (miễn phí)"}, {"Tiếng Việt (mặc định)"}, {}},
         "Chưa lưu khoá nào"},
    };
    for (const Case& k : cases) {
        Controller c;
        c.mode = k.mode;
        c.provider = k.provider;
        c.language = k.language;
        c.hotkey = k.hotkey;
        c.autostart = k.autostart;
        c.saved = k.saved;
        const Menu menu = build_menu(c.callbacks());
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(checked(menu[2 + i].items), k.want[i])
                << menu[2 + i].label << " / " << k.hotkey;
        }
        EXPECT_EQ(menu[6].checked, k.autostart);
        // The provider submenu ends with the saved-keys line, so back() finds it however many
        // providers stand above it.
        EXPECT_EQ(menu[3].items.back().label, k.saved_line);
        // Building may call the getters but no setter or action, since each of those would leave
        // an entry in calls.
        EXPECT_TRUE(c.calls.empty()) << "building the menu chose something";
    }
}

TEST(TrayMenu, ChoosingARowCallsItsCallback) {
    struct Case {
        std::size_t row;
        int sub;  // -1: the row itself
        std::string call;
    };
    // Separator rows 1, 7 and 12 have no case, and row 3 stops at sub 1 because its last two
    // entries are a separator and the disabled saved-keys line.
    const Case cases[] = {
        {0, -1, "toggle"},
        {2, 0, "mode:viet_gon"},
        {2, 1, "mode:nguyen_van"},
        {3, 0, "provider:gemini"},
        {3, 1, "provider:openai"},
        {4, 0, "language:vi"},
        {4, 1, "language:en"},
        {4, 2, "language:auto"},
        {5, 0, "hotkey:ctrl+shift+space"},
        {5, 1, "hotkey:ctrl+alt+space"},
        {5, 2, "hotkey:ctrl+alt+f9"},
        {5, 3, "hotkey:alt+shift+space"},
        {6, -1, "autostart"},
        {8, -1, "repaste"},
        {9, -1, "retry"},
        {10, -1, "history"},
        {11, -1, "own_words"},
        {13, -1, "change_key"},
        {14, -1, "guide"},
        {15, -1, "quit"},
    };
    for (const Case& k : cases) {
        // A new Controller for each case keeps calls free of entries from the case before. It is
        // declared ahead of the menu because the row's action reaches back into it.
        Controller c;
        const Menu menu = build_menu(c.callbacks());
        const MenuItem& item = k.sub < 0 ? menu[k.row] : menu[k.row].items[k.sub];
        // An unset action ends the test here, before the next line would call it.
        ASSERT_TRUE(item.action) << k.call;
        item.action();
        // Comparing the whole list also catches a row that calls a second callback or calls its
        // own twice.
        EXPECT_EQ(c.calls, std::vector<std::string>{k.call});
    }
}

TEST(TrayMenu, TheDefaultRowReadsTheRecordingState) {
    Controller c;
    const Menu idle = build_menu(c.callbacks());
    c.recording = true;
    // A second build is needed because the label is settled when the menu is built; the idle menu
    // from before still has its old text, as the last check shows.
    const Menu recording = build_menu(c.callbacks());
    EXPECT_EQ(default_item(idle)->label, "Bắt đầu nói");
    EXPECT_EQ(default_item(recording)->label, "Dừng & dán");
    EXPECT_EQ(idle[0].label, "Bắt đầu nói") << "a built menu keeps its labels until rebuilt";
}

TEST(TrayMenu, TheRetryRowIsEnabledOnlyWhileARecordingIsKept) {
    Controller c;
    EXPECT_FALSE(build_menu(c.callbacks())[9].enabled);
    c.kept = true;
    const Menu menu = build_menu(c.callbacks());
    EXPECT_EQ(menu[9].label, "Thử lại bản ghi vừa rồi");
    EXPECT_TRUE(menu[9].enabled);
    c.kept = false;
    EXPECT_TRUE(menu[9].enabled) << "a built menu keeps its state until rebuilt";
    app::TrayCallbacks cb = c.callbacks();
    // Without has_kept the menu can't ask whether a recording is kept, so the row has to come out
    // disabled instead of calling through an empty callback.
    cb.has_kept = nullptr;
    EXPECT_FALSE(build_menu(cb)[9].enabled);
}

TEST(TrayMenu, OptionalCallbacksLeftOut) {
    Controller c;
    app::TrayCallbacks cb = c.callbacks();
    cb.get_language = nullptr;
    cb.set_language = nullptr;
    cb.on_toggle = nullptr;
    cb.is_recording = nullptr;
    // With is_recording removed this field can't reach the menu, so the first row falls back to
    // its idle label even though recording is true.
    c.recording = true;
    const Menu menu = build_menu(cb);
    EXPECT_EQ(menu[0].label, "Bắt đầu nói");
    EXPECT_FALSE(menu[0].action);
    EXPECT_TRUE(checked(menu[4].items).empty());
    for (const auto& m : menu[4].items) EXPECT_FALSE(m.action) << m.label;
    // The language rows stay in place without their callbacks; they just lose their marks and
    // actions.
    EXPECT_EQ(labels(menu[4].items).size(), 3u);
}

// ---- the icon in the notification area ----

// The shell as the icon meets it. A call can run something while it waits, as a real shell call
// handles the messages sent to the thread's windows meanwhile.
struct FakeArea : NotifyArea {
    bool add() override {
        ++adds;
        // The hook is taken out before it runs, so an add() made from inside it does not start it
        // again. It runs before the lock is taken because it may come back into add() on the same
        // thread, and std::mutex can't be locked twice by one thread.
        if (auto during = std::exchange(during_add, nullptr)) during();
        std::lock_guard g(lock);
        // A refused add leaves an icon that is already there in place, yet still returns false.
        icon = icon || accept;
        return accept;
    }
    void modify() override { ++modifies; }
    void remove() override {
        ++removes;
        std::lock_guard g(lock);
        icon = false;
    }
    bool shown() {
        std::lock_guard g(lock);
        return icon;
    }
    // Set it before the thread that calls add() starts: unlike icon it has no lock, and unlike the
    // counters it is not atomic.
    std::function<void()> during_add;
    std::atomic<bool> accept{true};
    std::atomic<int> adds{0}, modifies{0}, removes{0};
    std::mutex lock;
    bool icon = false;  // under lock
};

// The order of the members matters: presence is built on area, so area has to be constructed first
// and destroyed last.
struct Presence {
    FakeArea area;
    IconPresence presence{area};
};

// Runs `body` on a thread of its own; false when it has not ended after 5 s (a deadlock). The
// thread is then left behind, holding what it was given.
bool ends_in_time(std::function<void()> body) {
    auto done = std::make_shared<testing::Gate>();
    // A Gate is open when built, so without this close pass() would return true before the body
    // had ended.
    done->close();
    // Detached because joining a deadlocked body would hang the test run. The thread may outlast
    // this function, so the gate is shared, and callers capture a shared_ptr instead of references
    // to their locals.
    std::thread([body = std::move(body), done] {
        body();
        done->open();
    }).detach();
    return done->pass(5);
}

// A restarted shell's "TaskbarCreated" handled while the icon is being added, on the same
// thread, adds it again instead of waiting for the call it interrupted.
TEST(IconPresence, ARestartedShellDuringAShellCallShowsTheIcon) {
    auto p = std::make_shared<Presence>();
    // The hook holds p while p holds the hook. The cycle ends when add() takes the hook out and
    // runs it.
    p->area.during_add = [p] { p->presence.shell_restarted(); };
    ASSERT_TRUE(ends_in_time([p] { p->presence.show(); })) << "deadlocked in the shell call";
    // One add comes from show() and the other from the restart handled inside it. They leave a
    // single icon, which is why one remove is expected after the stop.
    EXPECT_EQ(p->area.adds, 2);
    EXPECT_TRUE(p->area.shown());
    ASSERT_TRUE(ends_in_time([p] { p->presence.stop(); }));
    EXPECT_EQ(p->area.removes, 1);
    EXPECT_FALSE(p->area.shown());
}

// A stop from another thread while the tray thread waits for the shell returns at once; the
// icon that call then adds is taken away again.
TEST(IconPresence, AStopDuringAShellCallLeavesNoIconBehind) {
    auto p = std::make_shared<Presence>();
    auto in_call = std::make_shared<testing::Gate>();
    in_call->close();
    p->area.during_add = [in_call] { in_call->pass(); };
    std::thread tray([p] { p->presence.show(); });
    // Makes sure that show() is already inside add() when the stop begins; a stop that came first
    // would test another order of events.
    ASSERT_TRUE(in_call->wait_arrivals(1));
    // The result is kept and checked after the join, so the gate is opened whatever happened. The
    // stop gets 5 s while the hook holds add() for up to 30 s, so a stop that waits for the shell
    // is seen to be late.
    const bool stopped = ends_in_time([p] { p->presence.stop(); });
    in_call->open();
    // After the join the late add and its clean-up are over, so the checks below see the final
    // state.
    tray.join();
    EXPECT_TRUE(stopped) << "the stop waited for the shell";
    EXPECT_FALSE(p->area.shown());
    EXPECT_EQ(p->area.removes, 1);
}

TEST(IconPresence, ARefusedIconIsTriedAgainWhenTheShellRestartsAndNothingAfterTheStop) {
    Presence p;
    p.area.accept = false;
    p.presence.show();
    p.presence.update();
    // Still 1 after the update: sending a new look does not try the refused icon again.
    EXPECT_EQ(p.area.adds, 1);
    EXPECT_EQ(p.area.modifies, 0) << "no look for an icon that is not shown";
    p.area.accept = true;
    p.presence.shell_restarted();
    p.presence.show();  // shown already
    p.presence.update();
    EXPECT_EQ(p.area.adds, 2);
    EXPECT_EQ(p.area.modifies, 1);
    p.presence.stop();
    p.presence.stop();
    p.presence.show();
    p.presence.shell_restarted();
    // Neither the show nor the restart after the stop reaches the shell, and the second stop finds
    // no icon to remove.
    EXPECT_EQ(p.area.adds, 2);
    EXPECT_EQ(p.area.removes, 1);
    EXPECT_FALSE(p.area.shown());
}

// A shell that refuses the icon a few times at a slow logon, then takes it: each try until then
// leaves the icon for another, its look is not sent to a shell that has no icon, and once it is
// shown, or the tray stopped, there is nothing left to try.
TEST(IconPresence, ARefusedIconIsTriedUntilTheShellTakesIt) {
    Presence p;
    p.area.accept = false;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(p.presence.show());
        EXPECT_TRUE(p.presence.needs_retry());
        p.presence.update();
    }
    EXPECT_EQ(p.area.modifies, 0);
    p.area.accept = true;
    EXPECT_TRUE(p.presence.show());
    EXPECT_FALSE(p.presence.needs_retry());
    EXPECT_TRUE(p.presence.show()) << "shown already: no second add";
    // Three refused tries and the one that was accepted; the show after it adds nothing.
    EXPECT_EQ(p.area.adds, 4);
    p.presence.update();
    EXPECT_EQ(p.area.modifies, 1);
    p.presence.stop();
    EXPECT_FALSE(p.presence.needs_retry());
    EXPECT_FALSE(p.presence.show());
    EXPECT_EQ(p.area.adds, 4);

    Presence refused;
    refused.area.accept = false;
    EXPECT_FALSE(refused.presence.show());
    refused.presence.stop();
    EXPECT_FALSE(refused.presence.needs_retry()) << "a stopped tray tries no more";
    // The shell never took this icon, so the stop has nothing to remove.
    EXPECT_EQ(refused.area.removes, 0);
}

// ---- clicks on the icon ----

// Selects as the shell sends them, on a fake clock with a double-click time of 0.5 s: which of
// them run the default item.
TEST(SelectFilter, OneToggleForEachClickGesture) {
    struct Case {
        const char* gesture;
        std::vector<double> at;  // seconds of each select
        std::vector<bool> accepted;
        double double_click = 0.5;
    };
    // The gap is measured from the last select, even a refused one. In the triple click the third
    // comes 0.5 s after the first, which alone would pass, but 0.25 s after the second, so it is
    // refused. A gap equal to the double-click time is accepted, and in "a double click, then a
    // click" the last gap is 0.7 s, so that one runs too.
    const Case cases[] = {
        {"a click", {0.0}, {true}},
        {"a double click", {0.0, 0.3}, {true, false}},
        {"a triple click", {0.0, 0.25, 0.5}, {true, false, false}},
        {"Enter", {0.0, 0.001}, {true, false}},
        {"two clicks apart", {0.0, 0.6}, {true, true}},
        {"a double click, then a click", {0.0, 0.3, 1.0}, {true, false, true}},
        {"a click at the double-click time", {0.0, 0.5}, {true, true}},
        {"a short double-click time", {0.0, 0.3}, {true, true}, 0.2},
        {"a long double-click time", {0.0, 0.9}, {true, false}, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gesture);
        double now = 100.0;
        // The filter asks for the time and the double-click time through these callables, which
        // refer to now and c; setting now below moves its clock without waiting. A new filter for
        // each case means that no earlier gesture counts.
        SelectFilter filter([&now] { return now; }, [&c] { return c.double_click; });
        std::vector<bool> got;
        for (double t : c.at) {
            now = 100.0 + t;
            got.push_back(filter.accept());
        }
        EXPECT_EQ(got, c.accepted);
    }
}

}  // namespace
}  // namespace kalvoora::tray
