// The hotkey thread on the real Windows calls, driven by the virtual display's keyboard.
#include "desktop_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "../unit/test_support.h"
#include "kalvoora/hotkey.h"

namespace kalvoora::hotkey {
namespace {

using kalvoora::testing::LogCapture;
using kalvoora::testing::TargetWindow;
using kalvoora::testing::wait_until;
using kalvoora::testing::xdotool;

constexpr unsigned CTRL_SHIFT = MODIFIER_CONTROL | MODIFIER_SHIFT;
constexpr unsigned ALT_SHIFT = MODIFIER_ALT | MODIFIER_SHIFT;

// Counts what one hotkey thread reports.
struct Reports {
    std::atomic<int> presses{0};
    std::atomic<int> escs{0};
    std::mutex lock;
    std::vector<double> held;

    std::unique_ptr<HotkeyThread> thread(unsigned mods, unsigned vk) {
        auto t = std::make_unique<HotkeyThread>(
            mods, vk, [this] { ++presses; }, [this] { ++escs; },
            [this](double h) {
                std::lock_guard<std::mutex> g(lock);
                held.push_back(h);
            });
        t->start();
        EXPECT_TRUE(t->wait_ready(10));
        return t;
    }
    std::vector<double> releases() {
        std::lock_guard<std::mutex> g(lock);
        return held;
    }
};

// Whatever a test did, no key stays down on the shared display.
struct KeysUp {
    ~KeysUp() { xdotool({"keyup", "ctrl", "shift", "alt", "space", "Escape"}); }
};

// A hotkey pressed as a person presses it: the modifiers first, then the key, released in the
// other order. In one xdotool call they go down so close together that Wine can now and then
// see the key before its modifiers.
void hotkey_down(const std::string& mods) {
    ASSERT_EQ(xdotool({"keydown", mods}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(xdotool({"keydown", "space"}), 0);
}
void hotkey_up(const std::string& mods) {
    ASSERT_EQ(xdotool({"keyup", "space"}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(xdotool({"keyup", mods}), 0);
}
void hotkey_tap(const std::string& mods) {
    hotkey_down(mods);
    hotkey_up(mods);
}

std::pair<bool, unsigned long> change_and_wait(HotkeyThread& t, unsigned mods, unsigned vk) {
    std::atomic<bool> done{false};
    std::pair<bool, unsigned long> answer{false, 0};
    t.change(mods, vk, [&](bool ok, unsigned long code) {
        answer = {ok, code};
        done = true;
    });
    EXPECT_TRUE(wait_until([&] { return done.load(); }));
    return answer;
}

TEST(HotkeyDesktop, AHeldHotkeyIsOnePressAndOneReleaseAndTheKeyRepeatsAreCounted) {
    KeysUp keys_up;
    LogCapture logs;
    TargetWindow target;
    ASSERT_TRUE(target.focus());
    ASSERT_EQ(kalvoora::testing::run_host("/usr/bin/xset", {"r", "on"}), 0);
    Reports r;
    auto t = r.thread(CTRL_SHIFT, 32);
    ASSERT_TRUE(t->registered());
    hotkey_down("ctrl+shift");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the user holds the key
    hotkey_up("ctrl+shift");
    ASSERT_TRUE(wait_until([&] { return r.releases().size() == 1; }));
    EXPECT_EQ(r.presses.load(), 1);
    EXPECT_GE(r.releases()[0], 1.0);  // a hold, measured from the press to the key going up
    // The display's autorepeat sent more hotkey messages while the key was held.
    const std::regex repeats("Bo qua ([0-9]+) tin hieu lap phim khi dang giu");
    int counted = 0;
    for (const auto& m : logs.messages(logsetup::Level::info)) {
        std::smatch match;
        if (std::regex_match(m, match, repeats)) counted = std::stoi(match[1]);
    }
    EXPECT_GT(counted, 0);

    // A quick tap, once the bounce window after the release has passed, reads as a tap.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    hotkey_tap("ctrl+shift");
    ASSERT_TRUE(wait_until([&] { return r.releases().size() == 2; }));
    EXPECT_EQ(r.presses.load(), 2);
    EXPECT_LT(r.releases()[1], 0.4);
}

TEST(HotkeyDesktop, ATakenHotkeyReports1409AndTheOldOneStillWorksAfterAFailedChange) {
    KeysUp keys_up;
    TargetWindow target;
    ASSERT_TRUE(target.focus());
    Reports first, second;
    auto a = first.thread(CTRL_SHIFT, 32);
    ASSERT_TRUE(a->registered());
    auto b = second.thread(CTRL_SHIFT, 32);
    EXPECT_FALSE(b->registered());
    EXPECT_EQ(b->error(), std::optional<unsigned long>(1409));
    EXPECT_EQ(change_and_wait(*b, ALT_SHIFT, 32), std::make_pair(true, 0ul));
    EXPECT_FALSE(b->error().has_value());
    EXPECT_EQ(change_and_wait(*a, ALT_SHIFT, 32), std::make_pair(false, 1409ul));
    EXPECT_TRUE(a->registered());
    EXPECT_EQ(a->current(), std::make_pair(CTRL_SHIFT, 32u));

    hotkey_tap("ctrl+shift");
    ASSERT_TRUE(wait_until([&] { return first.presses.load() == 1; }));
    hotkey_tap("alt+shift");
    ASSERT_TRUE(wait_until([&] { return second.presses.load() == 1; }));
    EXPECT_EQ(first.presses.load(), 1);

    // Once stopped, both keys are free for another program.
    a->stop();
    b->stop();
    ASSERT_TRUE(wait_until([&] { return !a->registered() && !b->registered(); }));
    EXPECT_TRUE(RegisterHotKey(nullptr, 7, CTRL_SHIFT | MODIFIER_NOREPEAT, 32));
    EXPECT_TRUE(RegisterHotKey(nullptr, 8, ALT_SHIFT | MODIFIER_NOREPEAT, 32));
    UnregisterHotKey(nullptr, 7);
    UnregisterHotKey(nullptr, 8);
}

TEST(HotkeyDesktop, EscIsTakenOnlyBetweenEscOnAndEscOff) {
    KeysUp keys_up;
    TargetWindow target;
    ASSERT_TRUE(target.focus());
    Reports r;
    auto t = r.thread(CTRL_SHIFT, 32);
    ASSERT_EQ(xdotool({"key", "Escape"}), 0);
    ASSERT_TRUE(wait_until([&] { return target.escapes() == 1; }));
    EXPECT_EQ(r.escs.load(), 0);

    t->esc_on();
    ASSERT_TRUE(wait_until([&] { return t->esc_registered(); }));
    ASSERT_EQ(xdotool({"key", "Escape"}), 0);
    ASSERT_TRUE(wait_until([&] { return r.escs.load() == 1; }));

    t->esc_off();
    ASSERT_TRUE(wait_until([&] { return !t->esc_registered(); }));
    ASSERT_EQ(xdotool({"key", "Escape"}), 0);
    ASSERT_TRUE(wait_until([&] { return target.escapes() == 2; }));
    EXPECT_EQ(r.escs.load(), 1);  // while taken, the application never saw it
}

}  // namespace
}  // namespace kalvoora::hotkey
