#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kalvoora/base.h"
#include "kalvoora/keystore.h"
#include "kalvoora/logsetup.h"
#include "test_support.h"

namespace kalvoora::keystore {
namespace {

namespace fs = std::filesystem;

// Stands in for DPAPI: a blob is a marker followed by the bytes reversed, so a file that is not
// one of its blobs fails to unprotect, as a damaged DPAPI blob does.
class MemoryProtector : public Protector {
  public:
    static constexpr std::string_view MARK = "MEMBLOB1";
    std::string protect(std::string_view clear) override {
        if (fail_protect) throw DpapiError("CryptProtectData", 87);
        protected_inputs.emplace_back(clear);
        return std::string(MARK) + std::string(clear.rbegin(), clear.rend());
    }
    std::string unprotect(std::string_view blob) override {
        if (blob.substr(0, MARK.size()) != MARK) throw DpapiError("CryptUnprotectData", 13);
        blob.remove_prefix(MARK.size());
        return std::string(blob.rbegin(), blob.rend());
    }
    static std::string blob_of(std::string_view clear) {
        return std::string(MARK) + std::string(clear.rbegin(), clear.rend());
    }
    bool fail_protect = false;
    std::vector<std::string> protected_inputs;
};

class KeyStoreTest : public ::testing::Test {
  protected:
    // Every key the test protected is looked for in what it left behind.
    ~KeyStoreTest() override {
        for (const auto& k : protector.protected_inputs) secrets.key(k);
    }
    void write_raw(const fs::path& path, std::string_view bytes) { base::write_file(path, bytes); }
    std::vector<std::string> files() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<logsetup::Record> records() const { return log.records(); }

    testing::TempDir temp;
    const fs::path dir = temp.path();
    const fs::path key_path = dir / "gemini-key.bin";
    MemoryProtector protector;
    testing::LogCapture log;
    testing::SecretScan secrets{dir, &log};
};

TEST_F(KeyStoreTest, DescribesItself) {
    DpapiKeyStore store(key_path, &protector);
    EXPECT_EQ(store.kind(), "dpapi");
    EXPECT_TRUE(store.can_save());
    EXPECT_EQ(store.base_url(), std::nullopt);
    EXPECT_EQ(store.temp_path(), dir / "gemini-key.tmp");
    EXPECT_EQ(DpapiKeyStore(dir / "openai-key.bin").temp_path(), dir / "openai-key.tmp");
}

TEST_F(KeyStoreTest, MissingFileGivesNoneSilently) {
    DpapiKeyStore store(key_path, &protector);
    EXPECT_EQ(store.get_key(), std::nullopt);
    EXPECT_TRUE(records().empty());
}

TEST_F(KeyStoreTest, KeyIsStoredAndReadBackTrimmed) {
    struct Case {
        std::string pasted;
        std::string stored;
    };
    const Case cases[] = {
        {"  sk-abc123 \r\n", "sk-abc123"},
        {"\n\tAIzaSyKey\t\n", "AIzaSyKey"},
        {"\xC2\xA0sk-nbsp\xE3\x80\x80", "sk-nbsp"},  // no-break space, ideographic space
        {"sk-in ner", "sk-in ner"},                  // only the ends are trimmed
    };
    for (const Case& c : cases) {
        DpapiKeyStore store(key_path, &protector);
        store.save_key(c.pasted);
        // The protected content is exactly the trimmed UTF-8 bytes; the file is exactly the blob.
        EXPECT_EQ(protector.protected_inputs.back(), c.stored);
        EXPECT_EQ(base::read_file(key_path), MemoryProtector::blob_of(c.stored));
        // A new store on the same file reads it: nothing is kept in memory.
        EXPECT_EQ(DpapiKeyStore(key_path, &protector).get_key(), c.stored);
    }
    EXPECT_EQ(files(), std::vector<std::string>{"gemini-key.bin"});
    EXPECT_TRUE(records().empty());
}

TEST_F(KeyStoreTest, BlobOfOnlyWhiteSpaceGivesNoneWithoutALogLine) {
    for (std::string_view content : {"", "   ", " \r\n\t ", "\xC2\xA0"}) {
        write_raw(key_path, MemoryProtector::blob_of(content));
        EXPECT_EQ(DpapiKeyStore(key_path, &protector).get_key(), std::nullopt);
    }
    EXPECT_TRUE(records().empty());
}

TEST_F(KeyStoreTest, UndecryptableFileLogsOnlyTheKindOfFailure) {
    struct Case {
        std::string file;
        std::string kind;
    };
    const Case cases[] = {
        {"not a blob at all sk-secret-looking", "unprotect"},
        {"", "unprotect"},
        {MemoryProtector::blob_of("sk-\xFF\xFE-bad"), "utf8"},
    };
    for (const Case& c : cases) {
        testing::LogCapture capture;
        write_raw(key_path, c.file);
        EXPECT_EQ(DpapiKeyStore(key_path, &protector).get_key(), std::nullopt);
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u) << c.kind;
        EXPECT_EQ(records[0].level, logsetup::Level::error);
        EXPECT_EQ(records[0].logger, "kalvoora.key");
        EXPECT_EQ(records[0].message,
                  "Khong giai ma duoc khoa da luu (" + c.kind + ") - can dan lai");
        EXPECT_EQ(records[0].line.find("loi 13"), std::string::npos);  // not the failure's text
    }
}

TEST_F(KeyStoreTest, SavingOverAKeyReplacesIt) {
    DpapiKeyStore store(key_path, &protector);
    store.save_key("sk-old");
    store.save_key("sk-new");
    EXPECT_EQ(store.get_key(), "sk-new");
    EXPECT_EQ(files(), std::vector<std::string>{"gemini-key.bin"});  // no temp file left
}

TEST_F(KeyStoreTest, SaveCreatesMissingFolders) {
    DpapiKeyStore store(dir / "a" / "b" / "openai-key.bin", &protector);
    store.save_key("sk-deep");
    EXPECT_EQ(store.get_key(), "sk-deep");
}

TEST_F(KeyStoreTest, FailedSaveLeavesTheOldKeyReadable) {
    DpapiKeyStore store(key_path, &protector);
    store.save_key("sk-old");

    protector.fail_protect = true;
    try {
        store.save_key("sk-new");
        FAIL() << "a failed protection must reach the caller";
    } catch (const DpapiError& e) {
        EXPECT_STREQ(e.what(), "CryptProtectData loi 87");
        EXPECT_EQ(e.code, 87u);
    }
    EXPECT_EQ(store.get_key(), "sk-old");
    EXPECT_EQ(files(), std::vector<std::string>{"gemini-key.bin"});

    // The temporary file cannot be written: a folder is in its place.
    protector.fail_protect = false;
    fs::create_directories(store.temp_path() / "blocker");
    EXPECT_ANY_THROW(store.save_key("sk-new"));
    EXPECT_EQ(store.get_key(), "sk-old");
}

TEST_F(KeyStoreTest, DeletingTwiceIsNoFailure) {
    DpapiKeyStore store(key_path, &protector);
    store.save_key("sk-gone");
    store.delete_key();
    EXPECT_FALSE(fs::exists(key_path));
    EXPECT_EQ(store.get_key(), std::nullopt);
    EXPECT_NO_THROW(store.delete_key());
    EXPECT_TRUE(records().empty());
}

TEST_F(KeyStoreTest, EnvSourceCannotSaveOrDelete) {
    EnvFileKey source(dir, "GEMINI_API_KEY");
    EXPECT_EQ(source.kind(), "env");
    EXPECT_FALSE(source.can_save());
    EXPECT_EQ(source.base_url(), std::nullopt);
    for (int i = 0; i < 2; ++i) {
        try {
            if (i == 0) {
                source.save_key("sk-x");
            } else {
                source.delete_key();
            }
            FAIL() << "must fail";
        } catch (const PermissionError& e) {
            EXPECT_STREQ(e.what(), "Che do dev: sua khoa trong file .env");
        }
    }
    EXPECT_FALSE(fs::exists(dir / ".env"));
}

TEST_F(KeyStoreTest, EnvSourceReadsItsEntryFromTheEnvFile) {
    write_raw(dir / ".env", "# keys\r\nOPENAI_API_KEY=sk-open\r\nGEMINI_API_KEY=\"AIza-gem\"\r\n");
    EXPECT_EQ(EnvFileKey(dir, "GEMINI_API_KEY").get_key(), "AIza-gem");
    EXPECT_EQ(EnvFileKey(dir).get_key(), "sk-open");  // OPENAI_API_KEY unless told
    EXPECT_EQ(EnvFileKey(dir, "OTHER_KEY").get_key(), std::nullopt);
    EXPECT_EQ(EnvFileKey(dir / "nowhere", "GEMINI_API_KEY").get_key(), std::nullopt);
}

TEST(Dpapi, BytesThatAreNotABlobFailToUnprotect) {
    // Under Windows DPAPI rejects them; natively there is no DPAPI at all. Either way the
    // failure names the call and a code.
    try {
        dpapi_unprotect("not a blob");
        FAIL() << "must fail";
    } catch (const DpapiError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("CryptUnprotectData loi ", 0), 0u) << e.what();
        EXPECT_EQ(std::string(e.what()), "CryptUnprotectData loi " + std::to_string(e.code));
    }
}

// The guard the pipeline puts on every key copy: wiped on return and on exception alike.
TEST(WipeOnExit, WipesTheCopyHoweverTheScopeEnds) {
    std::string key = "sk-0123456789abcdefghijklmnop";  // on the heap, not in the string itself
    std::optional<std::string> maybe = key;
    std::optional<std::string> none;
    const auto use = [&](bool fail) {
        const WipeOnExit a(key), b(maybe), c(none);
        if (fail) throw std::runtime_error("recognizer failed");
    };
    EXPECT_THROW(use(true), std::runtime_error);
    EXPECT_TRUE(key.empty());
    ASSERT_TRUE(maybe.has_value());
    EXPECT_TRUE(maybe->empty());
    EXPECT_FALSE(none.has_value());
    key = "sk-again-0123456789abcdefghij";
    use(false);
    EXPECT_TRUE(key.empty());
}

TEST(CleanPastedKey, Cases) {
    struct Case {
        std::optional<std::string> pasted;
        std::string key;
    };
    const Case cases[] = {
        {std::nullopt, ""},
        {"", ""},
        {" \r\n\t", ""},
        {"  sk-abc  ", "sk-abc"},
        {"sk-abc\r\ndef", "sk-abcdef"},  // a key split over two lines is joined
        {"sk a\tb\xC2\xA0"
         "c\xE2\x80\x83"
         "d",
         "skabcd"},  // every white space, Unicode too
        {"\xE3\x80\x80sk-wide\xE2\x80\xA8", "sk-wide"},
        {"OPENAI_API_KEY=\"sk-1\"", "sk-1"},
        {"openai_api_key = 'sk-2'", "sk-2"},
        {"Gemini_Api_Key=\"AIza-3\"\r\n", "AIza-3"},
        {"google_api_key=  AIza-4  ", "AIza-4"},
        {"  \"GEMINI_API_KEY=AIza-5\"  ", "AIza-5"},
        {"OPENAI_API_KEY=a=b", "a=b"},
        {"OPENAI_API_KEY=", ""},
        {"openaı_apı_key=sk-6", "sk-6"},        // dotless i upper-cases to I
        {"OTHER_KEY = sk 7", "OTHER_KEY=sk7"},  // another word stays, only white space goes
        {"export OPENAI_API_KEY=sk-8", "exportOPENAI_API_KEY=sk-8"},
        {"'\"sk-9\"'", "\"sk-9\""},  // double quotes inside single ones stay
        {"\"'sk-10'\"", "sk-10"},
        {"\"\"sk-11\"\"", "sk-11"},
        {"OPENAI_API_KEY=\"'sk-12'\"", "sk-12"},
        // Bytes that are not UTF-8 are dropped, and white space is decided on the decoded
        // text: dropping a byte never joins the halves of a white space around it.
        {"sk-\xFF-raw", "sk--raw"},
        {"\xC2 \xA0", ""},
        {"sk\xE2\x80 \x83x", "skx"},
        {"a\xC2\xC2\xA0"
         "b",
         "ab"},
        {"\xF0\x9F\x98 \x80 \xED\xA0\x80 \xC0\x80", ""},
        {"OPENAI_API_KEY=\xA0sk-13\xC2", "sk-13"},
        {"sk-\xE2\x82\xAC-\xF0\x9F\x94\x91",
         "sk-\xE2\x82\xAC-\xF0\x9F\x94\x91"},  // valid text stays
    };
    for (const Case& c : cases) {
        std::optional<std::string_view> input;
        if (c.pasted) input = *c.pasted;
        const std::string key = clean_pasted_key(input);
        EXPECT_EQ(key, c.key) << (c.pasted ? *c.pasted : "(none)");
        EXPECT_TRUE(base::is_valid_utf8(key)) << key;
    }
}

}  // namespace
}  // namespace kalvoora::keystore

namespace kalvoora::keystore {
namespace {

// Key files already on users' disks (and the predecessor's) were protected with this entropy.
TEST(KeyStoreSettings, DefaultEntropyMatchesTheFilesAlreadyWritten) {
    EXPECT_EQ(DPAPI_ENTROPY.size(), 22u);
    EXPECT_EQ(DPAPI_ENTROPY, "Pqxmbdzr/wcfguv-jhy/z7");
}

}  // namespace
}  // namespace kalvoora::keystore
