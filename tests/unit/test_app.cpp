/*
 * Checks which provider is used by default, how an App starts, runs its loop and ends, and what it
 * does with a malformed hotkey. Each App works on a temporary directory, so its config and history
 * paths belong to one test. The HeadlessPill is declared before the App: its factory is in place
 * when the App is constructed and is cleared only after the App has been destroyed.
 */
#include <gtest/gtest.h>

#include "kalvoora/app.h"
#include "kalvoora/base.h"
#include "kalvoora/overlay.h"
#include "tests/unit/test_support.h"

namespace kalvoora::app {
namespace {

using kalvoora::testing::LogCapture;
using kalvoora::testing::TempDir;
using logsetup::Level;

// The App's overlay on its real loop, but with a view that draws nothing: these tests run beside
// the desktop tests, and a pill shown on the shared display (an App whose hotkey is taken
// posts an error) must not come between them and the focus.
struct HeadlessPill {
    // The factory is a static of App and so shared by the whole process, which is why the
    // destructor clears it. Only the view is replaced; the other parts stay as Parts
    // default-constructs them.
    HeadlessPill() {
        App::overlay_parts_for_tests = [] {
            overlay::Overlay::Parts parts;
            parts.view = overlay::make_headless_view();
            return parts;
        };
    }
    ~HeadlessPill() { App::overlay_parts_for_tests = nullptr; }
};

TEST(DefaultProvider, Rules) {
    struct Case {
        config::Json provider;  // null: no entry
        bool explicit_choice;
        std::vector<std::string> saved;
        std::string expected;
    };
    // A saved openai beats a gemini that was not chosen explicitly, even when gemini is saved too.
    // With nothing saved, the configured provider stands, and gemini is the answer when there is
    // no entry.
    const std::vector<Case> cases = {
        {"gemini", false, {"openai"}, "openai"},
        {"gemini", false, {"gemini", "openai"}, "openai"},
        {"gemini", true, {"openai"}, "gemini"},
        {"gemini", false, {"gemini"}, "gemini"},
        {"gemini", false, {}, "gemini"},
        {"openai", false, {}, "openai"},
        {config::Json(), false, {}, "gemini"},
        {config::Json(), false, {"openai"}, "openai"},
    };
    for (const auto& c : cases) {
        config::Settings cfg;
        // A null provider is not written at all, so that row tests a missing entry and not a
        // stored JSON null.
        if (!c.provider.is_null()) cfg.set("provider", c.provider);
        cfg.set("provider_explicit", c.explicit_choice);
        EXPECT_EQ(default_provider(cfg, c.saved), c.expected)
            << c.provider.dump() << " explicit=" << c.explicit_choice;
    }
}

TEST(AppStart, RunsTheLoopUntilTheExitTimerAndLogsStartAndEnd) {
    HeadlessPill pill;
    TempDir dir;
    LogCapture logs;
    App app(paths::Layout{dir.path(), false});
    EXPECT_EQ(std::string(app.state.load()), IDLE);
    ASSERT_EQ(app.key_sources.size(), 2u);
    EXPECT_EQ(app.key_sources[0].first, "gemini");
    EXPECT_EQ(app.key_sources[1].first, "openai");
    EXPECT_EQ(app.keys().kind(), "dpapi");
    EXPECT_EQ(app.history_path, dir.path() / "history.txt");
    EXPECT_EQ(app.hotkey_text(), "Ctrl+Shift+Space");
    EXPECT_TRUE(app.saved_providers().empty());
    EXPECT_EQ(app.get_key(), std::nullopt);
    // Only the constructor has run so far, so the config file is there before start().
    EXPECT_TRUE(std::filesystem::exists(dir / "config.json"));

    const double t0 = base::monotonic_seconds();
    app.start(0.2);
    // 10 ms of slack below the requested 0.2 s allows for timer and clock granularity.
    EXPECT_GE(base::monotonic_seconds() - t0, 0.19);
    EXPECT_TRUE(logs.has(Level::info,
                         "Vozari da chay (du lieu: APPDATA, bo nghe: gemini, nguon khoa: dpapi, "
                         "phim tat: ctrl+shift+space, che do: viet_gon, co khoa: False)"));
    const auto infos = logs.messages(Level::info);
    // Must be fatal: back() on an empty vector is undefined behaviour.
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.back(), "Vozari da thoat");
    EXPECT_TRUE(app.wait_for_jobs(10));  // the warm-up and the timer end before the App goes away
}

TEST(AppStart, QuitFromAnotherThreadEndsTheLoop) {
    HeadlessPill pill;
    TempDir dir;
    App app(paths::Layout{dir.path(), false});
    auto quitter = base::start_thread("tray", [&app] {
        base::sleep_seconds(0.1);
        app.quit();
    });
    app.start(std::nullopt);  // would run forever without the quit
    // The thread holds a reference to app, so it is joined before app leaves scope.
    quitter.join();
    EXPECT_TRUE(app.wait_for_jobs(10));
    EXPECT_EQ(std::string(app.state.load()), IDLE);
}

TEST(AppConstruction, BadHotkeyFallsBackInMemoryOnly) {
    TempDir dir;
    // Written before the App is constructed, because the fallback is expected to have happened by
    // the end of the constructor.
    base::write_file(dir / "config.json", R"({"hotkey": "ctrl+"})");
    HeadlessPill pill;
    LogCapture logs;
    App app(paths::Layout{dir.path(), false});
    EXPECT_TRUE(logs.has(Level::error, "Phim tat trong config.json khong hop le (phim tat thieu phim "
                                       "chinh: ctrl+), dung ctrl+shift+space"));
    EXPECT_EQ(app.cfg.text("hotkey"), "ctrl+shift+space");
    EXPECT_EQ(app.hotkey, std::make_pair(6u, 32u));
    // The closing quote is part of the search: a rewritten "ctrl+shift+space" also begins with
    // ctrl+ but would not match.
    EXPECT_NE(base::read_file(dir / "config.json").find("\"ctrl+\""), std::string::npos)
        << "the file keeps the bad value";
}

}  // namespace
}  // namespace kalvoora::app
