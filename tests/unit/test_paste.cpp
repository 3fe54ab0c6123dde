// The clipboard paste over a fake clipboard, keyboard and clock: what is copied, put and put
// back, the tries and waits, the keystrokes, and every failure the paste reports or absorbs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
const std::string USER_TEXT = std::string("h\0i\0\0\0", 6);

std::string utf16(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// The fakes and the system that pastes over them; no window in the foreground.
struct Fakes {
    Journal journal;
    FakeClock clock;
    FakeClipboard clipboard{journal, clock};
    FakeKeyboard keyboard{journal, clock};
    FakeWindows windows;
    PasteSystem system{clipboard, keyboard, windows, clock.clock(), clock.sleeper()};
};

// One desktop with the user's target window in the foreground.
struct Desk : ::testing::Test, Fakes {
    LogCapture log;
    void* target = nullptr;

    void SetUp() override {
        target = windows.add(200, "Notepad");
        windows.integrity[200] = FakeWindows::MEDIUM;
        windows.set_foreground(target);
    }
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
    paste_text(system, "Xin chào", 300, [&] {
        hook_ran = true;
        during = clipboard.contents();
        marks = exclusion_marks();
    });

    ASSERT_TRUE(hook_ran);
    ASSERT_EQ(during.size(), 4u);
    EXPECT_EQ(during[0],
              (std::pair<unsigned, std::string>(TEXT, utf16(u"Xin chào") + std::string(2, '\0'))));
    EXPECT_EQ(marks, EXPECTED_MARKS);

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
    for (unsigned f : clipboard.alloc_flags()) EXPECT_EQ(f, 2u);
    for (const auto& c : clipboard.window_classes()) EXPECT_EQ(c, "STATIC");
    EXPECT_EQ(clipboard.window_classes().size(), 3u);  // snapshot, set, restore
    EXPECT_TRUE(clipboard.owners_made_on(std::this_thread::get_id()));
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.03, 0.3}));
    EXPECT_TRUE(log.messages(Level::warning).empty());
}

TEST_F(Desk, TextIsUtf16WithOneNulAndCtrlVIsSentAlsoForEmptyText) {
    const struct {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"", std::string(2, '\0')},
        {"Xin chào, tiếng Việt có dấu",
         utf16(u"Xin chào, tiếng Việt có dấu") + std::string(2, '\0')},
        {"a\xF0\x9F\x98\x80", std::string("a\0\x3D\xD8\x00\xDE\0\0", 8)},  // U+1F600
    };
    for (const auto& c : cases) {
        std::optional<std::string> during;
        paste_text(system, c.text, 0, [&] { during = clipboard.format_bytes(TEXT); });
        EXPECT_EQ(during, c.bytes) << c.text;
    }
    EXPECT_EQ(journal.count("SendInput"), 3u);
}

TEST_F(Desk, AnEmptyClipboardComesBackEmpty) {
    paste_text(system, "x", 300);
    EXPECT_TRUE(clipboard.contents().empty());
    EXPECT_EQ(journal.count("empty"), 2u);
}

TEST_F(Desk, RestoreWaitsTheDelayAfterTheHookAndANegativeDelayIsNone) {
    for (int delay : {300, 0, -50}) {
        Fakes f;
        f.clipboard.put(TEXT, USER_TEXT);
        double hook_at = -1;
        paste_text(f.system, "t", delay, [&] {
            hook_at = f.clock.now();
            f.journal.add("hook");
        });
        EXPECT_EQ(f.clock.sleeps(), (std::vector<double>{0.03, std::max(0, delay) / 1000.0}))
            << delay;
        EXPECT_DOUBLE_EQ(hook_at, 0.03);
        const auto e = f.journal.entries();
        EXPECT_LT(f.journal.index_of("SendInput"), f.journal.index_of("hook"));
        EXPECT_EQ(e.back(), "destroy");
        EXPECT_EQ(f.clipboard.contents(), (ClipboardSnapshot{{TEXT, USER_TEXT}}));
        EXPECT_EQ(f.clipboard.leaks(), std::vector<std::string>{});
    }
}

TEST_F(Desk, AClipboardHeldByAnotherProgramFailsThePasteBeforeAnyKeystroke) {
    clipboard.put(TEXT, USER_TEXT);
    clipboard.busy_until = 1.0;  // held for 1 s
    bool hook_ran = false;
    try {
        paste_text(system, "t", 300, [&] { hook_ran = true; });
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
    paste_text(system, "t", 300);
    EXPECT_EQ(clipboard.open_attempts(), 6 + 2);  // 5 refused tries, then each access at once
    EXPECT_EQ(keyboard.sent().size(), 4u);
    EXPECT_EQ(clipboard.contents(), (ClipboardSnapshot{{TEXT, USER_TEXT}}));
}

TEST_F(Desk, AFailedSnapshotLeavesThePastedTextOnTheClipboard) {
    clipboard.put(TEXT, USER_TEXT);
    clipboard.refuse_opens = 20;  // exactly the snapshot's tries
    paste_text(system, "mới", 300);
    EXPECT_TRUE(log.has(Level::warning, "Khong chup duoc clipboard cu: Khong mo duoc clipboard"));
    EXPECT_EQ(keyboard.sent().size(), 4u);
    EXPECT_EQ(clipboard.format_bytes(TEXT), utf16(u"mới") + std::string(2, '\0'));
    EXPECT_EQ(journal.count("empty"), 1u);
}

TEST_F(Desk, RefusedKeystrokesStillRunTheHookAndRestoreThenFail) {
    clipboard.put(TEXT, USER_TEXT);
    for (int accepted : {0, 3}) {
        keyboard.accept = accepted;
        bool hook_ran = false;
        try {
            paste_text(system, "t", 300, [&] { hook_ran = true; });
            FAIL() << accepted;
        } catch (const std::system_error& e) {
            EXPECT_STREQ(e.what(), "SendInput bi chan");
        }
        EXPECT_TRUE(hook_ran);
        EXPECT_EQ(clipboard.contents(), (ClipboardSnapshot{{TEXT, USER_TEXT}}));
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
        paste_text(f.system, "t", 0, [&] { sent_at = f.clock.now(); });
        EXPECT_NEAR(sent_at, c.sent_at, c.within) << c.vk;
        EXPECT_EQ(capture.has(Level::warning, "Phim Ctrl/Alt/Shift/Win van dang giu, van dan"),
                  c.warned);
        EXPECT_EQ(f.keyboard.sent().size(), 4u);
        const auto sleeps = f.clock.sleeps();
        for (std::size_t i = 0; i + 2 < sleeps.size(); ++i) EXPECT_DOUBLE_EQ(sleeps[i], 0.02);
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
    paste_text(system, "t", 300, [] { throw std::runtime_error("hook"); });
    EXPECT_EQ(clipboard.contents(), (ClipboardSnapshot{{TEXT, USER_TEXT}}));
}

TEST_F(Desk, MemoryFailuresAndRefusedBlocks) {
    // Allocations are counted over the whole test: one per block.
    clipboard.put(TEXT, USER_TEXT);
    clipboard.put(0xC200, "second");
    clipboard.put(0xC201, "third");

    // The text's own block: the paste fails at once, nothing sent, nothing restored.
    clipboard.failing_allocs = {1};
    bool hook_ran = false;
    try {
        paste_text(system, "t", 300, [&] { hook_ran = true; });
        FAIL();
    } catch (const std::bad_alloc& e) {
        EXPECT_STREQ(e.what(), "GlobalAlloc");
    }
    EXPECT_FALSE(hook_ran);
    EXPECT_TRUE(keyboard.sent().empty());

    // A mark's block: the marks from there on are left out, the paste goes on. A restored
    // format's block: that format is left out, the next one comes back.
    clipboard.external_copy(TEXT, USER_TEXT);
    clipboard.put(0xC200, "second");
    clipboard.put(0xC201, "third");
    // Blocks of this paste: 2 the text, 3 the first mark (the other two are then not tried),
    // 4-6 the three restored formats.
    clipboard.failing_allocs = {3, 5};
    std::map<std::string, std::string> marks;
    paste_text(system, "t", 300, [&] { marks = exclusion_marks(); });
    EXPECT_TRUE(marks.empty());
    EXPECT_EQ(clipboard.contents(), (ClipboardSnapshot{{TEXT, USER_TEXT}, {0xC201, "third"}}));

    // Blocks the clipboard refuses are freed (TearDown checks) and not reported.
    clipboard.failing_allocs.clear();
    clipboard.refuse_set = {TEXT, 0xC201};
    clipboard.put(0xC201, "third");
    paste_text(system, "t", 300);
    EXPECT_TRUE(log.messages(Level::warning).empty());
    EXPECT_EQ(keyboard.sent().size(), 8u);
}

TEST_F(Desk, ARestoreNeverOverwritesANewerCopy) {
    const struct {
        const char* name;
        bool sequence;      // the system gives sequence numbers
        std::string later;  // what lands on the clipboard during the delay; empty: nothing
        bool restored;
    } cases[] = {
        {"nothing happened", true, "", true},
        {"the user copied", true, utf16(u"newer") + std::string(2, '\0'), false},
        {"a sync tool put our text back", true, utf16(u"ours") + std::string(2, '\0'), true},
        {"our text in a larger block", true, utf16(u"ours") + std::string(10, '\0'), true},
        {"a longer text starting like ours", true, utf16(u"ours!") + std::string(2, '\0'), false},
        {"no sequence numbers", false, utf16(u"newer") + std::string(2, '\0'), true},
    };
    for (const auto& c : cases) {
        Fakes f;
        f.clipboard.sequence_available = c.sequence;
        f.clipboard.put(TEXT, USER_TEXT);
        LogCapture capture;
        paste_text(f.system, "ours", 300, [&] {
            if (!c.later.empty()) f.clipboard.external_copy(TEXT, c.later);
        });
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
        PasteSystem s{clipboard, kb, windows, clock.clock(), clock.sleeper()};
        if (c.level) {
            windows.integrity[200] = *c.level;
        } else {
            windows.integrity.erase(200);
        }
        clipboard.external_copy(TEXT, USER_TEXT);
        bool hook_ran = false;
        bool failed = false;
        try {
            paste_text(s, "t", 300, [&] { hook_ran = true; });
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
    windows.integrity.erase(200);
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
    paste_text(system, "first", 300, [&] {
        second = std::thread([&] {
            paste_text(system, "second", 300, [&] {
                second_pasted = true;
                wait_for(first_done);
            });
        });
        wait_for(second_pasted);
    });
    first_done = true;
    second.join();
    EXPECT_EQ(clipboard.contents(), (ClipboardSnapshot{{TEXT, USER_TEXT}}));
    EXPECT_EQ(keyboard.sent().size(), 8u);
}

}  // namespace
}  // namespace kalvoora::paste
