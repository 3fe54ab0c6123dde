// The history file: one line per pasted text, newest last, "time | label | text".
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvoora::history {

inline constexpr std::string_view SEP = " | ";

// Adds one entry stamped with `when` (local time; now when absent) and keeps the last
// `max_entries` (a fraction is truncated; 0 or less keeps every line). The file is rewritten
// through "<name>.tmp" and one rename. Failures reach the caller; the old file then stays.
void append(const std::filesystem::path& path, std::string_view label, std::string_view text,
            double max_entries = 200,
            std::optional<std::chrono::system_clock::time_point> when = std::nullopt);
// Creates an empty history file when there is none, under the unit's lock: a line an append
// has just written is never cut. Failures reach the caller.
void create(const std::filesystem::path& path);
// The unescaped text of the last line that has three fields, or nullopt.
std::optional<std::string> last_text(const std::filesystem::path& path);
// The number of non-blank lines.
int count(const std::filesystem::path& path);

// The text field's escaping: backslash doubled, every line break as backslash + "n".
std::string _escape(std::string_view text);
std::string _unescape(std::string_view text);
// Lines of the file: BOM dropped, split at CR LF, LF or CR, blank lines left out.
std::vector<std::string> _read_lines(const std::filesystem::path& path);
// Runs `hook` inside every later append, once it holds the unit's lock and before it reads the
// file (nullptr: none). For tests that hold an append half-way; set it while no append runs.
void _set_append_hook(std::function<void()> hook);
// "YYYY-MM-DD HH:MM:SS" in local time.
std::string _time_stamp(std::chrono::system_clock::time_point when);
// The local broken-down time (thread-safe; one file per platform).
std::tm _local_time(std::time_t when);

}  // namespace kalvoora::history
