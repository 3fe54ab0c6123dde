#include "kalvoora/logsetup.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include "kalvoora/base.h"

namespace kalvoora::logsetup {
namespace {

// The file output: one lock around formatting, rotation and writing, so that records from
// different threads never interleave.
struct FileOutput {
    std::mutex lock;
    std::filesystem::path path;
    std::ofstream out;
    long long size = 0;
    bool open = false;
    std::function<void(const Record&)> observer;
};

FileOutput& output() {
    // Never destroyed: threads may still log while the process ends.
    static auto* o = new FileOutput;
    return *o;
}

std::mutex& secrets_lock() {
    static auto* m = new std::mutex;
    return *m;
}
std::set<std::string>& secrets() {
    static auto* s = new std::set<std::string>;
    return *s;
}

bool key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '*' || c == '.';
}

// Length of the vendor prefix starting at `i`, or 0.
size_t key_prefix_at(std::string_view s, size_t i) {
    for (std::string_view p : {std::string_view("sk-"), std::string_view("AIza"), std::string_view("AQ.")}) {
        if (s.substr(i, p.size()) == p) return p.size();
    }
    return 0;
}

// Every secret is looked for in the text as it came, and the places found are merged before
// anything is replaced. Replacing one secret after another would let a shorter one cut a longer
// one that starts with it, holds it or overlaps it, and the rest of the longer one would reach
// the log (a user who pastes a cut-short key and then the whole key has both registered).
// Places that only touch stay apart: each occurrence is one "***".
std::string mask_secrets(std::string_view text, const std::vector<std::string>& known) {
    std::vector<std::pair<size_t, size_t>> spans;  // [begin, end) of every occurrence
    for (const std::string& secret : known) {
        for (size_t at = text.find(secret); at != std::string_view::npos;
             at = text.find(secret, at + 1))
            spans.emplace_back(at, at + secret.size());
    }
    std::sort(spans.begin(), spans.end());
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (size_t i = 0; i < spans.size();) {
        const size_t begin = spans[i].first;
        size_t end = spans[i].second;
        for (++i; i < spans.size() && spans[i].first < end; ++i)
            end = std::max(end, spans[i].second);
        out.append(text.substr(copied, begin - copied));
        out += "***";
        copied = end;
    }
    out.append(text.substr(copied));
    return out;
}

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                              std::free);
    return status == 0 && d ? std::string(d.get()) : std::string(name);
}

void describe_into(std::exception_ptr failure, std::string& out, int depth) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        out += demangle(typeid(e).name()) + ": " + e.what();
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            if (depth < 8) {
                out += "\r\nCaused by: ";
                describe_into(std::current_exception(), out, depth + 1);
            }
        }
    } catch (...) {
        const std::type_info* t = abi::__cxa_current_exception_type();
        out += t != nullptr ? demangle(t->name()) + ": (not a std::exception)" : "unknown failure";
    }
}

std::string vformat(const char* fmt, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return fmt;
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, args);
    big.resize(static_cast<size_t>(n));
    return big;
}

// Rotation: a non-empty file that would reach the limit with this record moves to ".1".
void rotate_if_needed(FileOutput& o, long long record_bytes) {
    if (o.size <= 0 || o.size + record_bytes < MAX_BYTES) return;
    o.out.close();
    std::filesystem::path backup = o.path;
    backup += ".1";
    std::error_code ec;
    std::filesystem::remove(backup, ec);
    try {
        base::replace_file(o.path, backup);
    } catch (const std::exception&) {
        // The old file stays; appending goes on rather than losing the record.
    }
    o.out.open(o.path, std::ios::binary | std::ios::app);
    o.size = static_cast<long long>(std::filesystem::file_size(o.path, ec));
    if (ec) o.size = 0;
}

void write_record(Level level, const std::string& logger, const std::string& message,
                  std::exception_ptr failure) {
    FileOutput& o = output();
    std::lock_guard<std::mutex> guard(o.lock);
    std::string line = format_time_now() + " " + format_level(level) + " " + logger + ": " + message;
    if (failure) line += "\r\n" + describe_failure(failure);
    line = redact(line);
    if (o.observer) {
        try {
            o.observer(Record{level, logger, redact(message), line});
        } catch (...) {
        }
    }
    if (!o.open) return;
    const std::string bytes = line + "\r\n";
    rotate_if_needed(o, static_cast<long long>(bytes.size()));
    o.out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    o.out.flush();
    if (o.out) {
        o.size += static_cast<long long>(bytes.size());
    } else {
        o.out.clear();  // a full disk or a locked file loses this record, nothing else
    }
}

}  // namespace

void Logger::log(Level level, std::exception_ptr failure, const char* fmt, va_list args) const {
    write_record(level, name_, vformat(fmt, args), failure);
}

void Logger::info(const char* fmt, ...) const {
    va_list a;
    va_start(a, fmt);
    log(Level::info, nullptr, fmt, a);
    va_end(a);
}

void Logger::warning(const char* fmt, ...) const {
    va_list a;
    va_start(a, fmt);
    log(Level::warning, nullptr, fmt, a);
    va_end(a);
}

void Logger::error(const char* fmt, ...) const {
    va_list a;
    va_start(a, fmt);
    log(Level::error, nullptr, fmt, a);
    va_end(a);
}

void Logger::exception(std::exception_ptr failure, const char* fmt, ...) const {
    va_list a;
    va_start(a, fmt);
    log(Level::error, failure, fmt, a);
    va_end(a);
}

std::string format_level(Level level) {
    switch (level) {
        case Level::info: return "INFO";
        case Level::warning: return "WARNING";
        case Level::error: return "ERROR";
    }
    return "INFO";
}

std::string format_time_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    static std::mutex time_lock;  // std::localtime shares one buffer
    std::tm tm{};
    {
        std::lock_guard<std::mutex> g(time_lock);
        tm = *std::localtime(&t);
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d,%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

void setup_logging(const std::filesystem::path& log_path) {
    FileOutput& o = output();
    {
        std::lock_guard<std::mutex> guard(o.lock);
        // A second set-up replaces the output instead of doubling the lines.
        if (o.open) o.out.close();
        o.path = log_path;
        o.out.open(log_path, std::ios::binary | std::ios::app);
        o.open = static_cast<bool>(o.out);
        std::error_code ec;
        o.size = static_cast<long long>(std::filesystem::file_size(log_path, ec));
        if (ec) o.size = 0;
    }
    // The program links no library with loggers of its own (HTTP, images, WebSockets are ours),
    // so there is no third-party chatter to limit to WARNING.
    std::set_terminate([] {
        if (auto failure = std::current_exception()) log_uncaught(failure);
        flush();
        std::abort();
    });
}

void register_secret(std::optional<std::string_view> value) {
    if (!value || value->size() < 8) return;
    std::lock_guard<std::mutex> guard(secrets_lock());
    secrets().emplace(*value);
}

std::string redact(std::string_view text) {
    std::vector<std::string> known;
    {
        std::lock_guard<std::mutex> guard(secrets_lock());
        known.assign(secrets().begin(), secrets().end());
    }
    return redact_with(text, known);
}

std::string redact_with(std::string_view text, const std::vector<std::string>& known) {
    const std::string s = mask_secrets(text, known);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t prefix = key_prefix_at(s, i);
        if (prefix > 0) {
            size_t end = i + prefix;
            while (end < s.size() && key_char(s[end])) ++end;
            if (end - (i + prefix) >= 4) {
                out.append(s, i, 4);
                out += "***";
                i = end;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

std::string describe_failure(std::exception_ptr failure) {
    std::string out;
    if (!failure) return out;
    describe_into(failure, out, 0);
    for (const std::string& frame : base::stack_trace(2)) out += "\r\n" + frame;
    return out;
}

void log_uncaught(std::exception_ptr failure) {
    Logger("kalvoora").exception(failure, "Loi khong bat duoc");
}

void log_thread_failure(const std::string& thread_name, std::exception_ptr failure) {
    Logger("kalvoora").exception(failure, "Loi trong luong %s",
                                 thread_name.empty() ? "?" : thread_name.c_str());
}

void flush() {
    FileOutput& o = output();
    std::lock_guard<std::mutex> guard(o.lock);
    if (o.open) o.out.flush();
}

void set_observer(std::function<void(const Record&)> observer) {
    FileOutput& o = output();
    std::lock_guard<std::mutex> guard(o.lock);
    o.observer = std::move(observer);
}

}  // namespace kalvoora::logsetup
