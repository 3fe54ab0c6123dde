// A process killed in the middle of saving leaves every file whole: a child saves config.json,
// the history and a key file over and over and is killed (SIGKILL) at random moments; after each
// kill every file must be the version before the save that was cut or the version after it,
// byte for byte. Natively only: it forks.
#if !defined(_WIN32)

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kalvoora/base.h"
#include "kalvoora/config.h"
#include "kalvoora/history.h"
#include "kalvoora/keystore.h"
#include "test_support.h"

namespace kalvoora {
namespace {

using testing::TempDir;

constexpr int SAVES = 1000;           // completed saves, all files together
// On a loaded machine (a sanitized fork is slow) the round ends after TIME_BUDGET seconds once it
// has MIN_SAVES and MIN_MID_SAVE kills during a save, well inside the test's time-out.
constexpr double TIME_BUDGET = 60;
constexpr int MIN_SAVES = 200;
constexpr int MIN_MID_SAVE = 50;
constexpr int HISTORY_LINES = 20;     // small, so that most appends also drop the oldest line
constexpr int CHILD_MAX_SAVES = 400;  // a child whose parent is gone still ends on its own
constexpr double REAP_SECONDS = 10;

enum Kind { CONFIG, HISTORY, KEY, KINDS };
constexpr std::array<const char*, KINDS> KIND_NAMES = {"config.json", "history", "key file"};

// Written by the child, read by the parent after the kill: the last version of each file whose
// save returned, and whether a save was under way when the signal came.
struct Progress {
    std::atomic<int> done[KINDS];
    std::atomic<int> saving;  // the kind being saved, or -1
    std::atomic<int> turn;    // saves begun and ended, all children together: whose turn it is
};
static_assert(std::atomic<int>::is_always_lock_free);

// A protector whose blob is not the clear key (the key must never be on disk in clear).
class FlipProtector : public keystore::Protector {
  public:
    static constexpr std::string_view MARK = "FLIP";
    std::string protect(std::string_view clear) override { return std::string(MARK) + flip(clear); }
    std::string unprotect(std::string_view blob) override {
        if (!blob.starts_with(MARK)) throw keystore::DpapiError("CryptUnprotectData", 13);
        return flip(blob.substr(MARK.size()));
    }
    static std::string flip(std::string_view bytes) {
        std::string out(bytes);
        for (char& c : out) c = static_cast<char>(c ^ 0x5A);
        return out;
    }
};

// The contents of version `v`; lengths vary from version to version, so a file cut short or
// mixed from two versions never passes for a whole one.
std::string padding(int v) {
    return std::string(static_cast<size_t>(200 + (v * 7919) % 3000), char('a' + v % 26));
}

config::Settings settings_version(int v) {
    config::Settings s(config::DEFAULTS());
    s.set("mode", v % 2 ? config::MODE_RAW : config::MODE_CLEAN);
    s.set("kill_test_version", v);
    s.set("kill_test_padding", padding(v));
    return s;
}
std::string config_bytes(int v) {
    return config::serialize(config::_to_file(settings_version(v).snapshot()));
}

const auto HISTORY_TIME = std::chrono::system_clock::from_time_t(1'700'000'000);
std::string history_text(int v) {
    return "lần đọc số " + std::to_string(v) + "\n" + padding(v);
}
std::string history_line(int v) {
    return history::_time_stamp(HISTORY_TIME) + std::string(history::SEP) + "Viết gọn · Gemini" +
           std::string(history::SEP) + history::_escape(history_text(v));
}
std::string history_bytes(int v) {
    std::string out;
    for (int i = std::max(1, v - HISTORY_LINES + 1); i <= v; ++i) out += history_line(i) + "\r\n";
    return out;
}

std::string key_version(int v) {
    return "sk-killtest-" + std::to_string(v) + "-" + padding(v).substr(0, v % 40);
}

struct Files {
    std::filesystem::path folder;
    std::filesystem::path config() const { return config::config_path(folder); }
    std::filesystem::path history() const { return folder / "history.txt"; }
    std::filesystem::path key() const { return folder / "openai-key.bin"; }
};

void save(Kind kind, int v, const Files& files) {
    switch (kind) {
        case CONFIG:
            config::save_config(settings_version(v), files.folder);
            break;
        case HISTORY:
            history::append(files.history(), "Viết gọn · Gemini", history_text(v), HISTORY_LINES,
                            HISTORY_TIME);
            break;
        case KEY: {
            FlipProtector protector;
            keystore::DpapiKeyStore(files.key(), &protector).save_key(key_version(v));
            break;
        }
        case KINDS:
            break;
    }
}

// The child's whole life: save the next version of each file in turn until killed.
[[noreturn]] void child(Progress& progress, const Files& files) {
    for (int n = 0; n < CHILD_MAX_SAVES; ++n) {
        const auto kind = static_cast<Kind>(progress.turn.load() % KINDS);
        const int v = progress.done[kind].load() + 1;
        progress.saving = kind;
        save(kind, v, files);
        progress.done[kind] = v;
        progress.saving = -1;
        ++progress.turn;
    }
    _exit(0);
}

// The version a file holds, when it is exactly one of `candidates`; -1 otherwise.
int version_of(Kind kind, const Files& files, const std::vector<int>& candidates) {
    std::string bytes;
    try {
        bytes = base::read_file(kind == CONFIG    ? files.config()
                                : kind == HISTORY ? files.history()
                                                  : files.key());
    } catch (const std::exception&) {
        return -1;  // gone
    }
    for (int v : candidates) {
        const std::string want = kind == CONFIG    ? config_bytes(v)
                                 : kind == HISTORY ? history_bytes(v)
                                                   : FlipProtector().protect(key_version(v));
        if (bytes == want) return v;
    }
    return -1;
}

// Waits (bounded) for the killed child; false when it did not end.
bool reap(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(REAP_SECONDS);
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

TEST(FilesKilledWhileSaving, EveryFileIsTheOldOrTheNewVersion) {
    TempDir dir;
    const Files files{dir.path()};
    auto* progress = static_cast<Progress*>(
        mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(progress, MAP_FAILED);
    for (auto& d : progress->done) d = 1;
    progress->saving = -1;
    progress->turn = 0;
    for (int k = 0; k < KINDS; ++k) save(static_cast<Kind>(k), 1, files);  // version 1 of each

    std::mt19937 rng(20261221);
    // Kill moments spread over a child's first twenty or so saves (one with its fsync takes about
    // a millisecond here); a fork of this sanitized process costs far more than a save, so each
    // child should do a good many.
    std::uniform_int_distribution<int> delay_us(0, 40000);
    int kills = 0, files_checked = 0, mid_save = 0, new_found = 0, completed = 0;
    std::array<int, KINDS> before{};
    for (int k = 0; k < KINDS; ++k) before[k] = progress->done[k];
    const auto started = std::chrono::steady_clock::now();
    const auto over_budget = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() >
                   TIME_BUDGET &&
               completed >= MIN_SAVES && mid_save >= MIN_MID_SAVE;
    };
    while (completed < SAVES && !over_budget()) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0) << "fork failed";
        if (pid == 0) child(*progress, files);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        kill(pid, SIGKILL);
        ASSERT_TRUE(reap(pid)) << "the killed child did not end";
        ++kills;
        mid_save += progress->saving.load() >= 0;
        // The save that was cut may or may not have reached its rename before the signal.
        for (int k = 0; k < KINDS; ++k) {
            const int old_v = progress->done[k];
            const int found = version_of(static_cast<Kind>(k), files, {old_v, old_v + 1});
            ++files_checked;
            ASSERT_NE(found, -1) << KIND_NAMES[k] << " is neither version " << old_v << " nor "
                                 << old_v + 1 << " after kill " << kills;
            new_found += found != old_v;
            progress->done[k] = found;  // the next child goes on from what is on disk
        }
        if (progress->saving >= 0)
            ++progress->turn;  // the cut save's kind is done or redone: go on
        progress->saving = -1;
        completed = 0;
        for (int k = 0; k < KINDS; ++k) completed += progress->done[k] - before[k];
    }
    EXPECT_GE(mid_save, std::min(MIN_MID_SAVE, kills / 4))
        << "too few kills landed during a save to show anything";
    const config::Settings loaded = config::load_config(files.folder);
    EXPECT_EQ(loaded.get("kill_test_version"), progress->done[CONFIG].load());
    EXPECT_EQ(history::count(files.history()),
              std::min(HISTORY_LINES, progress->done[HISTORY].load()));
    FlipProtector protector;
    EXPECT_EQ(keystore::DpapiKeyStore(files.key(), &protector).get_key(),
              key_version(progress->done[KEY]));
    std::printf(
        "[ kill test ] %d saves, %d kills (%d during a save, %d right after a rename), %d files "
        "checked\n",
        completed, kills, mid_save, new_found, files_checked);
    ::testing::Test::RecordProperty("kills", kills);
    ::testing::Test::RecordProperty("files_checked", files_checked);
    // No version of the key is in clear in what the children left behind.
    testing::SecretScan secrets(files.folder);
    for (int v = 1; v <= progress->done[KEY] + 1; ++v) secrets.key(key_version(v));
    secrets.expect_clean();
    munmap(progress, sizeof(Progress));
}

}  // namespace
}  // namespace kalvoora

#endif  // !_WIN32
