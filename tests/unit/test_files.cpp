// The one way files are replaced: the new content reaches the disk in a temporary file, which
// is then moved over the target.
#include <gtest/gtest.h>

#include <system_error>

#include "kalvoora/base.h"
#include "test_support.h"

namespace kalvoora::base {
namespace {

using kalvoora::testing::TempDir;

TEST(ReplaceFileContents, NewContentReplacesTheOldAndNoTempRemains) {
    TempDir dir;
    const auto target = dir / "config.json";
    const auto temp = dir / "config.json.tmp";
    for (const std::string& content :
         {std::string("first"), std::string(), std::string(3'000'000, 'x') + "\r\nend",
          std::string("\0\xFF bytes", 8)}) {
        replace_file_contents(target, temp, content);
        EXPECT_EQ(read_file(target), content);
        EXPECT_FALSE(std::filesystem::exists(temp));
    }
    // A temp file left by an earlier failure is simply replaced.
    write_file(temp, "left over from before, longer than the new content");
    replace_file_contents(target, temp, "new");
    EXPECT_EQ(read_file(target), "new");
}

TEST(ReplaceFileContents, FailureLeavesTheTargetAsItWas) {
    TempDir dir;
    const auto target = dir / "history.txt";
    write_file(target, "old line\r\n");
    // The temp file cannot be written: a folder is in its place, or its folder is missing.
    std::filesystem::create_directories(dir / "history.txt.tmp" / "blocker");
    EXPECT_THROW(replace_file_contents(target, dir / "history.txt.tmp", "new"), std::system_error);
    EXPECT_THROW(replace_file_contents(target, dir / "missing" / "history.txt.tmp", "new"),
                 std::system_error);
    EXPECT_EQ(read_file(target), "old line\r\n");
}

}  // namespace
}  // namespace kalvoora::base
