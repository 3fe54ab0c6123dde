// The clipboard paste over a fake clipboard, keyboard and clock: what is copied, put and put
// back, the tries and waits, the paste keys, who read the text and when, and every failure the
// paste reports or absorbs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "kalvoora/paste.h"
#include "tests/unit/fake_paste.h"
#include "tests/unit/test_support.h"

namespace kalvoora::paste {
namespace {

using logsetup::Level;
using testing::FakeClipboard;
using testing::FakeClock;
using testing::FakeKeyboard;
using testing::FakeWindows;
using testing::Journal;
using testing::LogCapture;

constexpr unsigned TEXT = 13;
constexpr unsigned long TARGET_PID = 200;
const std::string USER_TEXT = std::string("h\0i\0\0\0", 6);
const std::string NOT_READ = "Cua so dich khong doc chu da dan";

std::string utf16(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}
std::string text_bytes(std::u16string_view s) {
    return utf16(s) + std::string(2, '\0');
}

app::PasteOptions options(int restore_delay_ms = 300, std::function<void()> on_pasted = {}) {
    app::PasteOptions o;
    o.restore_delay_ms = restore_delay_ms;
    o.on_pasted = std::move(on_pasted);
    return o;
}

// The fakes and the system that pastes over them, with an editor in front that reads the
// clipboard `read_after` seconds after its paste keys arrive (never when `target_keys` is
// empty or other keys come).
struct Fakes {
    Journal journal;
    FakeClock clock;
    FakeClipboard clipboard{journal, clock};
    FakeKeyboard keyboard{journal, clock};
    FakeWindows windows;
    PasteSystem system{clipboard, keyboard, windows, clock.clock(), clock.sleeper()};
    void* target = windows.add(TARGET_PID, "Notepad");
    std::string target_keys = "ctrl+v";
    double read_after = 0.005;
    double keys_at = -1;  // fake time of the last paste keys that arrived

    Fakes() {
        windows.integrity[TARGET_PID] = FakeWindows::MEDIUM;
        windows.image_paths[TARGET_PID] = "C:\\Windows\\notepad.exe";
        windows.set_foreground(target);
        keyboard.on_input = [this](const std::vector<KeyInput>& inputs) {
            keys_at = clock.now();
            if (target_keys.empty() || testing::paste_keys_of(inputs) != target_keys) return;
            clock.at(clock.now() + read_after, [this] { clipboard.read_as(target); });
        };
    }
    // When the user's clipboard was put back, as seconds after the keys.
    double restored_after_keys() const {
        const auto empties = clipboard.empties();
        return empties.size() < 2 ? -1 : empties.back() - keys_at;
    }
};

struct Desk : ::testing::Test, Fakes {
    LogCapture log;
    void TearDown() override { EXPECT_EQ(clipboard.leaks(), std::vector<std::string>{}); }

    // The exclusion formats' bytes as they stand on the clipboard now.
    std::map<std::string, std::string> exclusion_marks() {
        std::map<std::string, std::string> out;
        for (const auto& [name, id] : clipboard.registered()) {
            if (auto bytes = clipboard.format_bytes(id)) out[name] = *bytes;
        }
        return out;
    }
};

const std::map<std::string, std::string> EXPECTED_MARKS = {
    {"ExcludeClipboardContentFromMonitorProcessing", std::string(1, '\0')},
    {"CanIncludeInClipboardHistory", std::string(4, '\0')},
    {"CanUploadToCloudClipboard", std::string(4, '\0')},
};

TEST_F(Desk, PastesTheMarkedTextThenPutsBackEveryCopyableFormatInOrder) {
    // GDI handles are never copied; the private range 512-767 is; a format whose data or lock
    // fails is left out; a block is copied whole, also past its payload.
    const std::vector<unsigned> gdi = {2, 3, 9, 14, 128, 130, 131, 142, 768, 900, 1023};
    clipboard.put(1, "ansi");
    for (unsigned f : gdi) clipboard.put(f, "gdi");
    clipboard.put(TEXT, USER_TEXT, 64);
    clipboard.put(512, "private-first");
    clipboard.put(767, "private-last");
    clipboard.put(1024, "after-gdi");
    clipboard.put(0xC123, "custom");
    clipboard.put(0xC124, "no-data");
    clipboard.null_data.insert(0xC124);
    clipboard.put(0xC125, "locked");
    clipboard.unlockable.insert(0xC125);
    const auto before = clipboard.contents();

    ClipboardSnapshot during;
    std::map<std::string, std::string> marks;
    bool hook_ran = false;
    paste_text(system, "Xin chào", options(300, [&] {
                   hook_ran = true;
                   during = clipboard.contents();
                   marks = exclusion_marks();
               }));

    ASSERT_TRUE(hook_ran);
    // The text is there without its data until the target asks; the target then gets it.
    ASSERT_EQ(during.size(), 4u);
    EXPECT_EQ(during[0], (std::pair<unsigned, std::string>(TEXT, FakeClipboard::DELAYED)));
    EXPECT_EQ(marks, EXPECTED_MARKS);
    const auto reads = clipboard.reads();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].bytes, text_bytes(u"Xin chào"));

    ClipboardSnapshot expected;
    for (const auto& [f, bytes] : before) {
        const bool skipped = std::count(gdi.begin(), gdi.end(), f) || f == 0xC124 || f == 0xC125;
        if (!skipped) expected.emplace_back(f, bytes);
    }
    EXPECT_EQ(clipboard.contents(), expected);
    ASSERT_EQ(expected[1].second.size(), 64u);

    // Ctrl down, V down, V up, Ctrl up, with their scan codes, in one call.
    const auto sent = keyboard.sent();
    ASSERT_EQ(sent.size(), 4u);
    const unsigned short vks[] = {17, 86, 86, 17};
    const unsigned long flags[] = {0, 0, 2, 2};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(sent[i].vk, vks[i]);
        EXPECT_EQ(sent[i].scan, vks[i] + 1000);
        EXPECT_EQ(sent[i].flags, flags[i]);
        EXPECT_EQ(sent[i].time, 0u);
        EXPECT_EQ(sent[i].extra_info, 0u);
    }
    EXPECT_EQ(journal.count("SendInput"), 1u);
    // Movable and zeroed blocks; every access through the one owner window (snapshot, text,
    // restore), none made or destroyed for the paste.
    for (unsigned f : clipboard.alloc_flags()) EXPECT_EQ(f, 0x42u);
    EXPECT_EQ(clipboard.openers(), std::vector<void*>(3, clipboard.owner()));
    EXPECT_TRUE(log.messages(Level::warning).empty());
}

TEST_F(Desk, TextIsUtf16WithOneNulAndTheKeysAreSentAlsoForEmptyText) {
    const struct {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"", std::string(2, '\0')},
        {"Xin chào, tiếng Việt có dấu", text_bytes(u"Xin chào, tiếng Việt có dấu")},
        {"a\xF0\x9F\x98\x80", std::string("a\0\x3D\xD8\x00\xDE\0\0", 8)},  // U+1F600
    };
    for (const auto& c : cases) {
        paste_text(system, c.text, options(0));
        EXPECT_EQ(clipboard.reads().back().bytes, c.bytes) << c.text;
    }
    EXPECT_EQ(journal.count("SendInput"), 3u);
}

TEST_F(Desk, AnEmptyClipboardComesBackEmpty) {
    paste_text(system, "x", options());
    EXPECT_TRUE(clipboard.contents().empty());
    EXPECT_EQ(journal.count("empty"), 2u);
}

// Who read the text, and when, decides the outcome and the moment the user's clipboard comes
// back: the first read by another program after the keys, plus the restore delay; without one
// by the bound, the paste was not delivered and the clipboard comes back at the bound.
enum class Reader { target, no_window, own_window };

TEST_F(Desk, TheRestoreFollowsTheTargetsFirstReadOrTheBound) {
    const struct {
        const char* name;
        std::vector<double> reads;  // seconds after the keys
        Reader reader;
        bool delivered;
        double restored_after;  // seconds after the keys
    } cases[] = {
        {"a busy document", {0.9}, Reader::target, true, 1.2},
        {"reads twice", {0.2, 0.6}, Reader::target, true, 0.5},
        {"late, within the bound", {2.9}, Reader::target, true, 3.2},
        {"after the bound", {3.1}, Reader::target, false, 3.0},
        {"never", {}, Reader::target, false, 3.0},
        // A reader that opened the clipboard with no window of its own: not this program,
        // which always opens with its owner window.
        {"reader unknown", {0.4}, Reader::no_window, true, 0.7},
        // This program's own windows reading are never the target.
        {"our own window", {0.4}, Reader::own_window, false, 3.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fakes f;
        LogCapture capture;
        f.target_keys = "";  // the reads are scheduled here instead
        f.clipboard.put(TEXT, USER_TEXT);
        void* reader = c.reader == Reader::target ? f.target
                       : c.reader == Reader::no_window
                           ? nullptr
                           : f.windows.add(FakeWindows::OWN_PID, "Vozari");
        std::vector<std::optional<std::string>> got;
        bool failed = false;
        try {
            paste_text(f.system, "chữ đọc", options(300, [&] {
                           for (double after : c.reads) {
                               f.clock.at(f.clock.now() + after, [&f, &got, reader] {
                                   got.push_back(f.clipboard.read_as(reader));
                               });
                           }
                       }));
        } catch (const NotDelivered& e) {
            failed = true;
            EXPECT_EQ(e.what(), NOT_READ);
        }
        f.clock.sleep(1.0);  // reads after the paste ended
        EXPECT_EQ(failed, !c.delivered);
        EXPECT_EQ(capture.has(Level::warning, NOT_READ), !c.delivered);
        EXPECT_NEAR(f.restored_after_keys(), c.restored_after, 0.011);
        ASSERT_EQ(got.size(), c.reads.size());
        // A read before the clipboard came back got the text; one after, the user's own.
        for (std::size_t i = 0; i < got.size(); ++i) {
            const bool before_restore = c.reads[i] < f.restored_after_keys();
            EXPECT_EQ(got[i], before_restore ? text_bytes(u"chữ đọc") : USER_TEXT) << i;
        }
        EXPECT_EQ(f.clipboard.contents(), (ClipboardSnapshot{{TEXT, USER_TEXT}}));
        EXPECT_EQ(f.clipboard.leaks(), std::vector<std::string>{});
    }
}

TEST_F(Desk, ABoundOfItsOwnAndNoneAtAll) {
    for (int bound : {500, 0, -1}) {
        Fakes f;
        f.read_after = 0.7;
        f.clipboard.put(TEXT, USER_TEXT);
        app::PasteOptions o = options(300);
        o.confirm_ms = bound;
        EXPECT_THROW(paste_text(f.system, "t", o), NotDelivered) << bound;
        EXPECT_NEAR(f.restored_after_keys(), std::max(0, bound) / 1000.0, 0.011) << bound;
    }
}

// A clipboard monitor reads the text as soon as it is put, before the keys: the text is
// rendered then, and the target's read that follows can no longer be seen. The paste falls back
// to the fixed restore delay after the keys and says that it could not confirm.
TEST_F(Desk, AReadBeforeTheKeysFallsBackToTheTimedRestore) {
    const unsigned long monitor_pid = 300;
    clipboard.monitor(windows.add(monitor_pid, "ClipboardMonitor"), 0.002);
    clipboard.put(TEXT, USER_TEXT);
    read_after = 0.9;  // the target itself reads late: too late for the timed restore
    paste_text(system, "theo dõi", options(300));
    EXPECT_TRUE(log.has(Level::info, "Khong xac nhan duoc viec dan (clipboard da duoc doc truoc)"));
    EXPECT_FALSE(log.has(Level::warning, NOT_READ));
    EXPECT_NEAR(restored_after_keys(), 0.3, 1e-9);
    const auto reads = clipboard.reads();
    ASSERT_GE(reads.size(), 1u);
    EXPECT_LT(reads[0].at, keys_at);
    EXPECT_EQ(reads[0].bytes, text_bytes(u"theo dõi"));
    clock.sleep(1.0);  // the target's late read, and the monitor's at the restore
    EXPECT_EQ(clipboard.contents(), (ClipboardSnapshot{{TEXT, USER_TEXT}}));
}

// The owner window destroyed while the paste waits (the program ending): the text is rendered
// so that it stays readable, nothing can tell who reads it, and without its owner the user's
// clipboard cannot be put back, which the log says.
TEST_F(Desk, TheOwnerWindowGoingMidWaitRendersTheText) {
    clipboard.put(TEXT, USER_TEXT);
    target_keys = "";
    paste_text(system, "còn lại", options(300, [&] {
                   clock.at(clock.now() + 1.0, [&] { clipboard.destroy_owner(); });
               }));
    EXPECT_TRUE(
        log.has(Level::info, "Khong xac nhan duoc viec dan (cua so giu clipboard da dong)"));
    EXPECT_TRUE(
        log.has(Level::warning, "Khong tra lai duoc clipboard cu: Khong co cua so giu clipboard"));
    EXPECT_EQ(clipboard.read_as(target), text_bytes(u"còn lại"));
    // The next paste finds no owner window and touches nothing.
    const auto journal_before = journal.entries().size();
    EXPECT_THROW(paste_text(system, "sau", options()), PasteError);
    EXPECT_EQ(journal.entries().size(), journal_before);
}

TEST_F(Desk, WithoutItsOwnerWindowThePasteFailsAtOnce) {
    clipboard.put(TEXT, USER_TEXT);
    clipboard.no_owner = true;
    bool hook_ran = false;
    try {
        paste_text(system, "t", options(300, [&] { hook_ran = true; }));
        FAIL() << "the paste went through";
    } catch (const PasteError& e) {
        EXPECT_STREQ(e.what(), "Khong co cua so giu clipboard");
    }
    EXPECT_FALSE(hook_ran);
    EXPECT_TRUE(keyboard.sent().empty());
    EXPECT_EQ(clipboard.open_attempts(), 0);
    EXPECT_EQ(journal.count("empty"), 0u);
    EXPECT_EQ(clipboard.contents(), (ClipboardSnapshot{{TEXT, USER_TEXT}}));
}

TEST_F(Desk, PasteKeysFollowTheProgramInFront) {
    const std::map<std::string, std::string> keys = {{"putty.exe", "shift+insert"},
                                                     {"wezterm.exe", "ctrl+shift+v"}};
    const struct {
        const char* image;
        std::string target_keys;  // what the program pastes on
        std::vector<unsigned short> vks;
        std::vector<unsigned long> flags;
        bool delivered;
    } cases[] = {
        {"C:\\Program Files\\PuTTY\\PUTTY.EXE",
         "shift+insert",
         {16, 45, 45, 16},
         {0, 1, 3, 2},
         true},
        {"C:\\Apps\\wezterm.exe",
         "ctrl+shift+v",
         {17, 16, 86, 86, 16, 17},
         {0, 0, 0, 2, 2, 2},
         true},
        {"C:\\Windows\\notepad.exe", "ctrl+v", {17, 86, 86, 17}, {0, 0, 2, 2}, true},
        // A terminal not in the list gets Ctrl+V, ignores it, and the paste says so.
        {"C:\\Apps\\otherterm.exe", "shift+insert", {17, 86, 86, 17}, {0, 0, 2, 2}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        Fakes f;
        f.windows.image_paths[TARGET_PID] = c.image;
        f.target_keys = c.target_keys;
        f.clipboard.put(TEXT, USER_TEXT);
        app::PasteOptions o = options(300);
        o.keys_by_image = keys;
        bool delivered = true;
        try {
            paste_text(f.system, "dán", o);
        } catch (const NotDelivered&) {
            delivered = false;
        }
        EXPECT_EQ(delivered, c.delivered);
        const auto sent = f.keyboard.sent();
        ASSERT_EQ(sent.size(), c.vks.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].vk, c.vks[i]) << i;
            EXPECT_EQ(sent[i].scan, c.vks[i] + 1000) << i;
            EXPECT_EQ(sent[i].flags, c.flags[i]) << i;
        }
        EXPECT_EQ(f.clipboard.contents(), (ClipboardSnapshot{{TEXT, USER_TEXT}}));
    }
}

TEST_F(Desk, RestoreWaitsTheDelayAfterTheReadAndANegativeDelayIsNone) {
    for (int delay : {300, 0, -50}) {
        Fakes f;
        f.clipboard.put(TEXT, USER_TEXT);
        double hook_at = -1;
        paste_text(f.system, "t", options(delay, [&] {
                       hook_at = f.clock.now();
                       f.journal.add("hook");
                   }));
        EXPECT_DOUBLE_EQ(hook_at, 0.03);
        EXPECT_LT(f.journal.index_of("SendInput"), f.journal.index_of("hook"));
        // The read came 5 ms after the keys and is seen at the next look, 10 ms after them.
        EXPECT_NEAR(f.restored_after_keys(), std::max(0.01, 0.005 + std::max(0, delay) / 1000.0),
                    1e-9)
            << delay;
        EXPECT_EQ(f.journal.entries().back(), "close");
        EXPECT_EQ(f.clipboard.contents(), (ClipboardSnapshot{{TEXT, USER_TEXT}}));
        EXPECT_EQ(f.clipboard.leaks(), std::vector<std::string>{});
    }
}

TEST_F(Desk, AClipboardHeldByAnotherProgramFailsThePasteBeforeAnyKeystroke) {
    clipboard.put(TEXT, USER_TEXT);
    clipboard.busy_until = 1.0;  // held for 1 s
    bool hook_ran = false;
    try {
        paste_text(system, "t", options(300, [&] { hook_ran = true; }));
        FAIL() << "the paste went through";
    } catch (const std::system_error& e) {
        EXPECT_STREQ(e.what(), "Khong mo duoc clipboard");
    }
    EXPECT_TRUE(keyboard.sent().empty());
    EXPECT_FALSE(hook_ran);
    // 20 tries for the snapshot and 20 for the text, 20 ms after each, also after the last.
    EXPECT_EQ(clipboard.open_attempts(), 40);
    EXPECT_EQ(clock.sleeps(), std::vector<double>(40, 0.02));
    EXPECT_TRUE(log.has(Level::warning, "Khong chup duoc clipboard cu: Khong mo duoc clipboard"));
    EXPECT_EQ(clipboard.contents(), (ClipboardSnapshot{{TEXT, USER_TEXT}}));
}

TEST_F(Desk, AClipboardBusyForAFewTriesIsWaitedFor) {
    clipboard.put(TEXT, USER_TEXT);
    clipboard.busy_until = 0.09;
    paste_text(system, "t", options());
    EXPECT_EQ(clipboard.open_attempts(), 6 + 2);  // 5 refused tries, then each access at once
    EXPECT_EQ(keyboard.sent().size(), 4u);
    EXPECT_EQ(clipboard.contents(), (ClipboardSnapshot{{TEXT, USER_TEXT}}));
}

// Another program holds the clipboard when it should come back: the 20 tries, then a warning
// that the user's clipboard was not put back; our text stays readable.
TEST_F(Desk, AClipboardHeldAtTheRestoreIsReportedNotDroppedSilently) {
    clipboard.put(TEXT, USER_TEXT);
    paste_text(system, "giữ lại", options(300, [&] {
                   clock.at(clock.now() + 0.1, [&] { clipboard.busy_until = clock.now() + 5; });
               }));
    EXPECT_TRUE(
        log.has(Level::warning, "Khong tra lai duoc clipboard cu: Khong mo duoc clipboard"));
    EXPECT_EQ(clipboard.open_attempts(), 2 + 20);
    EXPECT_EQ(clipboard.contents()[0],
              (std::pair<unsigned, std::string>(TEXT, text_bytes(u"giữ lại"))));
}

TEST_F(Desk, AFailedSnapshotLeavesThePastedTextOnTheClipboard) {
    for (bool reads : {true, false}) {
        Fakes f;
        LogCapture capture;
        if (!reads) f.target_keys = "";
        f.clipboard.put(TEXT, USER_TEXT);
        f.clipboard.refuse_opens = 20;  // exactly the snapshot's tries
        try {
            paste_text(f.system, "mới", options());
        } catch (const NotDelivered&) {
            EXPECT_FALSE(reads);
        }
        EXPECT_TRUE(
            capture.has(Level::warning, "Khong chup duoc clipboard cu: Khong mo duoc clipboard"));
        EXPECT_EQ(f.keyboard.sent().size(), 4u);
        // With its data, read or not: it outlives the program's owner window.
        EXPECT_EQ(f.clipboard.format_bytes(TEXT), text_bytes(u"mới")) << reads;
        EXPECT_EQ(f.journal.count("empty"), 1u);
        EXPECT_EQ(f.clipboard.leaks(), std::vector<std::string>{});
    }
}

// The user's clipboard copied while the words were being recognized serves the paste when
// nothing was copied since: the paste itself opens the clipboard only for the text and the
// restore. A copy made in between (by the user or a program), a copy that failed and a
// clipboard without sequence numbers make the paste copy it again, so the restore gives back
// the latest.
TEST_F(Desk, TheUsersClipboardCopiedEarlyServesThePasteUnlessItChangedSince) {
    const struct {
        const char* name;
        std::function<void(Fakes&)> between;  // after the early copy, before the paste
        std::function<void(Fakes&)> before;   // before the early copy
        std::string restored;
        std::size_t paste_opens;  // the paste's own accesses
        bool copied_again;        // the line that says so
    } cases[] = {
        {"unchanged", [](Fakes&) {}, [](Fakes&) {}, USER_TEXT, 2, false},
        {"copied meanwhile",
         [](Fakes& f) { f.clipboard.external_copy(TEXT, text_bytes(u"mới hơn")); }, [](Fakes&) {},
         text_bytes(u"mới hơn"), 3, true},
        {"early copy failed", [](Fakes& f) { f.clipboard.busy_until = -1; },
         [](Fakes& f) { f.clipboard.busy_until = 1e9; }, USER_TEXT, 3, false},
        {"no sequence numbers", [](Fakes&) {},
         [](Fakes& f) { f.clipboard.sequence_available = false; }, USER_TEXT, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fakes f;
        LogCapture capture;
        f.clipboard.put(TEXT, USER_TEXT);
        c.before(f);
        app::PasteOptions o = options();
        o.copied = copy_clipboard(f.system);
        ASSERT_NE(dynamic_cast<const EarlyCopy*>(o.copied.get()), nullptr);
        c.between(f);
        const std::size_t opens_before = f.journal.count("open");
        paste_text(f.system, "chữ mới", o);
        EXPECT_EQ(f.journal.count("open") - opens_before, c.paste_opens);
        EXPECT_EQ(f.clipboard.contents(), (ClipboardSnapshot{{TEXT, c.restored}}));
        EXPECT_EQ(capture.has(Level::info, "Clipboard da doi tu luc chup -> chup lai"),
                  c.copied_again);
        EXPECT_EQ(f.clipboard.leaks(), std::vector<std::string>{});
    }
}

// The early copy waits for a paste under way: it never copies a paste's own text.
TEST_F(Desk, TheEarlyCopyIsNeverTakenDuringAPaste) {
    clipboard.put(TEXT, USER_TEXT);
    std::shared_ptr<const app::ClipboardCopy> copied;
    std::thread copier;
    std::atomic<bool> copy_done{false};
    paste_text(system, "đang dán", options(300, [&] {
                   copier = std::thread([&] {
                       copied = copy_clipboard(system);
                       copy_done = true;
                   });
                   std::this_thread::sleep_for(std::chrono::milliseconds(50));
                   EXPECT_FALSE(copy_done.load()) << "copied during the paste";
               }));
    copier.join();
    const auto* early = dynamic_cast<const EarlyCopy*>(copied.get());
    ASSERT_NE(early, nullptr);
    ASSERT_TRUE(early->snapshot.has_value());
    EXPECT_EQ(*early->snapshot, (ClipboardSnapshot{{TEXT, USER_TEXT}}));
}

TEST_F(Desk, RefusedKeystrokesStillRunTheHookAndRestoreThenFail) {
    clipboard.put(TEXT, USER_TEXT);
    for (int accepted : {0, 3}) {
        keyboard.accept = accepted;
        bool hook_ran = false;
        try {
            paste_text(system, "t", options(300, [&] { hook_ran = true; }));
            FAIL() << accepted;
        } catch (const std::system_error& e) {
            EXPECT_STREQ(e.what(), "SendInput bi chan");
        }
        EXPECT_TRUE(hook_ran);
        EXPECT_EQ(clipboard.contents(), (ClipboardSnapshot{{TEXT, USER_TEXT}}));
    }
}

// When the words exist nowhere else (the history could not be written), a failed paste leaves
// them on the clipboard instead of the user's older copy, and says so; unless the user copied
// something newer meanwhile, which is never overwritten.
TEST_F(Desk, AFailedPasteAskedToKeepItsTextLeavesItOnTheClipboard) {
    const struct {
        const char* name;
        bool keys_refused;
        bool copied_meanwhile;
        bool kept;
    } cases[] = {
        {"not read", false, false, true},
        {"keys refused", true, false, true},
        {"the user copied meanwhile", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fakes f;
        LogCapture capture;
        f.target_keys = "";
        if (c.keys_refused) f.keyboard.accept = 0;
        f.clipboard.put(TEXT, USER_TEXT);
        app::PasteOptions o = options(300, [&] {
            if (c.copied_meanwhile) f.clipboard.external_copy(TEXT, text_bytes(u"mới hơn"));
        });
        o.keep_text_on_failure = [] { return true; };
        std::string failure;
        bool kept = false;
        try {
            paste_text(f.system, "giữ chữ", o);
        } catch (const app::PasteFailedTextKept& e) {
            kept = true;
            failure = e.what();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(failure, c.keys_refused ? "SendInput bi chan" : NOT_READ);
        const std::string left = c.kept               ? text_bytes(u"giữ chữ")
                                 : c.copied_meanwhile ? text_bytes(u"mới hơn")
                                                      : USER_TEXT;
        EXPECT_EQ(f.clipboard.format_bytes(TEXT), left);
        EXPECT_EQ(capture.has(Level::warning, "Chu da dan de lai trong clipboard"), c.kept);
        EXPECT_EQ(f.clipboard.leaks(), std::vector<std::string>{});
    }
}

TEST_F(Desk, AHeldModifierDelaysThePasteUpToFiveSeconds) {
    const struct {
        int vk;
        double held;
        bool warned;
        double sent_at;  // fake time of the keystrokes
        double within;
    } cases[] = {
        {16, 0.09, false, 0.1 + 0.03, 1e-6},   // Shift let go: sent at the next 20 ms test
        {91, 0.05, false, 0.06 + 0.03, 1e-6},  // left Win
        {17, 0.01, false, 0.02 + 0.03, 1e-6},  // Ctrl
        {18, 10.0, true, 5.0 + 0.03, 0.021},   // Alt held on: the warning, then the paste anyway
    };
    for (const auto& c : cases) {
        Fakes f;
        f.keyboard.held_until[c.vk] = c.held;
        LogCapture capture;
        double sent_at = -1;
        paste_text(f.system, "t", options(0, [&] { sent_at = f.clock.now(); }));
        EXPECT_NEAR(sent_at, c.sent_at, c.within) << c.vk;
        EXPECT_EQ(capture.has(Level::warning, "Phim Ctrl/Alt/Shift/Win van dang giu, van dan"),
                  c.warned);
        EXPECT_EQ(f.keyboard.sent().size(), 4u);
        const auto sleeps = f.clock.sleeps();
        const auto wait = std::find(sleeps.begin(), sleeps.end(), 0.03);
        ASSERT_NE(wait, sleeps.end());
        for (auto s = sleeps.begin(); s != wait; ++s) EXPECT_DOUBLE_EQ(*s, 0.02);
    }
}

// The paste keys' scan codes are mapped while the text waits on the clipboard: a slow mapping
// (under Wine it took milliseconds) delays the keys only by what it takes beyond the wait.
TEST(PasteKeysMapped, TheMappingIsDoneWithinTheWaitBeforeTheKeys) {
    const struct {
        double each;     // one MapVirtualKeyW
        double sent_at;  // fake time of the keys (the paste starts at 0, nothing held)
        bool waited;     // whether the wait slept at all
    } cases[] = {
        {0.0, 0.03, true},
        {0.005, 0.03, true},  // 20 ms of mapping within the 30 ms wait
        {0.01, 0.04, false},  // 40 ms: longer than the wait, the keys follow at once
    };
    for (const auto& c : cases) {
        Fakes f;
        f.keyboard.map_seconds = c.each;
        double sent_at = -1;
        paste_text(f.system, "t", options(0, [&] { sent_at = f.clock.now(); }));
        EXPECT_NEAR(sent_at, c.sent_at, 1e-9) << c.each;
        EXPECT_EQ(f.keyboard.mappings(), 4) << c.each;  // Ctrl, Shift, V, Insert: each once
        const auto sleeps = f.clock.sleeps();
        EXPECT_EQ(std::find_if(sleeps.begin(), sleeps.end(),
                               [&](double s) {
                                   return std::abs(s - (0.03 - 4 * c.each)) < 1e-9;
                               }) != sleeps.end(),
                  c.waited)
            << c.each;
        const auto sent = f.keyboard.sent();
        ASSERT_EQ(sent.size(), 4u);
        EXPECT_EQ(testing::paste_keys_of(sent), "ctrl+v");
        for (const auto& key : sent) EXPECT_EQ(key.scan, key.vk + 1000) << key.vk;
    }
}

TEST_F(Desk, NoTimeLeftMeansTheModifiersAreNotTested) {
    EXPECT_FALSE(wait_modifiers_released(keyboard, clock.clock(), clock.sleeper(), 0));
    EXPECT_FALSE(wait_modifiers_released(keyboard, clock.clock(), clock.sleeper(), -1));
    EXPECT_EQ(keyboard.key_state_queries(), 0);
    EXPECT_TRUE(wait_modifiers_released(keyboard, clock.clock(), clock.sleeper(), 0.5));
    EXPECT_EQ(keyboard.key_state_queries(), 5);  // all five keys tested once
}

TEST_F(Desk, AHookThatThrowsIsIgnored) {
    clipboard.put(TEXT, USER_TEXT);
    paste_text(system, "t", options(300, [] { throw std::runtime_error("hook"); }));
    EXPECT_EQ(clipboard.contents(), (ClipboardSnapshot{{TEXT, USER_TEXT}}));
}

TEST_F(Desk, MemoryFailuresAndRefusedBlocks) {
    // Allocations are counted over the whole test: one per block.
    clipboard.put(TEXT, USER_TEXT);
    clipboard.put(0xC200, "second");
    clipboard.put(0xC201, "third");
    const auto users = clipboard.contents();

    // The text's own block is made before anything is emptied: without memory the paste fails
    // at once, nothing sent, and the user's clipboard was never touched.
    clipboard.failing_allocs = {1};
    bool hook_ran = false;
    try {
        paste_text(system, "t", options(300, [&] { hook_ran = true; }));
        FAIL();
    } catch (const std::bad_alloc& e) {
        EXPECT_STREQ(e.what(), "GlobalAlloc");
    }
    EXPECT_FALSE(hook_ran);
    EXPECT_TRUE(keyboard.sent().empty());
    EXPECT_EQ(journal.count("empty"), 0u);
    EXPECT_EQ(clipboard.contents(), users);

    // A mark's block: the marks from there on are left out, the paste goes on. A restored
    // format's block: that format is left out, the next one comes back.
    // Blocks of this paste: 2 the text, 3 the first mark (the other two are then not tried),
    // 4-6 the three restored formats.
    clipboard.failing_allocs = {3, 5};
    std::map<std::string, std::string> marks;
    paste_text(system, "t", options(300, [&] { marks = exclusion_marks(); }));
    EXPECT_TRUE(marks.empty());
    EXPECT_EQ(clipboard.contents(), (ClipboardSnapshot{{TEXT, USER_TEXT}, {0xC201, "third"}}));

    // Blocks the clipboard refuses are freed (TearDown checks); the text's own, refused when
    // the target asks for it, never reaches the target, and the paste says so.
    clipboard.failing_allocs.clear();
    clipboard.refuse_set = {TEXT, 0xC201};
    clipboard.put(0xC201, "third");
    EXPECT_THROW(paste_text(system, "t", options()), NotDelivered);
    EXPECT_EQ(clipboard.reads().back().bytes, std::nullopt);
    EXPECT_EQ(keyboard.sent().size(), 8u);
}

// The clipboard takes nothing for the text after it was emptied: the user's clipboard goes back
// before the error, instead of being left empty.
TEST_F(Desk, ATextTheClipboardRefusesPutsTheUsersClipboardBack) {
    clipboard.put(TEXT, USER_TEXT);
    clipboard.put(0xC300, "html");
    const auto users = clipboard.contents();
    clipboard.refuse_delayed = true;
    try {
        paste_text(system, "t", options());
        FAIL();
    } catch (const PasteError& e) {
        EXPECT_STREQ(e.what(), "SetClipboardData tu choi chu");
    }
    EXPECT_TRUE(keyboard.sent().empty());
    EXPECT_EQ(clipboard.contents(), users);
}

// A format of zero bytes comes back as it was: empty, not as a byte of whatever the memory
// held; where the clipboard takes no empty block, as one zero byte.
TEST_F(Desk, AnEmptyFormatComesBackEmpty) {
    for (bool empty_blocks_taken : {true, false}) {
        Fakes f;
        f.clipboard.put(TEXT, USER_TEXT);
        f.clipboard.put(0xC400, "");
        f.clipboard.refuse_empty_blocks = !empty_blocks_taken;
        paste_text(f.system, "t", options());
        EXPECT_EQ(f.clipboard.contents(),
                  (ClipboardSnapshot{{TEXT, USER_TEXT},
                                     {0xC400, empty_blocks_taken ? "" : std::string(1, '\0')}}))
            << empty_blocks_taken;
        EXPECT_EQ(f.clipboard.leaks(), std::vector<std::string>{});
    }
}

TEST_F(Desk, ARestoreNeverOverwritesANewerCopy) {
    const struct {
        const char* name;
        bool sequence;      // the system gives sequence numbers
        std::string later;  // what lands on the clipboard during the delay; empty: nothing
        bool restored;
    } cases[] = {
        {"nothing happened", true, "", true},
        {"the user copied", true, text_bytes(u"newer"), false},
        {"a sync tool put our text back", true, text_bytes(u"ours"), true},
        {"our text in a larger block", true, utf16(u"ours") + std::string(10, '\0'), true},
        {"a longer text starting like ours", true, text_bytes(u"ours!"), false},
        {"no sequence numbers", false, text_bytes(u"newer"), true},
    };
    for (const auto& c : cases) {
        Fakes f;
        f.clipboard.sequence_available = c.sequence;
        f.clipboard.put(TEXT, USER_TEXT);
        LogCapture capture;
        paste_text(f.system, "ours", options(300, [&] {
                       // After the target's read, within the restore delay.
                       f.clock.at(f.clock.now() + 0.1, [&] {
                           if (!c.later.empty()) f.clipboard.external_copy(TEXT, c.later);
                       });
                   }));
        const ClipboardSnapshot expected =
            c.restored ? ClipboardSnapshot{{TEXT, USER_TEXT}} : ClipboardSnapshot{{TEXT, c.later}};
        EXPECT_EQ(f.clipboard.contents(), expected) << c.name;
        EXPECT_EQ(capture.has(Level::info, "Clipboard da doi, khong tra lai"), !c.restored)
            << c.name;
        EXPECT_EQ(f.clipboard.leaks(), std::vector<std::string>{}) << c.name;
    }
}

TEST_F(Desk, NoKeystrokesGoToATargetWithHigherRights) {
    const struct {
        const char* name;
        std::optional<unsigned long> level;  // nullopt: the token cannot be read
        bool sent;
    } cases[] = {
        {"same level", FakeWindows::MEDIUM, true},
        {"lower level", 0x1000, true},
        {"higher level", FakeWindows::HIGH, false},
        {"token unreadable", std::nullopt, false},
    };
    for (const auto& c : cases) {
        FakeKeyboard kb{journal, clock};
        kb.on_input = keyboard.on_input;
        PasteSystem s{clipboard, kb, windows, clock.clock(), clock.sleeper()};
        if (c.level) {
            windows.integrity[TARGET_PID] = *c.level;
        } else {
            windows.integrity.erase(TARGET_PID);
        }
        clipboard.external_copy(TEXT, USER_TEXT);
        bool hook_ran = false;
        bool failed = false;
        try {
            paste_text(s, "t", options(300, [&] { hook_ran = true; }));
        } catch (const std::system_error& e) {
            failed = true;
            EXPECT_STREQ(e.what(), "SendInput bi chan");
        }
        EXPECT_EQ(failed, !c.sent) << c.name;
        EXPECT_EQ(kb.sent().size(), c.sent ? 4u : 0u) << c.name;
        EXPECT_TRUE(hook_ran) << c.name;
        EXPECT_EQ(clipboard.contents(), (ClipboardSnapshot{{TEXT, USER_TEXT}})) << c.name;
    }
    // Our own window, or none at all, is never elevated above us.
    windows.integrity.erase(TARGET_PID);
    for (void* foreground :
         {windows.add(FakeWindows::OWN_PID, "Vozari"), static_cast<void*>(nullptr)}) {
        windows.set_foreground(foreground);
        EXPECT_FALSE(focus::foreground_is_elevated(windows));
    }
}

TEST_F(Desk, TwoOverlappingPastesBothGiveBackTheUsersClipboard) {
    // The second paste starts while the first one's text is on the clipboard; each waits in
    // its hook (bounded) so that, if both could run at once, the second would snapshot the
    // first one's text, the first would find the clipboard changed, and the second would put
    // the first one's text back last.
    clipboard.put(TEXT, USER_TEXT);
    std::atomic<bool> second_pasted{false};
    std::atomic<bool> first_done{false};
    auto wait_for = [](const std::atomic<bool>& flag) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (!flag && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    std::thread second;
    paste_text(system, "first", options(300, [&] {
                   second = std::thread([&] {
                       paste_text(system, "second", options(300, [&] {
                                      second_pasted = true;
                                      wait_for(first_done);
                                  }));
                   });
                   wait_for(second_pasted);
               }));
    first_done = true;
    second.join();
    EXPECT_EQ(clipboard.contents(), (ClipboardSnapshot{{TEXT, USER_TEXT}}));
    EXPECT_EQ(keyboard.sent().size(), 8u);
    const auto reads = clipboard.reads();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].bytes, text_bytes(u"first"));
    EXPECT_EQ(reads[1].bytes, text_bytes(u"second"));
}

}  // namespace
}  // namespace kalvoora::paste
