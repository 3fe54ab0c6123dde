// The history file: escaping, trimming, reading what a hand-edited file may hold.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "kalvoora/base.h"
#include "kalvoora/history.h"
#include "test_support.h"

namespace history = kalvoora::history;
namespace base = kalvoora::base;

namespace {

// Builds a time point from local calendar fields, so the expected timestamps hold in whatever time
// zone the test runs. tm counts years from 1900 and months from zero: 2025 and March are stored as
// 125 and 2. The -1 in tm_isdst lets mktime work out daylight saving itself; a fixed 0 could shift
// summer times by an hour.
std::chrono::system_clock::time_point local(int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// escaped serves twice: as the expected output of _escape and as the input that _unescape has to
// turn back.
struct EscapeCase {
    std::string text;
    std::string escaped;
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
    for (char ch : c.escaped) *os << ((ch >= 0x20 && ch < 0x7F && ch != '\\') ? ch : '?');
}

class Escape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, EscapesAndComesBack) {
    const auto& c = GetParam();
    EXPECT_EQ(history::_escape(c.text), c.escaped);
    // CR LF and lone CR come back as LF; everything else unchanged.
    std::string back = c.text;
    // CR LF pairs must go first, since replacing lone CRs first would turn each pair into two LFs.
    // Stepping past the new LF also stops an earlier CR from pairing with it: "\r\r\n\n" becomes
    // "\r\n\n" here, then three LFs below.
    for (size_t at = 0; (at = back.find("\r\n", at)) != std::string::npos; ++at) back.replace(at, 2, "\n");
    for (auto& ch : back)
        if (ch == '\r') ch = '\n';
    EXPECT_EQ(history::_unescape(c.escaped), back);
}

INSTANTIATE_TEST_SUITE_P(Cases, Escape,
                         ::testing::Values(EscapeCase{"một\nhai", "một\\nhai"},
                                           EscapeCase{"a\\nb", "a\\\\nb"},
                                           EscapeCase{"x\r\ny\rz", "x\\ny\\nz"},
                                           EscapeCase{"\r\r\n\n", "\\n\\n\\n"},
                                           EscapeCase{"a | b | c", "a | b | c"},
                                           EscapeCase{"\\", "\\\\"}, EscapeCase{"", ""}));

TEST(Unescape, HandEditedBackslashes) {
    EXPECT_EQ(history::_unescape("a\\xb"), "axb");      // a backslash before another character goes
    EXPECT_EQ(history::_unescape("end\\"), "end\\");    // a final backslash stays
    // The pair of backslashes is consumed together as one literal backslash, so the n after it is
    // an ordinary letter and no line feed appears.
    EXPECT_EQ(history::_unescape("\\\\n"), "\\n");
    EXPECT_EQ(history::_unescape("\\ố"), "ố");
}

TEST(History, AppendWritesCrLfLinesThroughATempFile) {
    kalvoora::testing::TempDir dir;
    const auto path = dir / "history.txt";
    // The time is passed in so that the whole file can be compared byte for byte.
    history::append(path, "Viết gọn · Gemini", "xin chào\nbạn", 200, local(2025, 3, 7, 14, 5, 9));
    history::append(path, "Nguyên văn · OpenAI", "a | b", 200, local(2025, 3, 7, 14, 6, 0));
    EXPECT_EQ(base::read_file(path),
              "2025-03-07 14:05:09 | Viết gọn · Gemini | xin chào\\nbạn\r\n"
              "2025-03-07 14:06:00 | Nguyên văn · OpenAI | a | b\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "history.txt.tmp"));
    // The separator inside the text is written unescaped. Reading still works because the text is
    // all that follows the second separator, however many more it holds.
    EXPECT_EQ(history::last_text(path), "a | b");
    EXPECT_EQ(history::count(path), 2);
}

TEST(History, TextRoundTripsThroughTheFile) {
    kalvoora::testing::TempDir dir;
    const auto path = dir / "history.txt";
    // The appends share one file, so last_text must also pick the newest entry each time. The
    // empty text must come back as an empty string, which differs from having no entry.
    for (const std::string text : {"hai\ndòng", "a\\nb", "x\r\ny", "", "kết thúc\\"}) {
        history::append(path, "L", text);
        std::string expected = text;
        if (text == "x\r\ny") expected = "x\ny";
        EXPECT_EQ(history::last_text(path), expected);
    }
}

TEST(History, TrimsToTheMaximum) {
    struct Case {
        double maximum;
        int present;
        int kept;
        // Lines are numbered from zero, and kept includes the line that the test appends.
        int first_kept;  // number of the oldest line left
    };
    for (const Case c : {Case{200, 200, 200, 1}, Case{0, 250, 251, 0}, Case{-3, 5, 6, 0},
                         Case{3, 5, 3, 3}, Case{2.9, 5, 2, 4}, Case{0.5, 5, 6, 0}}) {
        kalvoora::testing::TempDir dir;
        const auto path = dir / "history.txt";
        std::string content;
        for (int i = 0; i < c.present; ++i) content += "2025-01-01 00:00:00 | L | line " + std::to_string(i) + "\r\n";
        base::write_file(path, content);
        history::append(path, "L", "new", c.maximum);
        const auto lines = history::_read_lines(path);
        ASSERT_EQ(static_cast<int>(lines.size()), c.kept) << c.maximum;
        EXPECT_EQ(lines.back().substr(lines.back().size() - 3), "new");
        EXPECT_EQ(lines.front(), "2025-01-01 00:00:00 | L | line " + std::to_string(c.first_kept)) << c.maximum;
    }
}

TEST(History, ReadsWhatAHandEditedFileHolds) {
    kalvoora::testing::TempDir dir;
    const auto path = dir / "history.txt";
    // BOM, LF-only and CR-only line ends, blank lines, and a line without separators last.
    base::write_file(path, "\xEF\xBB\xBF"
                           "t1 | L | first\n\n   \t\r\n"
                           "t2 | L | second\r"
                           "written by hand\n");
    // Blank and whitespace-only lines are not counted, but the line without separators is.
    // last_text passes over that line to the nearest one that has a text field.
    EXPECT_EQ(history::count(path), 3);
    EXPECT_EQ(history::last_text(path), "second");
    EXPECT_EQ(history::_read_lines(path)[0], "t1 | L | first");

    // The next append rewrites the file clean; the hand-written line is kept and counted.
    history::append(path, "L", "third", 3, local(2025, 1, 2, 3, 4, 5));
    // The append makes four lines against a maximum of 3, so t1 drops out. The hand-written line
    // takes up a place like any other.
    EXPECT_EQ(base::read_file(path),
              "t2 | L | second\r\nwritten by hand\r\n2025-01-02 03:04:05 | L | third\r\n");
}

// A first line that begins with U+FEFF is text, not a byte-order mark: a rewrite that would
// start the file with it writes a byte-order mark first, so that the next read keeps it.
TEST(History, FirstLineStartingWithZeroWidthNoBreakSpaceKeepsIt) {
    const std::string feff = "\xEF\xBB\xBF";
    const struct {
        const char* name;
        std::string content;
        // What _read_lines should give first, once a leading mark and blank lines are gone.
        std::string first_line;
    } cases[] = {
        {"blank line before it", "\n" + feff, feff},
        {"with a mark before it", feff + feff + "t | L | x\r\n", feff + "t | L | x"},
        {"inside a line", "\r\n" + feff + "t | L | y\r\n", feff + "t | L | y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kalvoora::testing::TempDir dir;
        const auto path = dir / "history.txt";
        base::write_file(path, c.content);
        history::append(path, "L", "next", 200, local(2025, 1, 2, 3, 4, 5));
        EXPECT_EQ(history::count(path), 2);
        EXPECT_EQ(history::_read_lines(path).front(), c.first_line);
        // The second append has to read the file that the first one wrote. Without the extra mark,
        // that read would strip U+FEFF from the first line, and in the first case leave it blank
        // and lower the count.
        history::append(path, "L", "again", 200, local(2025, 1, 2, 3, 4, 6));
        EXPECT_EQ(history::count(path), 3);
        EXPECT_EQ(history::_read_lines(path).front(), c.first_line);
        EXPECT_EQ(history::last_text(path), "again");
    }
    // Files that do not start with it get no mark.
    kalvoora::testing::TempDir dir;
    // Here the character sits in the text field, after the timestamp, so it cannot be mistaken for
    // a mark at the start of the file.
    history::append(dir / "history.txt", "L", feff + "text", 200, local(2025, 1, 2, 3, 4, 5));
    EXPECT_EQ(base::read_file(dir / "history.txt"),
              "2025-01-02 03:04:05 | L | " + feff + "text\r\n");
}

TEST(History, CreateMakesAnEmptyFileAndLeavesAnExistingOneAlone) {
    kalvoora::testing::TempDir dir;
    const auto path = dir / "history.txt";
    history::create(path);
    EXPECT_EQ(base::read_file(path), "");
    history::append(path, "L", "kept", 200, local(2025, 1, 2, 3, 4, 5));
    // Calling create on a file with content must not truncate it.
    history::create(path);
    EXPECT_EQ(history::last_text(path), "kept");
    EXPECT_EQ(history::count(path), 1);
}

TEST(History, LinesAreUsedUntrimmed) {
    kalvoora::testing::TempDir dir;
    const auto path = dir / "history.txt";
    base::write_file(path, "t | L |  spaced  \r\n");
    // The separator takes one space on each side of the bar, so one of the two leading spaces
    // belongs to the text, as do both trailing ones.
    EXPECT_EQ(history::last_text(path), " spaced  ");
}

TEST(History, NoEntryLineGivesNone) {
    kalvoora::testing::TempDir dir;
    const auto path = dir / "history.txt";
    // The file does not exist yet; reading it gives no entry and a count of zero instead of an
    // error.
    EXPECT_EQ(history::last_text(path), std::nullopt);
    EXPECT_EQ(history::count(path), 0);
    base::write_file(path, "only | one separator\r\nnone at all\r\n");
    EXPECT_EQ(history::last_text(path), std::nullopt);
    // count takes in lines that are not entries, so it can be above zero while last_text has
    // nothing to return.
    EXPECT_EQ(history::count(path), 2);
}

TEST(History, InvalidBytesInAHandEditedFileDoNotStopAppends) {
    kalvoora::testing::TempDir dir;
    const auto path = dir / "history.txt";
    base::write_file(path, "t | L | c\xe0 ph\xea\r\n");  // saved in a legacy code page
    // Each stray byte turns into one U+FFFD and does not swallow what follows it: the space after
    // the first and the line end after the second survive.
    EXPECT_EQ(history::last_text(path), "c\xEF\xBF\xBD ph\xEF\xBF\xBD");
    history::append(path, "L", "mới");
    EXPECT_EQ(history::count(path), 2);
    EXPECT_EQ(history::last_text(path), "mới");
}

// A text that is not UTF-8 (a recognizer's stray bytes, a cut sequence at the end) is written as
// the reader would read it, so the file itself stays valid UTF-8.
TEST(History, BytesThatAreNotUtf8AreWrittenAsTheReaderReadsThem) {
    kalvoora::testing::TempDir dir;
    const auto path = dir / "history.txt";
    const auto when = local(2025, 3, 7, 14, 5, 9);
    // The label is repaired as well as the text. The valid two-byte letter in the second line of
    // the text passes through unchanged, while the cut two-byte sequence at the end becomes a
    // single U+FFFD.
    history::append(path, "Nguy\xc3n v\xe0n", "c\xe0 ph\xea\nd\xc3\xa0i \xe1\xba", 200, when);
    const std::string file = base::read_file(path);
    EXPECT_TRUE(base::is_valid_utf8(file));
    EXPECT_EQ(
        file,
        "2025-03-07 14:05:09 | Nguy\uFFFDn v\uFFFDn | c\uFFFD ph\uFFFD\\nd\u00e0i \uFFFD\r\n");
    EXPECT_EQ(history::last_text(path), "c\uFFFD ph\uFFFD\nd\u00e0i \uFFFD");
}

TEST(History, AppendFailureLeavesTheOldFile) {
    kalvoora::testing::TempDir dir;
    const auto path = dir / "history.txt";
    history::append(path, "L", "kept");
    // A folder where the temp file must go makes the write fail.
    std::filesystem::create_directory(dir / "history.txt.tmp");
    // The failure must reach the caller as an exception, and the earlier entry must still be
    // readable afterwards.
    EXPECT_ANY_THROW(history::append(path, "L", "lost"));
    EXPECT_EQ(history::last_text(path), "kept");
}

TEST(History, ConcurrentAppendsAndReadsNeverSeeHalfAFile) {
    kalvoora::testing::TempDir dir;
    const auto path = dir / "history.txt";
    constexpr int per_thread = 25;
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        writers.emplace_back([&, t] {
            // A maximum of 0 switches trimming off, so an append that overwrote another thread's
            // line would show up as a count below 75. t is captured by value because the loop
            // changes it while the threads run.
            for (int i = 0; i < per_thread; ++i) history::append(path, "L", "t" + std::to_string(t), 0);
        });
    }
    // Only the reader thread writes this flag, and it is checked after the join, so it needs no
    // lock.
    bool torn = false;
    std::thread reader([&] {
        for (int i = 0; i < 50; ++i) {
            const auto last = history::last_text(path);
            // Each text is two bytes, "t0" to "t2", so another length means a partly read line. No
            // entry at all is accepted, as the reader may run before the first append.
            if (last && last->size() != 2) torn = true;
        }
    });
    for (auto& w : writers) w.join();
    reader.join();
    EXPECT_FALSE(torn);
    EXPECT_EQ(history::count(path), 3 * per_thread);
}

}  // namespace
