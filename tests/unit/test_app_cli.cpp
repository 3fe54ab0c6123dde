/*
 * Runs argument lists through parse_command_line and compares the parsed fields, then looks at the
 * help and error texts. An unset exit_status means the program goes on with the parsed options, 0
 * follows a help request and 2 a missing or unacceptable value.
 */
#include <gtest/gtest.h>

#include "kalvoora/app_cli.h"

namespace kalvoora::app {
namespace {

// autostart comes last with a default, so rows that do not use it can leave it out.
struct CliCase {
    std::vector<std::string> args;
    std::optional<int> status;
    std::optional<double> exit_after;
    std::optional<std::string> test_key_check;
    bool autostart = false;
};

TEST(CommandLine, Table) {
    // Values are accepted both as a separate argument and after an equals sign. Unknown options
    // and stray words are skipped without hiding known options after them. The key check choices
    // are case-sensitive: "OK" ends with status 2.
    const std::vector<CliCase> cases = {
        {{}, std::nullopt, std::nullopt, std::nullopt},
        {{"--exit-after", "2.5"}, std::nullopt, 2.5, std::nullopt},
        {{"--exit-after=1"}, std::nullopt, 1.0, std::nullopt},
        {{"--exit-after", "0"}, std::nullopt, 0.0, std::nullopt},
        {{"--foo"}, std::nullopt, std::nullopt, std::nullopt},
        {{"--foo", "bar", "--exit-after", "3"}, std::nullopt, 3.0, std::nullopt},
        {{"--test-key-check", "no_quota"}, std::nullopt, std::nullopt, "no_quota"},
        {{"--test-key-check=ok_limited", "--exit-after", "1"}, std::nullopt, 1.0, "ok_limited"},
        {{"--help"}, 0, std::nullopt, std::nullopt},
        {{"-h"}, 0, std::nullopt, std::nullopt},
        {{"--exit-after", "x"}, 2, std::nullopt, std::nullopt},
        {{"--exit-after"}, 2, std::nullopt, std::nullopt},
        {{"--test-key-check", "maybe"}, 2, std::nullopt, std::nullopt},
        {{"--test-key-check", "OK"}, 2, std::nullopt, std::nullopt},
        {{"--autostart"}, std::nullopt, std::nullopt, std::nullopt, true},
        {{"--autostart", "--exit-after", "5"}, std::nullopt, 5.0, std::nullopt, true},
        {{"--foo", "--autostart", "--bar"}, std::nullopt, std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        // Adds the arguments to the message of a failure in this round, since the rows have no
        // names.
        SCOPED_TRACE(joined);
        const CommandLine r = parse_command_line(c.args);
        EXPECT_EQ(r.exit_status, c.status);
        // When parsing ends the program, the other fields carry no promise, so they are compared
        // only for rows that go on.
        if (!c.status) {
            EXPECT_EQ(r.exit_after, c.exit_after);
            EXPECT_EQ(r.test_key_check, c.test_key_check);
            EXPECT_EQ(r.autostart, c.autostart);
        }
    }
    // Ties the published list to the parser: a choice added to one but not accepted by the other
    // fails here.
    for (const auto& choice : KEY_CHECK_CHOICES) {
        EXPECT_EQ(parse_command_line({"--test-key-check", choice}).test_key_check, choice);
    }
}

TEST(CommandLine, UsageTexts) {
    // Help is returned in out and the complaint about a bad value in err.
    const CommandLine help = parse_command_line({"--help"});
    EXPECT_NE(help.out.find("kalvo-ora"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("(de thu) tu thoat sau N giay"), std::string::npos);
    EXPECT_EQ(help.out.find("test-key-check"), std::string::npos) << "hidden option shown";
    EXPECT_EQ(help.out.find("autostart"), std::string::npos) << "hidden option shown";
    const CommandLine bad = parse_command_line({"--exit-after", "x"});
    EXPECT_NE(bad.err.find("kalvo-ora"), std::string::npos) << "usage with the error: " << bad.err;
    EXPECT_NE(bad.err.find("x"), std::string::npos);
}

}  // namespace
}  // namespace kalvoora::app
