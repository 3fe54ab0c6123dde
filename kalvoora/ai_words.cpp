// The user's own words: the file in the data folder that lists names and terms, and the line
// that carries them into the recognizers' instructions.
#include <fstream>

#include "kalvoora/ai.h"
#include "kalvoora/base.h"
#include "kalvoora/logsetup.h"

namespace kalvoora::ai {

namespace {

const logsetup::Logger log{"kalvoora.ai"};

constexpr std::string_view BOM = "\xEF\xBB\xBF";

size_t code_point_count(std::string_view text) {
    size_t n = 0;
    for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// The whole lines within the first `limit` bytes of the file, and whether there was more.
std::pair<std::string, bool> read_head(const std::filesystem::path& file, size_t limit) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("khong mo duoc");
    std::string data(limit + 1, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    if (in.bad()) throw std::runtime_error("khong doc duoc");
    data.resize(static_cast<size_t>(in.gcount()));
    const bool more = data.size() > limit;
    if (more) {
        // The line cut at the limit is not the user's entry (nor, perhaps, whole UTF-8).
        const size_t last = data.rfind('\n', limit - 1);
        data.resize(last == std::string::npos ? 0 : last + 1);
    }
    return {std::move(data), more};
}

}  // namespace

// Notepad of Windows 10 before 1903 takes a file without a byte-order mark for the ANSI code
// page, shows the comment garbled and saves the user's words in that code page: the mark keeps
// the file UTF-8 in every version.
const std::string OWN_WORDS_TEMPLATE =
    std::string(BOM) +
    "# Từ riêng: mỗi dòng một tên hay thuật ngữ, để Vozarí nhắc bộ nghe viết đúng như bạn viết.\r\n"
    "# Dòng bắt đầu bằng # là ghi chú. Dùng tối đa 100 mục, tổng cộng 1.000 ký tự.\r\n";

OwnWords parse_own_words(std::string_view content) {
    OwnWords out;
    if (content.substr(0, BOM.size()) == BOM) content.remove_prefix(BOM.size());
    size_t chars = 0;
    while (!content.empty()) {
        const size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Comments are told by their first byte, so that one saved in another code page is
        // still just a comment.
        const size_t first = line.find_first_not_of(" \t\v\f\r");
        if (first == std::string_view::npos || line[first] == '#') continue;
        if (!base::is_valid_utf8(line)) {
            ++out.invalid_lines;
            continue;
        }
        // A "#" behind white space the byte test does not know (a no-break space, say) is a
        // comment all the same.
        std::string entry = to_nfc(trim_space(line));
        if (entry.empty() || entry.front() == '#') continue;
        const size_t n = code_point_count(entry);
        if (out.entries.size() >= OWN_WORDS_MAX_ENTRIES || chars + n > OWN_WORDS_MAX_CHARS) {
            ++out.left_out;
            continue;
        }
        chars += n;
        out.entries.push_back(std::move(entry));
    }
    return out;
}

std::vector<std::string> read_own_words(const std::filesystem::path& file) {
    std::error_code ec;
    const auto type = std::filesystem::status(file, ec).type();
    if (type == std::filesystem::file_type::not_found) return {};
    std::pair<std::string, bool> head;
    try {
        if (type == std::filesystem::file_type::directory)
            throw std::runtime_error("la mot thu muc");
        head = read_head(file, OWN_WORDS_MAX_BYTES);
    } catch (const std::exception& e) {
        log.warning("Khong doc duoc tu-rieng.txt (%s) -> khong dung tu rieng", e.what());
        return {};
    }
    OwnWords words = parse_own_words(head.first);
    if (words.invalid_lines > 0)
        log.warning("tu-rieng.txt: bo qua %d dong khong phai UTF-8", words.invalid_lines);
    if (words.left_out > 0 || head.second) {
        log.info("tu-rieng.txt: chi dung %d muc (toi da %d muc, %d ky tu), bo qua %d muc%s",
                 static_cast<int>(words.entries.size()), static_cast<int>(OWN_WORDS_MAX_ENTRIES),
                 static_cast<int>(OWN_WORDS_MAX_CHARS), words.left_out,
                 head.second ? " va phan sau 1 MB dau" : "");
    }
    return std::move(words.entries);
}

void create_own_words_file(const std::filesystem::path& file) {
    std::error_code ec;
    if (std::filesystem::status(file, ec).type() != std::filesystem::file_type::not_found) return;
    base::write_file(file, OWN_WORDS_TEMPLATE);
}

const std::string OWN_WORDS_INTRO = "Các từ riêng, hãy viết đúng như sau";

std::string own_words_line(const std::vector<std::string>& entries) {
    if (entries.empty()) return "";
    std::string line = OWN_WORDS_INTRO + ": ";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) line += ", ";
        line += entries[i];
    }
    return line + ".";
}

std::string with_own_words(const std::string& instruction,
                           const std::vector<std::string>& entries) {
    const std::string line = own_words_line(entries);
    if (line.empty()) return instruction;
    if (instruction.empty()) return line;
    return instruction + "\n" + line;
}

}  // namespace kalvoora::ai
