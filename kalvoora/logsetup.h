// The rotating, redacted log file.
#pragma once

#include <cstdarg>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__MINGW32__)
#define VOZARI_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define VOZARI_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif

namespace kalvoora::logsetup {

enum class Level { info, warning, error };

// A named logger ("kalvoora", "kalvoora.config", ...). Messages are printf-style. It holds
// only the literal's address, so a logger at namespace scope has nothing to destroy at exit
// while a background thread may still be logging through it.
class Logger {
public:
    constexpr explicit Logger(const char* name) : name_(name) {}
    void info(const char* fmt, ...) const VOZARI_PRINTF(2, 3);
    void warning(const char* fmt, ...) const VOZARI_PRINTF(2, 3);
    void error(const char* fmt, ...) const VOZARI_PRINTF(2, 3);
    // ERROR record that carries a failure: its description and trace follow on the next lines.
    void exception(std::exception_ptr failure, const char* fmt, ...) const VOZARI_PRINTF(3, 4);
    void log(Level level, std::exception_ptr failure, const char* fmt, va_list args) const;
    std::string name() const { return name_; }

private:
    const char* name_;
};

void setup_logging(const std::filesystem::path& log_path);
void register_secret(std::optional<std::string_view> value);
std::string redact(std::string_view text);
// `redact` with these secrets in place of the registered ones (tests and fuzzing: the registered
// set only grows).
std::string redact_with(std::string_view text, const std::vector<std::string>& known);

// "<type>: <message>" for a failure, followed by trace lines where the platform gives them.
std::string describe_failure(std::exception_ptr failure);
std::string format_level(Level level);

// The last-resort handlers.
void log_uncaught(std::exception_ptr failure);  // "Loi khong bat duoc"
void log_thread_failure(const std::string& thread_name, std::exception_ptr failure);

void flush();

// Tests: every record (after redaction) is also given to this observer. Empty to remove.
struct Record {
    Level level;
    std::string logger;
    std::string message;  // the message alone, placeholders filled in, redacted
    std::string line;     // the whole formatted record as written (without the final CR LF)
};
void set_observer(std::function<void(const Record&)> observer);

// Format and rotation details are exposed for tests.
inline constexpr long long MAX_BYTES = 1'000'000;
std::string format_time_now();  // "YYYY-MM-DD HH:MM:SS,mmm" local time

}  // namespace kalvoora::logsetup
