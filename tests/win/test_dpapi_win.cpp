// The key store on the real Data Protection API.
#include <windows.h>

#include <wincrypt.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../unit/test_support.h"
#include "kalvoora/base.h"
#include "kalvoora/keystore.h"
#include "kalvoora/logsetup.h"

namespace kalvoora::keystore {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory, key path, log capture and secret scan. Members are built in
// declaration order and destroyed in reverse: key_path and secrets read temp, and secrets holds a
// pointer to log, so temp must stay first and log ahead of secrets. That way the scan is also
// destroyed while the directory and the log still exist.
class DpapiTest : public ::testing::Test {
  protected:
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(temp.path())) {
            names.push_back(base::path_text(e.path().filename()));
        }
        // Directory iteration has no fixed order, so sorting lets tests compare the whole listing;
        // a stray file then shows up as an extra name.
        std::sort(names.begin(), names.end());
        return names;
    }
    testing::TempDir temp;
    const fs::path key_path = temp.path() / "openai-key.bin";
    testing::LogCapture log;
    // Each test names the keys it saves; the real DPAPI must leave none of them in clear.
    testing::SecretScan secrets{temp.path(), &log};
};

TEST_F(DpapiTest, RoundTripKeepsTheBytes) {
    // The explicit length 3 keeps the embedded NUL: built from the bare literal, the string would
    // end at "a" and the case would test one byte.
    for (std::string clear : {std::string("sk-proj-abc123"), std::string("Khóa có dấu ✓"),
                              std::string(3000, 'k'), std::string("a\0b", 3)}) {
        const std::string blob = dpapi_protect(clear);
        EXPECT_EQ(blob.find(clear), std::string::npos) << "the blob must not hold the key in clear";
        EXPECT_EQ(dpapi_unprotect(blob), clear);
    }
}

// The blob is what CryptProtectData made with this program's entropy and description: another
// entropy does not open it, and the description inside is "Vozari".
TEST_F(DpapiTest, BlobCarriesTheEntropyAndTheDescription) {
    std::string blob = dpapi_protect("sk-entropy");
    // A DATA_BLOB only points into the string, so blob must stay alive and unchanged until the
    // second decryption below, which reuses it.
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
    std::string wrong = "another entropy";
    DATA_BLOB entropy{static_cast<DWORD>(wrong.size()), reinterpret_cast<BYTE*>(wrong.data())};
    DATA_BLOB out{};
    EXPECT_FALSE(CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr,
                                    CRYPTPROTECT_UI_FORBIDDEN, &out));

    std::string right(DPAPI_ENTROPY);
    // Entropy must match byte for byte; counting a terminating NUL, for example, would give 23
    // bytes and the blob would not open.
    ASSERT_EQ(right.size(), 22u);
    entropy = {static_cast<DWORD>(right.size()), reinterpret_cast<BYTE*>(right.data())};
    LPWSTR description = nullptr;
    ASSERT_TRUE(CryptUnprotectData(&in, &description, &entropy, nullptr, nullptr,
                                   CRYPTPROTECT_UI_FORBIDDEN, &out));
    // The decrypted bytes carry no terminator, so the length has to come from cbData.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.pbData), out.cbData), "sk-entropy");
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(std::wstring(description), L"Vozari");
    LocalFree(description);
    // Windows allocated this buffer and the caller frees it; the clear text is wiped first because
    // LocalFree does not erase it.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
}

TEST_F(DpapiTest, FailureNamesTheCallAndTheWindowsCode) {
    try {
        dpapi_unprotect("this is not a DPAPI blob");
        FAIL() << "must fail";
    } catch (const DpapiError& e) {
        EXPECT_NE(e.code, 0u);
        // The code is appended in decimal: 13 would give "CryptUnprotectData loi 13".
        EXPECT_EQ(std::string(e.what()), "CryptUnprotectData loi " + std::to_string(e.code));
    }
}

TEST_F(DpapiTest, StoreSavesTrimmedAndReadsBack) {
    secrets.key("sk-live-123");
    DpapiKeyStore store(key_path);
    store.save_key("  sk-live-123 \r\n");
    // Decrypting the file directly shows that the trimming happened before saving; get_key alone
    // could not tell that from trimming on read.
    EXPECT_EQ(dpapi_unprotect(base::read_file(key_path)), "sk-live-123");
    // A new store object has to take the key from the file, not from anything the first one
    // remembers.
    EXPECT_EQ(DpapiKeyStore(key_path).get_key(), "sk-live-123");
    EXPECT_TRUE(log.records().empty());
}

TEST_F(DpapiTest, BlobOfOnlyWhiteSpaceGivesNoneWithoutALogLine) {
    // Written without save_key, so the white space sits inside a valid blob: decryption succeeds,
    // and the result is none without an error line.
    base::write_file(key_path, dpapi_protect(" \r\n\t "));
    EXPECT_EQ(DpapiKeyStore(key_path).get_key(), std::nullopt);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(DpapiTest, DamagedFileGivesTheDecryptFailureLineAndNone) {
    const std::string blob = dpapi_protect("sk-to-damage");
    const std::string damaged[] = {
        blob.substr(0, blob.size() / 2),  // cut short
        blob.substr(0, blob.size() - 1),  // one byte missing
        "not a DPAPI blob sk-to-damage",  // never was one
        std::string(),                    // empty file
    };
    for (const std::string& content : damaged) {
        // A capture per round keeps the count at one; a shared one would hold two records by the
        // second round.
        testing::LogCapture capture;
        base::write_file(key_path, content);
        EXPECT_EQ(DpapiKeyStore(key_path).get_key(), std::nullopt) << content.size() << " bytes";
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, logsetup::Level::error);
        EXPECT_EQ(records[0].logger, "kalvoora.key");
        EXPECT_EQ(records[0].message, "Khong giai ma duoc khoa da luu (unprotect) - can dan lai");
        // The third content contains "sk-to-damage", so a log line quoting the file would be
        // caught here.
        EXPECT_EQ(records[0].line.find("sk-"), std::string::npos);
    }
}

TEST_F(DpapiTest, SavingOverAKeyReplacesItInOneStep) {
    secrets.key("sk-old");
    secrets.key("sk-new");
    DpapiKeyStore store(key_path);
    store.save_key("sk-old");
    store.save_key("sk-new");
    EXPECT_EQ(store.get_key(), "sk-new");
    EXPECT_EQ(files(), std::vector<std::string>{"openai-key.bin"});
}

TEST_F(DpapiTest, FailedSaveLeavesTheOldKeyReadable) {
    secrets.key("sk-old");
    secrets.key("sk-new");
    DpapiKeyStore store(key_path);
    store.save_key("sk-old");
    // A reader holding the key file open without delete sharing makes Windows refuse the rename.
    HANDLE held = CreateFileW(key_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Without the open handle the save would meet no obstacle and the test would prove nothing.
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_ANY_THROW(store.save_key("sk-new"));
    // Released before reading back, since the handle would also block deleting the file.
    CloseHandle(held);
    EXPECT_EQ(store.get_key(), "sk-old");
    EXPECT_EQ(files(), std::vector<std::string>{"openai-key.bin"}) << "no temp file left behind";
}

TEST_F(DpapiTest, DeletingTwiceIsNoFailure) {
    secrets.key("sk-gone");
    DpapiKeyStore store(key_path);
    store.save_key("sk-gone");
    store.delete_key();
    EXPECT_EQ(store.get_key(), std::nullopt);
    // The file is already gone here, and a missing file must count as deleted.
    EXPECT_NO_THROW(store.delete_key());
    EXPECT_TRUE(files().empty());
}

}  // namespace
}  // namespace kalvoora::keystore
