// Every seed of tests/fuzz/corpus/<target>/ through its fuzz target, as an ordinary test: the
// inputs that once broke a unit keep being checked by the native suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "kalvoora/base.h"
#include "tests/fuzz/targets.h"

namespace kalvoora::fuzz {

// The target's name in test names and messages, not its bytes.
void PrintTo(const NamedTarget& target, std::ostream* out) {
    *out << target.name;
}

namespace {

class Corpus : public ::testing::TestWithParam<NamedTarget> {};

TEST_P(Corpus, EverySeedKeepsTheProperties) {
    const auto folder = std::filesystem::path(VOZARI_FUZZ_CORPUS) / GetParam().name;
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    std::vector<std::filesystem::path> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) seeds.push_back(entry.path());
    }
    std::sort(seeds.begin(), seeds.end());
    EXPECT_FALSE(seeds.empty()) << "no seeds in " << folder;
    for (const auto& seed : seeds) {
        SCOPED_TRACE(seed.filename().string());
        const std::string bytes = base::read_file(seed);
        try {
            GetParam().run(bytes);
        } catch (const Violation& v) {
            ADD_FAILURE() << "property broken: " << v.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "escaped the unit: " << e.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, Corpus, ::testing::ValuesIn(targets()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kalvoora::fuzz
