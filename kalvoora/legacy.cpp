#include "kalvoora/legacy.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "kalvoora/keystore.h"
#include "kalvoora/logsetup.h"

namespace kalvoora::legacy {
namespace {

namespace fs = std::filesystem;

const logsetup::Logger log{"kalvoora.legacy"};

bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// A folder holds data when at least one of the data files is in it.
bool holds_data(const fs::path& folder) {
    return std::any_of(DATA_FILES.begin(), DATA_FILES.end(),
                       [&folder](const char* name) { return present(folder / name); });
}

bool is_key_file(const std::string& name) {
    return std::find(KEY_FILES.begin(), KEY_FILES.end(), name) != KEY_FILES.end();
}

bool yields_key(const Decrypt& decrypt, const fs::path& path) {
    std::optional<std::string> key = decrypt(path);
    if (!key) return false;
    keystore::wipe(*key);
    return true;
}

// Probes the names in order; the second only when the first does not exist.
bool predecessor_runs(const MutexProbe& probe) {
    return std::any_of(LEGACY_MUTEXES.begin(), LEGACY_MUTEXES.end(),
                       [&probe](const char* name) { return probe(name); });
}

}  // namespace

fs::path legacy_data_dir(const std::optional<std::string>& appdata) {
    const fs::path base_folder = appdata && !appdata->empty()
                                     ? base::to_path(*appdata)
                                     : base::home_dir() / "AppData" / "Roaming";
    return base_folder / LEGACY_DIR_NAME;
}

std::string migrate_data(const fs::path& old_dir, const fs::path& new_dir, const Decrypt& decrypt,
                         const ReadFile& read) {
    std::error_code ec;
    if (!fs::is_directory(old_dir, ec) || !holds_data(old_dir)) return NONE;
    if (holds_data(new_dir)) {
        // The marker says an earlier migration completed: what reappeared is a leftover.
        if (present(new_dir / MARKER)) remove_tree(old_dir);
        return SKIPPED;
    }
    std::vector<fs::path> copied;
    try {
        fs::create_directories(new_dir);
        for (const char* file : DATA_FILES) {
            const std::string name = file;
            const fs::path from = old_dir / name;
            if (!present(from)) continue;
            const std::string bytes = read(from);
            const fs::path to = new_dir / name;
            const fs::path temp = new_dir / (name + ".tmp");
            base::replace_file_contents(to, temp, bytes);
            copied.push_back(to);
            if (read(to) != bytes) throw std::runtime_error(name + ": chep khong khop");
            // An old key that does not decrypt here (another Windows user's) is copied as it is.
            if (decrypt && is_key_file(name) && yields_key(decrypt, from) &&
                !yields_key(decrypt, to)) {
                throw std::runtime_error(name + ": khoa chep sang khong giai ma duoc");
            }
        }
        base::write_file(new_dir / MARKER, MARKER_TEXT);
    } catch (const std::exception& e) {
        log.error("Chuyen du lieu Kalvo Ora -> Vozari loi (%s): giu nguyen du lieu cu", e.what());
        for (const fs::path& path : copied) fs::remove(path, ec);
        return FAILED;
    }
    // Also takes what was never migrated, such as the predecessor's log.
    remove_tree(old_dir);
    log.info("Da chuyen %d file du lieu tu Kalvo Ora sang Vozari", static_cast<int>(copied.size()));
    return MIGRATED;
}

void kill_legacy_exe(const RunHidden& run) {
    try {
        run(system_program("taskkill.exe"), {"/F", "/IM", LEGACY_EXE}, KILL_TIMEOUT_SECONDS);
    } catch (const std::exception& e) {
        log.warning("Khong tat duoc %s: %s", LEGACY_EXE, e.what());
    }
}

void kill_legacy_exe() {
    kill_legacy_exe(run_hidden);
}

bool clear_legacy_instances(const MutexProbe& probe, const std::function<void()>& kill,
                            const base::Sleep& sleep, double max_wait) {
    if (!predecessor_runs(probe)) return true;
    log.info("Ban cu Kalvo Ora dang chay -> tat");
    kill();
    // The steps are summed, not counted: with 3.0 s the sum passes 3.0 after the 15th step.
    for (double waited = 0.0; waited < max_wait; waited += PROBE_INTERVAL_SECONDS) {
        if (!predecessor_runs(probe)) return true;
        sleep(PROBE_INTERVAL_SECONDS);
    }
    return !predecessor_runs(probe);
}

}  // namespace kalvoora::legacy
