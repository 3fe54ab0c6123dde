/*
 * Checks which folder holds the program's data, which file names hang off it, how the launch
 * command is quoted, and the UTF-8 helpers that path text relies on. Layouts are compared whole,
 * so a wrong folder and a wrong mode flag both fail. Build kind, source root and APPDATA text are
 * passed in as arguments, which lets temporary folders stand in for real ones.
 */
#include <gtest/gtest.h>

#include "kalvoora/base.h"
#include "kalvoora/paths.h"
#include "tests/unit/test_support.h"

namespace kalvoora::paths {
namespace {

using kalvoora::testing::TempDir;

TEST(Layout, SelectLayout) {
    TempDir with_env;
    base::write_file(with_env / ".env", "OPENAI_API_KEY=x\n");
    TempDir without_env;
    // The test does not create this folder; the expected layout follows from its path text alone.
    const auto appdata = base::path_text(without_env.path() / "Roaming Ứng dụng");

    // Source build with .env: developer mode in the source root.
    EXPECT_EQ(select_layout(false, with_env.path(), appdata), (Layout{with_env.path(), true}));
    // Installed build ignores a .env anywhere.
    EXPECT_EQ(select_layout(true, with_env.path(), appdata),
              (Layout{base::to_path(appdata) / "Vozari", false}));
    // Source build without .env: the per-user folder.
    EXPECT_EQ(select_layout(false, without_env.path(), appdata),
              (Layout{base::to_path(appdata) / "Vozari", false}));
    // No APPDATA (or an empty one): AppData\Roaming in the home folder.
    for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
        // The root still holds a .env, so the fallback must not switch on developer mode.
        const Layout l = select_layout(true, with_env.path(), none);
        EXPECT_EQ(l.data_dir, base::home_dir() / "AppData" / "Roaming" / "Vozari");
        EXPECT_FALSE(l.dev_mode);
    }
}

TEST(Layout, DerivedPathsPerRecognizer) {
    const Layout l{base::to_path("data"), false};
    EXPECT_EQ(l.config_dir(), l.data_dir);
    EXPECT_EQ(l.history_path().filename(), "history.txt");
    EXPECT_EQ(l.log_path().filename(), "vozari.log");
    EXPECT_EQ(l.key_path_for("gemini").filename(), "gemini-key.bin");
    EXPECT_EQ(l.key_path_for("openai").filename(), "openai-key.bin");
    EXPECT_EQ(l.key_path(), l.key_path_for("openai"));
    // Separate files keep one recognizer's key from overwriting the other's.
    EXPECT_NE(l.key_path_for("gemini"), l.key_path_for("openai"));
}

TEST(Layout, LaunchCommandIsTheQuotedPathAndTheLogonArgument) {
    const std::string cmd = launch_command();
    const std::string path = base::path_text(base::executable_path());
    EXPECT_EQ(cmd, "\"" + path + "\" --autostart");
    // The search starts at 1 to skip the opening quote. A 10-byte path fills indexes 1 to 10, so
    // the closing quote is at 11.
    EXPECT_EQ(cmd.find('"', 1), path.size() + 1) << "one quoted path";
}

TEST(Layout, ResourcesLieInAssets) {
    EXPECT_EQ(resource_dir().filename(), "assets");
    EXPECT_EQ(guide_path().filename(), "HUONG-DAN.html");
    EXPECT_EQ(guide_path().parent_path(), resource_dir());
}

TEST(Base, Utf8RoundTripsAndReplacement) {
    const std::string vi = "Đã dán ✓ — tiếng Việt 𝄞";
    EXPECT_EQ(base::narrow(base::widen(vi)), vi);
    // The literal is split because b is a hex digit and would otherwise join the \xFF escape.
    EXPECT_EQ(base::sanitize_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // Two bytes of a three-byte sequence give one replacement character, not two.
    EXPECT_EQ(base::sanitize_utf8("\xE1\xBA"), "\xEF\xBF\xBD");  // truncated sequence
    EXPECT_FALSE(base::is_valid_utf8("\xED\xA0\x80"));           // encoded surrogate
    EXPECT_TRUE(base::is_valid_utf8("\xEF\xBF\xBD"));
    TempDir dir;
    const auto file = dir / "lịch sử.txt";
    base::write_file(file, "x");
    EXPECT_EQ(base::path_text(file.filename()), "lịch sử.txt");
    EXPECT_EQ(base::read_file(file), "x");
}

}  // namespace
}  // namespace kalvoora::paths
