#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "kalvoora/base.h"
#include "kalvoora/logsetup.h"
#include "tests/unit/test_support.h"

namespace kalvoora::logsetup {
namespace {

using kalvoora::testing::LogCapture;
using kalvoora::testing::TempDir;

TEST(Redact, RegisteredSecretsAndKeyShapedRuns) {
    register_secret(std::string("my-long-registered-secret-value"));
    register_secret(std::string("short7x"));  // under 8 characters: ignored
    register_secret(std::nullopt);
    register_secret(std::string(""));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"key my-long-registered-secret-value here", "key *** here"},
        {"twice my-long-registered-secret-valuemy-long-registered-secret-value", "twice ******"},
        {"short7x stays", "short7x stays"},
        {"openai sk-proj-AbC_123.x-Y*z end", "openai sk-p*** end"},
        {"google AIzaSyA-12345 end", "google AIza*** end"},
        {"newer AQ.Ab12cd34 end", "newer AQ.A*** end"},
        {"inside a word: taskbar_sk-abcd1234", "inside a word: taskbar_sk-a***"},
        {"only three: sk-abc AIzaxyz AQ.abc", "only three: sk-abc AIzaxyz AQ.abc"},
        {"case matters: SK-abcdef aiza12345 aq.abcdef", "case matters: SK-abcdef aiza12345 aq.abcdef"},
        {"run stops at other chars sk-abcd/efgh", "run stops at other chars sk-a***/efgh"},
        {"Tiếng Việt sk-ab12cd34ế", "Tiếng Việt sk-a***ế"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(redact(input), expected) << input;
        EXPECT_EQ(redact(redact(input)), redact(input)) << "idempotent: " << input;
    }
}

// Secrets that share characters: whichever is replaced first must not leave a part of another
// one behind. The registered set is sorted, so without merging the shorter or earlier-sorted
// secret would be replaced first.
TEST(Redact, SecretsThatNestOverlapOrTouchAreMaskedWhole) {
    for (const char* secret : {"nest-outer-4Kq9-inner-Zp7w-end", "inner-Zp7w",   // nested
                               "ovl-left-MMMM-shared", "MMMM-shared-ovl-right",  // overlapping
                               "qqqqqqqqqq",                                     // overlaps itself
                               "adj-first-1111", "adj-second-2222"}) {           // touching
        register_secret(std::string(secret));
    }
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"?key=nest-outer-4Kq9-inner-Zp7w-end&x=1", "?key=***&x=1"},
        {"alone inner-Zp7w here", "alone *** here"},
        {"[ovl-left-MMMM-shared-ovl-right]", "[***]"},
        {"[MMMM-shared-ovl-right then ovl-left-MMMM-shared]", "[*** then ***]"},
        {"three ovl-left-MMMM-shared-ovl-right-and-MMMM-shared-ovl-right", "three ***-and-***"},
        {"12 of them qqqqqqqqqqqq.", "12 of them ***."},
        {"adj-first-1111adj-second-2222", "******"},
        {"adj-first-1111 adj-second-2222", "*** ***"},
        {"a part: nest-outer-4Kq9- stays", "a part: nest-outer-4Kq9- stays"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(redact(input), expected) << input;
        EXPECT_EQ(redact(redact(input)), redact(input)) << "idempotent: " << input;
    }
}

// The key window registers every cleaned paste of 8 characters or more: a key pasted cut short
// and then whole leaves both registered, and the whole key must still vanish from a logged
// address.
TEST(Redact, KeyPastedCutShortThenWholeNeverReachesTheLogFile) {
    TempDir dir;
    setup_logging(dir / "vozari.log");
    const std::string key = "AIzaSyD-made-up-key-0123456789abcdefghi";  // 39 characters
    register_secret(key.substr(0, 12));
    register_secret(key);
    Logger("kalvoora.gemini")
        .warning("Goi https://sim.test/v1beta/models?key=%s that bai", key.c_str());
    flush();
    const std::string text = base::read_file(dir / "vozari.log");
    EXPECT_NE(
        text.find(
            "WARNING kalvoora.gemini: Goi https://sim.test/v1beta/models?key=*** that bai\r\n"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find(key.substr(12)), std::string::npos) << text;
}

TEST(Redact, KeyInsideAFailureTraceIsMasked) {
    TempDir dir;
    setup_logging(dir / "vozari.log");
    register_secret(std::string("registered-in-trace-123"));
    try {
        throw std::runtime_error("rejected key registered-in-trace-123 and sk-live-abcdefgh");
    } catch (...) {
        Logger("kalvoora.ai").exception(std::current_exception(), "Loi %s", "AIzaSyZZZZZZ");
    }
    flush();
    const std::string text = base::read_file(dir / "vozari.log");
    EXPECT_EQ(text.find("registered-in-trace-123"), std::string::npos);
    EXPECT_EQ(text.find("sk-live"), std::string::npos);
    EXPECT_EQ(text.find("AIzaSyZZZZZZ"), std::string::npos);
    EXPECT_NE(text.find("ERROR kalvoora.ai: Loi AIza***\r\nstd::runtime_error: rejected key *** and sk-l***"),
              std::string::npos)
        << text;
}

TEST(LogFile, LineFormat) {
    TempDir dir;
    setup_logging(dir / "vozari.log");
    Logger("kalvoora").info("Doi che do: %s", "nguyen_van");
    Logger("kalvoora.config").warning("%d %.1f", 7, 2.25);
    Logger("kalvoora.win").error("Tiếng %s", "Việt");
    setup_logging(dir / "vozari.log");  // a second set-up does not double the lines
    Logger("kalvoora").info("sau");
    flush();
    const std::string text = base::read_file(dir / "vozari.log");
    const std::regex line(
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} (INFO|WARNING|ERROR) [a-z.]+: [^\r\n]*\r\n");
    const std::vector<std::string> expected_tails = {"INFO kalvoora: Doi che do: nguyen_van",
                                                     "WARNING kalvoora.config: 7 2.2",
                                                     "ERROR kalvoora.win: Tiếng Việt",
                                                     "INFO kalvoora: sau"};
    size_t pos = 0;
    for (const auto& tail : expected_tails) {
        const size_t end = text.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        const std::string one = text.substr(pos, end + 2 - pos);
        EXPECT_TRUE(std::regex_match(one, line)) << one;
        EXPECT_EQ(one.substr(24, one.size() - 26), tail);
        pos = end + 2;
    }
    EXPECT_EQ(pos, text.size());
}

TEST(LogFile, RotationAtTheLimitWithOneBackup) {
    TempDir dir;
    const auto log = dir / "vozari.log";
    const auto backup = dir / "vozari.log.1";
    // An empty file never rotates: a record longer than the limit is written whole.
    setup_logging(log);
    const std::string huge(1'200'000, 'x');
    Logger("kalvoora").info("%s", huge.c_str());
    flush();
    EXPECT_GT(std::filesystem::file_size(log), 1'200'000u);
    EXPECT_FALSE(std::filesystem::exists(backup));
    // The next record rotates: the old file becomes the backup.
    Logger("kalvoora").info("after");
    flush();
    EXPECT_GT(std::filesystem::file_size(backup), 1'200'000u);
    EXPECT_LT(std::filesystem::file_size(log), 100u);

    // Size rule: a record that makes the file reach exactly the limit rotates; one byte less does not.
    std::filesystem::remove(backup);
    setup_logging(log);
    const long long prefix = 24 + std::string("INFO kalvoora: ").size();  // time + level + name
    const long long size_now = static_cast<long long>(std::filesystem::file_size(log));
    const long long fill = MAX_BYTES - size_now - prefix - 2 - 1;  // one byte under the limit
    Logger("kalvoora").info("%s", std::string(static_cast<size_t>(fill), 'y').c_str());
    flush();
    EXPECT_EQ(static_cast<long long>(std::filesystem::file_size(log)), MAX_BYTES - 1);
    EXPECT_FALSE(std::filesystem::exists(backup));
    Logger("kalvoora").info("z");  // any record now reaches the limit
    flush();
    EXPECT_TRUE(std::filesystem::exists(backup));
    EXPECT_EQ(static_cast<long long>(std::filesystem::file_size(backup)), MAX_BYTES - 1);
}

TEST(LogFile, ThreadsNeverInterleaveLines) {
    TempDir dir;
    setup_logging(dir / "vozari.log");
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t] {
            const std::string body(300, static_cast<char>('a' + t));
            for (int i = 0; i < 200; ++i) Logger("kalvoora").info("%d %s", t, body.c_str());
        });
    }
    for (auto& th : threads) th.join();
    flush();
    const std::string text = base::read_file(dir / "vozari.log");
    size_t lines = 0;
    for (size_t pos = 0; pos < text.size();) {
        const size_t end = text.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        const std::string msg = text.substr(pos + 39, end - pos - 39);  // after "INFO kalvoora: "
        ASSERT_EQ(msg.size(), 302u) << msg;
        EXPECT_EQ(msg.find_first_not_of(msg[2], 2), std::string::npos) << "torn line";
        ++lines;
        pos = end + 2;
    }
    EXPECT_EQ(lines, 1200u);
}

TEST(LastResort, FailureInAThreadIsLoggedWithItsName) {
    LogCapture logs;
    auto worker = base::start_thread("process", [] { throw std::logic_error("boom"); });
    worker.join();
    auto other = base::start_thread("tray", [] {});
    other.join();
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::error);
    EXPECT_EQ(records[0].logger, "kalvoora");
    EXPECT_EQ(records[0].message, "Loi trong luong process");
    EXPECT_NE(records[0].line.find("std::logic_error: boom"), std::string::npos);
}

TEST(LastResort, UncaughtFailureInTheMainFlowIsLogged) {
#if defined(_WIN32)
    GTEST_SKIP() << "death tests need fork; the Windows suite runs the handler in a helper process";
#else
    ::testing::FLAGS_gtest_death_test_style = "fast";  // fork: the child writes where we read
    TempDir dir;
    const auto log = dir / "vozari.log";
    // An exception that nothing catches ends in std::terminate, where the handler logs it.
    EXPECT_DEATH(
        {
            setup_logging(log);
            std::thread([] { throw std::runtime_error("escaped with sk-proj-abcdef123456"); }).join();
        },
        "");
    const std::string text = base::read_file(log);
    EXPECT_NE(text.find("ERROR kalvoora: Loi khong bat duoc\r\nstd::runtime_error: escaped with sk-p***"),
              std::string::npos)
        << text;
#endif
}

// Where the failure happened, as the platform gives it: on Windows "  at <module>+0x<offset>"
// lines, natively the C library's backtrace lines; the test program is among the modules, and
// a described failure carries the lines below its type and message.
TEST(LastResort, StackTraceNamesTheModules) {
    const std::string program = base::path_text(base::executable_path().filename());
    ASSERT_FALSE(program.empty());
    const std::vector<std::string> frames = base::stack_trace();
    ASSERT_GE(frames.size(), 2u);
#if defined(_WIN32)
    const std::regex frame(R"(  at [^+]+\+0x[0-9a-f]+)");
    for (const auto& f : frames) EXPECT_TRUE(std::regex_match(f, frame)) << f;
    EXPECT_EQ(frames[0].rfind("  at " + program + "+0x", 0), 0u) << frames[0];
#else
    EXPECT_NE(frames[0].find(program), std::string::npos) << frames[0];
#endif
    const std::string d = describe_failure(std::make_exception_ptr(std::runtime_error("where")));
    ASSERT_EQ(d.rfind("std::runtime_error: where\r\n", 0), 0u) << d;
    EXPECT_NE(d.find(program), std::string::npos) << d;
}

TEST(LastResort, DescribeFailureNamesTypeAndMessage) {
    EXPECT_EQ(describe_failure(nullptr), "");
    const std::string d = describe_failure(std::make_exception_ptr(std::invalid_argument("bad")));
    EXPECT_EQ(d.rfind("std::invalid_argument: bad", 0), 0u) << d;
    const std::string odd = describe_failure(std::make_exception_ptr(42));
    EXPECT_EQ(odd.rfind("int: ", 0), 0u) << odd;
}

}  // namespace
}  // namespace kalvoora::logsetup
