// The history file opened from the tray while a dictation writes it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kalvoora/app.h"
#include "kalvoora/base.h"
#include "kalvoora/history.h"
#include "tests/unit/app_fakes.h"
#include "tests/unit/test_support.h"

namespace kalvoora::app {
namespace {

using namespace kalvoora::testing;

// Holds every append of the history unit at a gate once it has the unit's lock.
struct HeldAppends {
    Gate gate;
    HeldAppends() {
        gate.close();
        history::_set_append_hook([this] {
            if (!gate.pass(10)) ADD_FAILURE() << "the append was held for good";
        });
    }
    ~HeldAppends() { history::_set_append_hook(nullptr); }
};

// The test's threads, let go and joined however the test ends.
struct Joined {
    Gate& gate;
    std::vector<std::thread> threads;
    ~Joined() {
        gate.open();
        for (auto& t : threads) t.join();
    }
};

// The first append makes the file; "Lịch sử" clicked at that moment must neither make its own
// empty file over it nor open the editor before the line is there.
TEST(OpenHistory, WaitsForAnAppendInProgressAndKeepsItsLine) {
    TempDir dir;
    base::write_file(dir / "config.json", R"({"first_success_done": true})");
    ManualLoop* loop = nullptr;
    ShownView* view = nullptr;
    use_test_overlay(loop, view);
    Desktop desktop;
    auto owned_shell = std::make_unique<FakeShell>();
    FakeShell* shell = owned_shell.get();
    desktop.shell = std::move(owned_shell);
    Services services;
    services.make_key_source = [](const paths::Layout&, const std::string&) {
        return std::make_unique<MemoryKey>();
    };
    App app(paths::Layout{dir.path(), false}, std::nullopt, std::move(desktop),
            std::move(services));
    App::overlay_parts_for_tests = nullptr;
    const std::filesystem::path path = app.history_path;
    ASSERT_FALSE(std::filesystem::exists(path));

    HeldAppends held;
    std::atomic<bool> opened{false};
    {
        Joined joined{held.gate, {}};
        joined.threads.emplace_back(
            [&] { history::append(path, "Nguyên văn · Gemini", "dòng một"); });
        ASSERT_TRUE(held.gate.wait_arrivals(1)) << "the append never reached the history's lock";
        joined.threads.emplace_back([&] {
            app.open_history();
            opened = true;
        });
        // A bounded look: the opening must still be waiting for the history unit.
        EXPECT_FALSE(wait_until([&] { return opened.load(); }, 0.5))
            << "the history was opened while an append was half-way";
        held.gate.open();  // the append goes on
        EXPECT_TRUE(wait_until([&] { return opened.load(); }, 10))
            << "opening the history never ended";
    }

    EXPECT_EQ(history::count(path), 1);
    EXPECT_EQ(history::last_text(path), "dòng một");
    EXPECT_EQ(shell->calls, std::vector<std::string>{"notepad " + base::path_text(path)});
}

}  // namespace
}  // namespace kalvoora::app
