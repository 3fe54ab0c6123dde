// The fallback between recognizers: budgets, which error reaches the caller, the log lines.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kalvoora/ai.h"
#include "test_support.h"

namespace ai = kalvoora::ai;
using kalvoora::logsetup::Level;

namespace {

// One record per attempt, in the order the attempts were made. The budget is the number of seconds
// run_with_fallback handed to that attempt, so a test can check both who was tried and how long
// each was allowed.
struct Call {
    std::string provider;
    std::string key;
    double budget;
};

// A scripted recognizer on a fake clock: each provider either answers or throws a code,
// after taking some seconds of the fake clock.
struct Script {
    // Moves only when an attempt adds its seconds, so elapsed times are exact and no test has to
    // wait.
    double now = 100.0;
    // A provider with no entry here answers successfully.
    std::map<std::string, std::string> fails_with;  // provider -> code
    // Looked up with operator[], so a provider with no entry takes 0 seconds.
    std::map<std::string, double> takes;            // provider -> seconds
    std::vector<Call> calls;

    // The returned callable holds a pointer to this Script, which must outlive it. The call is
    // recorded and the clock advanced before any throw, so failed attempts are counted and cost
    // time too.
    ai::Attempt attempt() {
        return [this](const std::string& provider, const std::string& key, double budget) {
            calls.push_back({provider, key, budget});
            now += takes[provider];
            if (fails_with.count(provider)) throw ai::AIError(fails_with[provider], provider + " failed");
            // The flag is true for openai alone, which lets a test see that it comes from the
            // provider that really answered.
            return ai::AttemptResult{"text from " + provider, provider == "openai"};
        };
    }
    // The clock reads the same counter that attempt() advances; that is how the seconds a provider
    // took reach the budget arithmetic.
    ai::FallbackOptions options(double total, double primary) {
        return {.total_budget = total, .primary_budget = primary, .clock = [this] { return now; },
                .log_ = kalvoora::logsetup::Logger("kalvoora.ai")};
    }
    // The AIError that reaches the caller (a failed test when none does).
    ai::AIError error_of(const std::string& primary, const ai::ProviderKeys& keys, double total = 30,
                         double primary_budget = 12) {
        try {
            ai::run_with_fallback(primary, keys, attempt(), options(total, primary_budget));
        } catch (const ai::AIError& e) {
            return e;
        }
        // ADD_FAILURE marks the test failed but does not stop it, so a placeholder error is still
        // returned for the caller's own checks.
        ADD_FAILURE() << "no error from " << primary;
        return ai::AIError("none");
    }
};

const ai::ProviderKeys BOTH = {{"gemini", "g-key"}, {"openai", "o-key"}};
// A missing key is written here as nullopt; other tests use an empty string, and both must count
// as having no key.
const ai::ProviderKeys GEMINI_ONLY = {{"gemini", "g-key"}, {"openai", std::nullopt}};

TEST(Fallback, SingleProviderGetsTheWholeBudgetAndItsErrorUnchanged) {
    Script s;
    s.fails_with["gemini"] = "E7";
    const auto e = s.error_of("gemini", GEMINI_ONLY);
    EXPECT_EQ(e.code, "E7");
    EXPECT_EQ(e.detail, "gemini failed");
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_EQ(s.calls[0].key, "g-key");
    // The primary limit of 12 does not apply when there is nobody to fall back to, so the full 30
    // is given.
    EXPECT_DOUBLE_EQ(s.calls[0].budget, 30);
}

TEST(Fallback, PrimaryWithoutKeyIsE1BeforeAnyAttempt) {
    for (const auto& keys : {GEMINI_ONLY, ai::ProviderKeys{{"gemini", "g-key"}, {"openai", ""}}}) {
        Script s;
        const auto e = s.error_of("openai", keys);
        EXPECT_EQ(e.code, "E1");
        EXPECT_EQ(e.detail, "openai: chua co khoa");
        EXPECT_STREQ(e.what(), "E1: openai: chua co khoa");
        EXPECT_TRUE(s.calls.empty());
    }
}

TEST(Fallback, EmptyKeyOfTheOtherMeansNoFallback) {
    Script s;
    s.fails_with["gemini"] = "E3";
    EXPECT_THROW(ai::run_with_fallback("gemini", {{"gemini", "g"}, {"openai", ""}}, s.attempt(),
                                       s.options(30, 12)),
                 ai::AIError);
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_DOUBLE_EQ(s.calls[0].budget, 30);
}

TEST(Fallback, PrimarySuccessNeedsNoOther) {
    Script s;
    const auto r = ai::run_with_fallback("openai", BOTH, s.attempt(), s.options(30, 12));
    EXPECT_EQ(r.text, "text from openai");
    EXPECT_TRUE(r.verbatim);
    EXPECT_EQ(r.provider, "openai");
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_DOUBLE_EQ(s.calls[0].budget, 12);
}

TEST(Fallback, PrimaryBudgetIsTheSmallerOfTheTwo) {
    Script s;
    ai::run_with_fallback("gemini", BOTH, s.attempt(), s.options(30, 40));
    ASSERT_EQ(s.calls.size(), 1u);
    // min(30, 40) = 30: a primary budget above the total is cut down to the total.
    EXPECT_DOUBLE_EQ(s.calls[0].budget, 30);
}

TEST(Fallback, OtherGetsTheRestOfTheBudgetAndTheWarningSaysSo) {
    kalvoora::testing::LogCapture log;
    Script s;
    s.fails_with["openai"] = "E5";
    s.takes["openai"] = 3.2;
    const auto r = ai::run_with_fallback("openai", BOTH, s.attempt(), s.options(30, 12));
    EXPECT_EQ(r.text, "text from gemini");
    EXPECT_FALSE(r.verbatim);
    EXPECT_EQ(r.provider, "gemini");
    ASSERT_EQ(s.calls.size(), 2u);
    EXPECT_EQ(s.calls[1].provider, "gemini");
    EXPECT_EQ(s.calls[1].key, "g-key");
    // 30 - 3.2 = 26.8, compared with a tolerance because the clock difference 103.2 - 100 is not
    // exact in a double. The log line rounds the same value to 27s.
    EXPECT_NEAR(s.calls[1].budget, 26.8, 1e-9);
    EXPECT_EQ(log.messages(Level::warning),
              std::vector<std::string>{"openai loi E5 sau 3.2s -> tu chuyen sang gemini (27s)"});
}

TEST(Fallback, OtherAlwaysGetsAtLeastEightSeconds) {
    // What is left would be 0.5 and -15 seconds; both are raised to 8, so the two attempts
    // together may run past the total of 30.
    for (double took : {29.5, 45.0}) {
        Script s;
        s.fails_with["gemini"] = "E3";
        s.takes["gemini"] = took;
        ai::run_with_fallback("gemini", BOTH, s.attempt(), s.options(30, 40));
        ASSERT_EQ(s.calls.size(), 2u);
        EXPECT_DOUBLE_EQ(s.calls[1].budget, 8.0) << took;
    }
}

TEST(Fallback, CodesOutsideTheListReachTheCallerUnchanged) {
    for (const char* code : {"E1", "E2", "E4", "E9"}) {
        Script s;
        s.fails_with["gemini"] = code;
        EXPECT_EQ(s.error_of("gemini", BOTH).code, code);
        EXPECT_EQ(s.calls.size(), 1u) << code;
    }
}

TEST(Fallback, EveryListedCodeTriesTheOther) {
    for (const auto& code : ai::FALLBACK_CODES) {
        Script s;
        s.fails_with["gemini"] = code;
        EXPECT_EQ(ai::run_with_fallback("gemini", BOTH, s.attempt(), s.options(30, 12)).provider, "openai");
    }
    // Pins the list itself, since the loop above would also pass if it were empty.
    EXPECT_EQ(ai::FALLBACK_CODES, (std::vector<std::string>{"E3", "E5", "E6", "E7"}));
}

TEST(Fallback, BothFailThePrimarysErrorCarriesTheOtherAsCause) {
    kalvoora::testing::LogCapture log;
    Script s;
    s.fails_with["gemini"] = "E7";
    s.fails_with["openai"] = "E3";
    const auto e = s.error_of("gemini", BOTH);
    EXPECT_EQ(e.code, "E7");
    EXPECT_EQ(e.detail, "gemini failed");
    // Rethrowing a null exception_ptr is undefined behaviour, so the test must stop here when no
    // cause was attached.
    ASSERT_TRUE(e.cause);
    try {
        std::rethrow_exception(e.cause);
    } catch (const ai::AIError& cause) {
        EXPECT_EQ(cause.code, "E3");
        EXPECT_EQ(cause.detail, "openai failed");
    }
    EXPECT_EQ(log.messages(Level::error), std::vector<std::string>{"Bo du phong openai cung loi E3"});
}

// The exception to the rule that the primary's error wins: an E1 from the other replaces the
// primary's E6.
TEST(Fallback, BothFailWithE1FromTheOtherGivesE1) {
    Script s;
    s.fails_with["gemini"] = "E6";
    s.fails_with["openai"] = "E1";
    const auto e = s.error_of("gemini", BOTH);
    EXPECT_EQ(e.code, "E1");
    EXPECT_EQ(e.detail, "openai failed");
}

TEST(Fallback, OtherKindsOfErrorsAreNotCaught) {
    Script s;
    auto failing = [](const std::string&, const std::string&, double) -> ai::AttemptResult {
        throw std::runtime_error("boom");
    };
    EXPECT_THROW(ai::run_with_fallback("gemini", BOTH, failing, s.options(30, 12)), std::runtime_error);
}

TEST(Fallback, OrderOfTheMapPicksTheOther) {
    Script s;
    s.fails_with["openai"] = "E3";
    // gemini is skipped for its empty key and openai is the primary, so third is the first usable
    // entry. In alphabetical order fourth would come before it, so this also shows that the
    // written order is kept.
    const ai::ProviderKeys three = {{"gemini", ""}, {"third", "t-key"}, {"openai", "o-key"}, {"fourth", "f"}};
    EXPECT_EQ(ai::run_with_fallback("openai", three, s.attempt(), s.options(30, 12)).provider, "third");
}

TEST(Fallback, WithoutClockOrLoggerUsesTheUnitsOwn) {
    kalvoora::testing::LogCapture log;
    Script s;
    s.fails_with["gemini"] = "E3";
    // With no clock passed, the Script's counter plays no part in the timing. The attempt returns
    // almost at once, hence 0.0s elapsed and 30s left in the message.
    const auto r = ai::run_with_fallback("gemini", BOTH, s.attempt(), {.total_budget = 30, .primary_budget = 12});
    EXPECT_EQ(r.provider, "openai");
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].logger, "kalvoora.ai");
    EXPECT_EQ(records[0].message, "gemini loi E3 sau 0.0s -> tu chuyen sang openai (30s)");
}

}  // namespace
