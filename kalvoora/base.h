// Small shared helpers that are not a unit of their own: UTF-8 <-> UTF-16, file paths from UTF-8,
// clocks, and the one helper that starts named threads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kalvoora::base {

// Invalid UTF-8 (or unpaired surrogates) become U+FFFD; these never throw.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
bool is_valid_utf8(std::string_view text);
std::string sanitize_utf8(std::string_view text);

// Standard base64 with padding: how many characters `n` bytes take, and the writing of them to
// `out`, which has room for that many (no terminator is written).
constexpr std::size_t base64_size(std::size_t n) {
    return (n + 2) / 3 * 4;
}
void write_base64(const unsigned char* bytes, std::size_t n, char* out);

// std::filesystem takes narrow strings in the ANSI code page on Windows; always go through these.
std::filesystem::path to_path(std::string_view utf8);
std::string path_text(const std::filesystem::path& path);

// Whole file as bytes; throws std::system_error / std::runtime_error on failure.
std::string read_file(const std::filesystem::path& path);
// Writes bytes to `path` (truncating); throws on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Writes bytes to `path` (truncating) and forces them to the disk (fsync, FlushFileBuffers)
// before it returns; throws std::system_error on failure.
void write_file_synced(const std::filesystem::path& path, std::string_view bytes);
// Replaces the content of `target` atomically: `bytes` go to `temp` (in the same folder), reach
// the disk, and only then is `temp` moved over `target`, so that after a power loss `target`
// holds the old content or the new one. Throws on failure; `temp` may then remain.
void replace_file_contents(const std::filesystem::path& target, const std::filesystem::path& temp,
                           std::string_view bytes);

// Moves `from` over `to` in one step (the target is replaced if it exists); throws
// std::system_error on failure. Every atomic file replacement goes through this.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// UTF-8 value of an environment variable, or nullopt when unset.
std::optional<std::string> get_env(const std::string& name);
std::filesystem::path home_dir();
std::filesystem::path executable_path();

// "module+0xoffset" lines of the caller's stack, where the platform gives them cheaply.
std::vector<std::string> stack_trace(int skip = 0);

// Replaceable time: seconds on a monotonic clock, and a sleep.
using Clock = std::function<double()>;
using Sleep = std::function<void(double)>;
double monotonic_seconds();
void sleep_seconds(double seconds);

// Starts a named thread whose body runs inside a guard that logs an escaping exception as
// "Loi trong luong <name>" and ends only that thread.
std::thread start_thread(std::string name, std::function<void()> body);
void set_thread_name(const std::string& name);
std::string thread_name();  // "?" when the thread was not started through start_thread

// Ends the process at once, without running static destructors (objects that background
// threads may still use). The log is flushed first.
[[noreturn]] void end_process(int status);

}  // namespace kalvoora::base
