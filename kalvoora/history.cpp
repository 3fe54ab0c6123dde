// The history file. One lock for the whole unit serialises every read and every rewrite, so
// a reader never sees half of an append.
#include "kalvoora/history.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

#include <utf8proc.h>

#include "kalvoora/base.h"

namespace kalvoora::history {
namespace {

std::mutex _lock;
std::function<void()> _append_hook;

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// Unicode White_Space: separators and the control characters tab .. carriage return, NEL.
bool is_blank(std::string_view line) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(line.data());
    auto left = static_cast<utf8proc_ssize_t>(line.size());
    while (left > 0) {
        utf8proc_int32_t c = 0;
        const auto n = utf8proc_iterate(p, left, &c);
        if (n <= 0) return false;
        const auto cat = utf8proc_category(c);
        const bool space = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 ||
                           cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL ||
                           cat == UTF8PROC_CATEGORY_ZP;
        if (!space) return false;
        p += n;
        left -= n;
    }
    return true;
}

std::vector<std::string> read_lines_unlocked(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return {};
    // A file edited by hand in another encoding must not stop every later append: bytes that
    // are not UTF-8 are read as U+FFFD.
    std::string content = base::sanitize_utf8(base::read_file(path));
    if (content.starts_with(BOM)) content.erase(0, BOM.size());
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        const size_t at = content.find_first_of("\r\n", start);
        const size_t end = at == std::string::npos ? content.size() : at;
        std::string line = content.substr(start, end - start);
        if (!line.empty() && !is_blank(line)) lines.push_back(std::move(line));
        if (at == std::string::npos) break;
        start = at + ((content[at] == '\r' && at + 1 < content.size() && content[at + 1] == '\n') ? 2 : 1);
    }
    return lines;
}

}  // namespace

std::string _escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += "\\n";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string _unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            out += text[i] == 'n' ? '\n' : text[i];
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string> _read_lines(const std::filesystem::path& path) {
    std::lock_guard<std::mutex> hold(_lock);
    return read_lines_unlocked(path);
}

void _set_append_hook(std::function<void()> hook) { _append_hook = std::move(hook); }

std::string _time_stamp(std::chrono::system_clock::time_point when) {
    const std::tm t = _local_time(std::chrono::system_clock::to_time_t(when));
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

void append(const std::filesystem::path& path, std::string_view label, std::string_view text,
            double max_entries, std::optional<std::chrono::system_clock::time_point> when) {
    // Bytes that are not UTF-8 become U+FFFD here as they would at the next read: written
    // unchanged they would leave the file invalid until some later rewrite.
    std::string line = _time_stamp(when.value_or(std::chrono::system_clock::now()));
    line += SEP;
    line += base::sanitize_utf8(label);
    line += SEP;
    line += _escape(base::sanitize_utf8(text));

    std::lock_guard<std::mutex> hold(_lock);
    if (_append_hook) _append_hook();
    std::vector<std::string> lines = read_lines_unlocked(path);
    lines.push_back(std::move(line));
    // The setting may hold a fraction: the whole part is the limit.
    const double limit = std::trunc(max_entries);
    if (limit > 0 && limit < static_cast<double>(lines.size()))
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(limit));

    // A first line that starts with U+FEFF would be taken for a byte-order mark at the next
    // read and lose that character: a real mark in front keeps it.
    std::string content;
    if (lines.front().starts_with(BOM)) content = BOM;
    for (const auto& l : lines) {
        content += l;
        content += "\r\n";
    }
    std::filesystem::path temp = path;
    temp += ".tmp";
    base::replace_file_contents(path, temp, content);
}

void create(const std::filesystem::path& path) {
    std::lock_guard<std::mutex> hold(_lock);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) base::write_file(path, "");
}

std::optional<std::string> last_text(const std::filesystem::path& path) {
    const std::vector<std::string> lines = _read_lines(path);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const size_t first = it->find(SEP);
        if (first == std::string::npos) continue;
        const size_t second = it->find(SEP, first + SEP.size());
        if (second == std::string::npos) continue;
        return _unescape(std::string_view(*it).substr(second + SEP.size()));
    }
    return std::nullopt;
}

int count(const std::filesystem::path& path) { return static_cast<int>(_read_lines(path).size()); }

}  // namespace kalvoora::history
