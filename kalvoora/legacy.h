// The hand-over from the predecessor program, Kalvo Ora: end a running copy of it, and move its
// data folder (keys, settings, history) into this program's one, verified file by file.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kalvoora/base.h"

namespace kalvoora::legacy {

inline constexpr const char* LEGACY_DIR_NAME = "KalvoOra";
inline constexpr const char* LEGACY_EXE = "KalvoOra.exe";
inline constexpr std::array<const char*, 2> LEGACY_MUTEXES = {"Local\\KalvoOra_SingleInstance",
                                                              "Local\\KalvoOra_SingleInstance_v1"};
// In the order of copying.
inline constexpr std::array<const char*, 4> DATA_FILES = {"openai-key.bin", "gemini-key.bin",
                                                          "config.json", "history.txt"};
inline constexpr std::array<const char*, 2> KEY_FILES = {"openai-key.bin", "gemini-key.bin"};
inline constexpr const char* MARKER = ".migrated-from-kalvoora";
// "%APPDATA%" stands in it literally.
inline constexpr const char* MARKER_TEXT = "Du lieu da chuyen tu %APPDATA%\\KalvoOra\r\n";

// Results of migrate_data.
inline constexpr const char* NONE = "none";          // no predecessor data; nothing done
inline constexpr const char* MIGRATED = "migrated";  // all copied and verified; old folder gone
inline constexpr const char* SKIPPED = "skipped";    // the new folder already holds data
inline constexpr const char* FAILED = "failed";      // copied files removed; old folder kept

inline constexpr double KILL_TIMEOUT_SECONDS = 10.0;
inline constexpr double PROBE_INTERVAL_SECONDS = 0.2;

// The predecessor's data folder, under APPDATA or, when that is absent or empty, under the
// home folder's AppData\Roaming.
std::filesystem::path legacy_data_dir(const std::optional<std::string>& appdata);

// Reads the key file at a path and gives its key, or none when it yields no key.
using Decrypt = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// How a migration reads a whole file (tests replace it to show a copy that reads back wrong).
using ReadFile = std::function<std::string(const std::filesystem::path&)>;

// Copies the data files from old_dir into new_dir, each through "<name>.tmp" and one rename,
// read back and compared; key files must still decrypt after copying when they did before.
// Returns NONE, MIGRATED, SKIPPED or FAILED; never throws.
std::string migrate_data(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir,
                         const Decrypt& decrypt = {}, const ReadFile& read = base::read_file);

// Removes a folder and everything in it without ever following a link: a symbolic link or a
// junction inside is removed as a link, what it points to stays. Failures are ignored.
void remove_tree(const std::filesystem::path& folder);

// Runs a program without a console window, its output discarded, and waits for it at most
// `timeout` seconds (a program still running then is ended). Its exit status is not examined.
// Throws, with the failure's text, when it cannot be started or does not finish in time.
using RunHidden = std::function<void(const std::filesystem::path& program,
                                     const std::vector<std::string>& args, double timeout)>;
void run_hidden(const std::filesystem::path& program, const std::vector<std::string>& args,
                double timeout);
// A program of the system folder by its full path (never found through the search path, so a
// file of that name beside this program is never the one started).
std::filesystem::path system_program(const std::string& file_name);

// Ends every running process of the predecessor's image name with the system's taskkill. A
// failure to run it, or one that does not finish within 10 s, is one WARNING line.
void kill_legacy_exe(const RunHidden& run);
void kill_legacy_exe();

// Tells whether a mutex of that name exists (instance::mutex_exists: one the caller may not open
// counts as existing).
using MutexProbe = std::function<bool(const std::string& name)>;

// Ends a running predecessor if there is one: true when none runs any more.
bool clear_legacy_instances(
    const MutexProbe& probe, const std::function<void()>& kill = [] { kill_legacy_exe(); },
    const base::Sleep& sleep = base::sleep_seconds, double max_wait = 3.0);

}  // namespace kalvoora::legacy
