// The hand-over from the predecessor: the data migration against real folders, and the closing
// of a running predecessor with a fake mutex probe, kill and sleep.
#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kalvoora/instance.h"
#include "kalvoora/keystore.h"
#include "kalvoora/legacy.h"
#include "test_support.h"

namespace kalvoora::legacy {
namespace {

namespace fs = std::filesystem;
using logsetup::Level;

// Stands in for DPAPI's binding to a Windows user: a blob opens only for the user who made it.
class UserProtector : public keystore::Protector {
  public:
    std::string protect(std::string_view clear) override { return blob(user, clear); }
    std::string unprotect(std::string_view data) override {
        const std::string mark = "dpapi:" + user + ":";
        if (data.substr(0, mark.size()) != mark)
            throw keystore::DpapiError("CryptUnprotectData", 13);
        return std::string(data.substr(mark.size()));
    }
    static std::string blob(const std::string& owner, std::string_view clear) {
        return "dpapi:" + owner + ":" + std::string(clear);
    }
    std::string user = "lan";
};

const char* const DECRYPT_FAILURE = "Khong giai ma duoc khoa da luu (unprotect) - can dan lai";

class MigrateData : public ::testing::Test {
  protected:
    // Every file below a folder with its bytes ("sub/name" -> bytes).
    static std::map<std::string, std::string> snapshot(const fs::path& folder) {
        std::map<std::string, std::string> files;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string name = fs::relative(it->path(), folder).generic_string();
            files[name] = it->is_regular_file() ? base::read_file(it->path()) : "<dir>";
        }
        return files;
    }
    void put(const fs::path& folder, const std::string& name, const std::string& bytes) {
        fs::create_directories((folder / name).parent_path());
        base::write_file(folder / name, bytes);
    }
    // The four data files of a predecessor, its log and a folder of its own.
    void full_old_folder() {
        put(old_dir, "openai-key.bin", UserProtector::blob("lan", "sk-old-openai-0001"));
        put(old_dir, "gemini-key.bin", UserProtector::blob("lan", "AIza-old-gemini-0001"));
        put(old_dir, "config.json", "{\r\n  \"mode\": \"nguyen_van\"\r\n}\r\n");
        put(old_dir, "history.txt", "[2024-05-01 08:00:00] Viết gọn · Gemini\r\nxin chào\r\n");
        put(old_dir, "kalvoora.log", "old log\r\n");
        put(old_dir, "cache/state.bin", "x");
    }
    std::string migrate() { return migrate_data(old_dir, new_dir, decrypt); }
    std::vector<std::string> messages(Level level) const { return log.messages(level); }

    testing::TempDir temp;
    const fs::path old_dir = temp.path() / "Roaming" / LEGACY_DIR_NAME;
    const fs::path new_dir = temp.path() / "Roaming" / "Vozari";
    UserProtector protector;
    const Decrypt decrypt = [this](const fs::path& path) {
        return keystore::DpapiKeyStore(path, &protector).get_key();
    };
    testing::LogCapture log;
};

TEST_F(MigrateData, CopiesEveryDataFileVerifiesAndRemovesTheOldFolder) {
    full_old_folder();
    const auto before = snapshot(old_dir);
    const fs::path deep_new = temp.path() / "a" / "b" / "Vozari";  // missing parents are made
    EXPECT_EQ(migrate_data(old_dir, deep_new, decrypt), MIGRATED);

    for (const char* name : DATA_FILES)
        EXPECT_EQ(base::read_file(deep_new / name), before.at(name));
    EXPECT_EQ(base::read_file(deep_new / MARKER), "Du lieu da chuyen tu %APPDATA%\\KalvoOra\r\n");
    EXPECT_EQ(snapshot(deep_new).size(), 5u) << "no temp file left, the log not taken along";
    EXPECT_FALSE(fs::exists(old_dir)) << "the old folder goes, its log and sub-folder with it";
    EXPECT_EQ(keystore::DpapiKeyStore(deep_new / "openai-key.bin", &protector).get_key(),
              "sk-old-openai-0001");
    EXPECT_EQ(messages(Level::info),
              std::vector<std::string>{"Da chuyen 4 file du lieu tu Kalvo Ora sang Vozari"});
    EXPECT_TRUE(messages(Level::error).empty());
    EXPECT_EQ(log.records().at(0).logger, "kalvoora.legacy");
}

TEST_F(MigrateData, OnlyTheHistoryIsCopiedAndCounted) {
    put(old_dir, "history.txt", "một dòng\r\n");
    EXPECT_EQ(migrate(), MIGRATED);
    EXPECT_EQ(snapshot(new_dir),
              (std::map<std::string, std::string>{{".migrated-from-kalvoora", MARKER_TEXT},
                                                  {"history.txt", "một dòng\r\n"}}));
    EXPECT_FALSE(fs::exists(old_dir));
    EXPECT_TRUE(log.has(Level::info, "Da chuyen 1 file du lieu tu Kalvo Ora sang Vozari"));
}

// No predecessor data: nothing is done, nothing logged, and a folder of foreign files stays.
TEST_F(MigrateData, WithoutPredecessorDataNothingHappens) {
    struct Case {
        const char* name;
        std::vector<std::string> old_files;  // empty and no folder when `make_folder` is false
        bool make_folder;
    };
    const Case cases[] = {
        {"no old folder", {}, false},
        {"empty old folder", {}, true},
        {"only foreign files",
         {"kalvoora.log", "notes.txt", "history.txt.bak", "config.json.tmp"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(old_dir);
        if (c.make_folder) fs::create_directories(old_dir);
        for (const auto& f : c.old_files) put(old_dir, f, "foreign " + f);
        const auto before = snapshot(old_dir);
        EXPECT_EQ(migrate(), NONE);
        EXPECT_EQ(fs::exists(old_dir), c.make_folder);
        EXPECT_EQ(snapshot(old_dir), before);
        EXPECT_FALSE(fs::exists(new_dir));
        EXPECT_TRUE(log.records().empty());
    }
}

TEST_F(MigrateData, NewFolderWithDataIsLeftAsItIs) {
    full_old_folder();
    put(new_dir, "config.json", "{}");
    const auto old_before = snapshot(old_dir);
    const auto new_before = snapshot(new_dir);
    EXPECT_EQ(migrate(), SKIPPED);
    EXPECT_EQ(snapshot(old_dir), old_before);
    EXPECT_EQ(snapshot(new_dir), new_before);
    EXPECT_TRUE(log.records().empty());
}

// A completed migration left its marker; an old folder that reappears later is removed.
TEST_F(MigrateData, OldFolderThatReappearsAfterAMigrationIsRemoved) {
    put(new_dir, "history.txt", "mới\r\n");
    put(new_dir, MARKER, MARKER_TEXT);
    put(old_dir, "gemini-key.bin", UserProtector::blob("lan", "AIza-again"));
    put(old_dir, "kalvoora.log", "log");
    EXPECT_EQ(migrate(), SKIPPED);
    EXPECT_FALSE(fs::exists(old_dir));
    EXPECT_EQ(base::read_file(new_dir / "history.txt"), "mới\r\n");
    EXPECT_FALSE(fs::exists(new_dir / "gemini-key.bin"));
}

// Each fault fails the migration: one ERROR line with the reason, every copied file removed,
// the old folder exactly as it was; the next start tries again and succeeds.
TEST_F(MigrateData, AFailureRemovesTheCopiesKeepsTheOldFolderAndIsRetried) {
    struct Case {
        const char* name;
        std::string reason;  // the expected failure text, or a part of it for system failures
        bool exact;
        std::function<void(const fs::path& new_dir)> arrange;  // makes the fault
        std::function<void(const fs::path& new_dir)> clear;    // takes it away for the retry
        ReadFile read;
        Decrypt decrypt;
    };
    const fs::path config_copy = new_dir / "config.json";
    const ReadFile corrupt_copy = [config_copy](const fs::path& path) {
        std::string bytes = base::read_file(path);
        if (path == config_copy) bytes.back() ^= 1;  // the copy reads back one bit off
        return bytes;
    };
    const Decrypt only_old_decrypts = [this](const fs::path& path) -> std::optional<std::string> {
        if (path.parent_path() != old_dir) return std::nullopt;
        return keystore::DpapiKeyStore(path, &protector).get_key();
    };
    const auto none = [](const fs::path&) {};
    // A folder where a file must be written cannot be written as a file.
    const auto block = [](const char* name) {
        return [name](const fs::path& dir) { fs::create_directories(dir / name / "busy"); };
    };
    const auto unblock = [](const char* name) {
        return [name](const fs::path& dir) { fs::remove_all(dir / name); };
    };
    const Case cases[] = {
        {"read-back differs", "config.json: chep khong khop", true, none, none, corrupt_copy, {}},
        {"copied key does not decrypt", "openai-key.bin: khoa chep sang khong giai ma duoc", true,
         none, none, base::read_file, only_old_decrypts},
        {"temp file cannot be written",
         "history.txt.tmp",
         false,
         block("history.txt.tmp"),
         unblock("history.txt.tmp"),
         base::read_file,
         {}},
        {"marker cannot be written",
         MARKER,
         false,
         block(MARKER),
         unblock(MARKER),
         base::read_file,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(new_dir);
        fs::remove_all(old_dir);
        full_old_folder();
        c.arrange(new_dir);
        const auto before = snapshot(old_dir);
        testing::LogCapture capture;
        EXPECT_EQ(migrate_data(old_dir, new_dir, c.decrypt ? c.decrypt : decrypt, c.read), FAILED);
        EXPECT_EQ(snapshot(old_dir), before);
        for (const char* name : DATA_FILES) EXPECT_FALSE(fs::exists(new_dir / name)) << name;
        const auto errors = capture.messages(Level::error);
        ASSERT_EQ(errors.size(), 1u);
        const std::string head = "Chuyen du lieu Kalvo Ora -> Vozari loi (";
        const std::string tail = "): giu nguyen du lieu cu";
        if (c.exact) {
            EXPECT_EQ(errors[0], head + c.reason + tail);
        } else {
            EXPECT_EQ(errors[0].rfind(head, 0), 0u) << errors[0];
            EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
            EXPECT_EQ(errors[0].substr(errors[0].size() - tail.size()), tail) << errors[0];
        }
        EXPECT_TRUE(capture.messages(Level::info).empty());

        c.clear(new_dir);
        EXPECT_EQ(migrate(), MIGRATED);
        EXPECT_FALSE(fs::exists(old_dir));
        EXPECT_EQ(base::read_file(new_dir / "config.json"), before.at("config.json"));
    }
}

// A key that another Windows user saved never decrypts here: it is copied as it is, with one
// decrypt-failure line, and the migration completes.
TEST_F(MigrateData, AnotherUsersKeyIsCopiedWithOneDecryptFailureLine) {
    const std::string foreign = UserProtector::blob("minh", "sk-minh-0001");
    put(old_dir, "openai-key.bin", foreign);
    put(old_dir, "config.json", "{}");
    EXPECT_EQ(migrate(), MIGRATED);
    EXPECT_EQ(base::read_file(new_dir / "openai-key.bin"), foreign);
    const auto errors = messages(Level::error);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), DECRYPT_FAILURE), 1);
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_TRUE(log.has(Level::info, "Da chuyen 2 file du lieu tu Kalvo Ora sang Vozari"));
}

// Removing the old folder removes a link inside it as a link: the folder it points to, outside,
// keeps everything.
TEST_F(MigrateData, RemovingTheOldFolderNeverFollowsALink) {
    const fs::path outside = temp.path() / "Documents";
    put(outside, "keep.txt", "giữ lại");
    put(outside, "history.txt", "not the predecessor's");
    put(old_dir, "history.txt", "dòng\r\n");
    std::error_code ec;
    fs::create_directory_symlink(outside, old_dir / "Documents", ec);
    if (ec)
        GTEST_SKIP() << "no symbolic links here (" << ec.message() << "); see the junction test";
    fs::create_symlink(outside / "keep.txt", old_dir / "keep-link.txt", ec);

    EXPECT_EQ(migrate(), MIGRATED);
    EXPECT_FALSE(fs::exists(fs::symlink_status(old_dir)));
    EXPECT_EQ(snapshot(outside),
              (std::map<std::string, std::string>{{"history.txt", "not the predecessor's"},
                                                  {"keep.txt", "giữ lại"}}));
}

TEST(LegacyDataDir, UnderAppDataOrTheHomeFoldersRoamingFolder) {
    const fs::path roaming = base::home_dir() / "AppData" / "Roaming" / "KalvoOra";
    EXPECT_EQ(legacy_data_dir(std::nullopt), roaming);
    EXPECT_EQ(legacy_data_dir(std::string()), roaming);
    EXPECT_EQ(legacy_data_dir(std::string("/home/ngọc/AppData")),
              base::to_path("/home/ngọc/AppData") / "KalvoOra");
}

// ---- closing a running predecessor ----

// A predecessor whose mutexes exist until a given time on a fake clock that only the sleeps
// advance; it records every probe, kill and sleep.
class FakePredecessor {
  public:
    explicit FakePredecessor(std::vector<std::string> held, double ends_after_kill = -1)
        : held_(std::move(held)), ends_after_kill_(ends_after_kill) {}
    MutexProbe probe() {
        return [this](const std::string& name) {
            events.push_back("probe " + name);
            return running() && std::find(held_.begin(), held_.end(), name) != held_.end();
        };
    }
    std::function<void()> kill() {
        return [this] {
            events.push_back("kill");
            killed_at_ = now;
        };
    }
    base::Sleep sleep() {
        return [this](double s) {
            events.push_back("sleep");
            slept.push_back(s);
            now += s;
        };
    }
    long count(const std::string& event) const {
        return std::count(events.begin(), events.end(), event);
    }
    std::vector<std::string> events;
    std::vector<double> slept;
    double now = 0;

  private:
    bool running() const {
        return killed_at_ < 0 || ends_after_kill_ < 0 || now < killed_at_ + ends_after_kill_ - 1e-9;
    }
    std::vector<std::string> held_;
    double ends_after_kill_;
    double killed_at_ = -1;
};

const std::string FIRST = LEGACY_MUTEXES[0];
const std::string SECOND = LEGACY_MUTEXES[1];

TEST(ClearLegacyInstances, NoPredecessorMeansNoKillNoLineAndTrueAtOnce) {
    testing::LogCapture log;
    FakePredecessor none({});
    EXPECT_TRUE(clear_legacy_instances(none.probe(), none.kill(), none.sleep()));
    EXPECT_EQ(none.events, (std::vector<std::string>{"probe " + FIRST, "probe " + SECOND}));
    EXPECT_TRUE(log.records().empty());
}

// A predecessor that never ends, holding either name: one kill, 15 probes each followed by a
// 0.2 s sleep, a final probe, false. The second name is probed only when the first is absent.
TEST(ClearLegacyInstances, APredecessorThatIgnoresTheKillIsProbedFifteenTimesThenOnceMore) {
    struct Case {
        std::vector<std::string> held;
        std::vector<std::string> one_probe;  // the probes of one round
    };
    const Case cases[] = {
        {{FIRST}, {"probe " + FIRST}},
        {{SECOND}, {"probe " + FIRST, "probe " + SECOND}},
        {{FIRST, SECOND}, {"probe " + FIRST}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held.size() == 2 ? "both" : c.held[0]);
        testing::LogCapture log;
        FakePredecessor stubborn(c.held);
        EXPECT_FALSE(clear_legacy_instances(stubborn.probe(), stubborn.kill(), stubborn.sleep()));
        std::vector<std::string> expected = c.one_probe;
        expected.push_back("kill");
        for (int i = 0; i < 15; ++i) {
            expected.insert(expected.end(), c.one_probe.begin(), c.one_probe.end());
            expected.push_back("sleep");
        }
        expected.insert(expected.end(), c.one_probe.begin(), c.one_probe.end());
        EXPECT_EQ(stubborn.events, expected);
        EXPECT_EQ(stubborn.slept, std::vector<double>(15, 0.2));
        EXPECT_EQ(log.messages(Level::info),
                  std::vector<std::string>{"Ban cu Kalvo Ora dang chay -> tat"});
    }
}

TEST(ClearLegacyInstances, APredecessorEndingOneSecondAfterTheKillIsClearedAfterAboutOneSecond) {
    FakePredecessor slow({FIRST}, 1.0);
    EXPECT_TRUE(clear_legacy_instances(slow.probe(), slow.kill(), slow.sleep()));
    EXPECT_EQ(slow.count("kill"), 1);
    EXPECT_NEAR(slow.now, 1.0, 0.2 + 1e-9);
    EXPECT_LT(slow.count("sleep"), 15);
    ASSERT_FALSE(slow.events.empty());
    EXPECT_NE(slow.events.back(), "sleep") << "the last probe found it gone";
}

TEST(ClearLegacyInstances, TheLongestWaitSetsTheNumberOfProbes) {
    FakePredecessor stubborn({FIRST});
    EXPECT_FALSE(clear_legacy_instances(stubborn.probe(), stubborn.kill(), stubborn.sleep(), 1.0));
    EXPECT_EQ(stubborn.count("sleep"), 5);
    EXPECT_EQ(stubborn.count("probe " + FIRST), 1 + 5 + 1);
}

// A mutex seam where the predecessor's names exist with a given last error on opening.
class PredecessorMutexes : public instance::Mutexes {
  public:
    explicit PredecessorMutexes(unsigned long open_error) : open_error_(open_error) {}
    Result CreateMutexW(const std::string&) override { return {nullptr, 0}; }
    Result OpenMutexW(const std::string& name) override {
        opened.push_back(name);
        return {nullptr, open_error_};
    }
    void CloseHandle(void*) override {}
    std::vector<std::string> opened;

  private:
    unsigned long open_error_;
};

// An elevated predecessor's mutex cannot be opened (access denied): it counts as running, so
// the hand-over never reports it gone and start-up never migrates beside it. A name that is not
// found counts as absent.
TEST(ClearLegacyInstances, AMutexThatCannotBeOpenedCountsAsARunningPredecessor) {
    const struct {
        unsigned long error;
        bool cleared;
        int kills;
    } cases[] = {{instance::ERROR_ACCESS_DENIED_CODE, false, 1}, {2 /* not found */, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        PredecessorMutexes mutexes(c.error);
        int kills = 0;
        int sleeps = 0;
        const bool cleared = clear_legacy_instances(
            [&mutexes](const std::string& name) { return instance::mutex_exists(name, mutexes); },
            [&kills] { ++kills; }, [&sleeps](double) { ++sleeps; });
        EXPECT_EQ(cleared, c.cleared);
        EXPECT_EQ(kills, c.kills);
        EXPECT_EQ(sleeps, c.cleared ? 0 : 15);
        EXPECT_EQ(mutexes.opened.front(), FIRST);
    }
}

// ---- ending the predecessor's processes ----

TEST(KillLegacyExe, RunsTheSystemsTaskkillByItsFullPathForTheImageName) {
    testing::LogCapture log;
    fs::path program;
    std::vector<std::string> args;
    double timeout = 0;
    kill_legacy_exe([&](const fs::path& p, const std::vector<std::string>& a, double t) {
        program = p;
        args = a;
        timeout = t;
    });
    EXPECT_TRUE(program.is_absolute()) << base::path_text(program);
    EXPECT_EQ(program, system_program("taskkill.exe"));
    EXPECT_EQ(args, (std::vector<std::string>{"/F", "/IM", "KalvoOra.exe"}));
    EXPECT_EQ(timeout, 10.0);
    EXPECT_TRUE(log.records().empty());
}

// taskkill missing, refused or hanging past its 10 s: one WARNING with the image name and the
// failure's text, and nothing else.
TEST(KillLegacyExe, AFailureToRunItIsOneWarning) {
    const std::string failures[] = {"taskkill.exe chua xong sau 10 giay",
                                    "CreateProcessW C:\\Windows\\system32\\taskkill.exe"};
    for (const std::string& text : failures) {
        testing::LogCapture log;
        kill_legacy_exe([&text](const fs::path&, const std::vector<std::string>&, double) {
            throw std::runtime_error(text);
        });
        EXPECT_EQ(log.messages(Level::warning),
                  std::vector<std::string>{"Khong tat duoc KalvoOra.exe: " + text});
        EXPECT_EQ(log.records().size(), 1u);
    }
}

}  // namespace
}  // namespace kalvoora::legacy
