/*
 * Moves an API key between its clear form and a protected file, reads one from an env file, and
 * cleans pasted text. A save trims the key, passes it through the Protector and writes the result
 * by way of a temporary file; a load reads, unprotects, checks and trims, and yields no key when a
 * step fails. The text helpers all walk UTF-8 through _decode, which still advances over bad
 * bytes.
 */
#include "kalvoora/keystore.h"

#include <system_error>
#include <utility>

#include <utf8proc.h>

#include "kalvoora/base.h"
#include "kalvoora/config.h"
#include "kalvoora/logsetup.h"

namespace kalvoora::keystore {

namespace {

const logsetup::Logger _log{"kalvoora.key"};

class SystemProtector : public Protector {
  public:
    std::string protect(std::string_view clear) override { return dpapi_protect(clear); }
    std::string unprotect(std::string_view blob) override { return dpapi_unprotect(blob); }
};

// Decodes one code point at `pos`; a byte that does not start valid UTF-8 counts as itself
// (never white space) with length 1.
constexpr char32_t INVALID = 0xFFFFFFFFu;  // what _decode gives for a byte that is not UTF-8

// Needs pos inside text. length is at least 1 on return, so loops that add it to pos come to an
// end. The bytes C3 A9 give 0xE9 with length 2; a lone A9 gives INVALID with length 1.
char32_t _decode(std::string_view text, size_t pos, size_t& length) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                              static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    if (n <= 0 || cp < 0) {
        length = 1;
        return INVALID;
    }
    length = static_cast<size_t>(n);
    return static_cast<char32_t>(cp);
}

// Byte length of the code point that ends at `end` (exclusive), or 1 when the bytes before it
// do not end a well-formed sequence.
size_t _last_length(std::string_view text, size_t end) {
    // Steps back over at most three continuation bytes (10xxxxxx), since a UTF-8 sequence has at
    // most four. For C3 A9 with end 2, start goes from 1 to 0, _decode gives length 2, and 0 + 2
    // == 2 confirms the match.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    size_t length = 0;
    _decode(text, start, length);
    return start + length == end ? end - start : 1;
}

// The result points into the caller's bytes and lasts only as long as they do. Text of nothing but
// white space is used up by the first loop and gives an empty view.
std::string_view _trim_view(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t length = 0;
        if (!is_unicode_space(_decode(text, begin, length))) break;
        begin += length;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t length = _last_length(text, end);
        size_t ignored = 0;
        if (!is_unicode_space(_decode(text, end - length, ignored))) break;
        end -= length;
    }
    return text.substr(begin, end - begin);
}

std::string_view _strip_char(std::string_view text, char c) {
    while (!text.empty() && text.front() == c) text.remove_prefix(1);
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return text;
}

std::string_view _strip_quotes(std::string_view text) {
    return _strip_char(_strip_char(text, '"'), '\'');
}

std::string _upper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        size_t length = 0;
        char32_t cp = _decode(text, pos, length);
        if (cp == INVALID) {
            out.push_back(text[pos]);
        } else {
            // Four bytes hold any code point. The upper-case form may need a different number of
            // bytes than the original, so out is appended to rather than changed in place.
            utf8proc_uint8_t buffer[4];
            auto n =
                utf8proc_encode_char(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)), buffer);
            out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
        }
        pos += length;
    }
    return out;
}

}  // namespace

bool is_unicode_space(char32_t c) {
    // The characters with the Unicode White_Space property.
    switch (c) {
        case 0x0009:
        case 0x000A:
        case 0x000B:
        case 0x000C:
        case 0x000D:
        case 0x0020:
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string trim_unicode_space(std::string_view text) {
    return std::string(_trim_view(text));
}

void wipe(std::string& s) {
    // Volatile writes must be carried out; clear() alone would only reset the length and leave the
    // bytes in memory.
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

Protector& system_protector() {
    static SystemProtector protector;
    return protector;
}

// ---- DpapiKeyStore ----

DpapiKeyStore::DpapiKeyStore(std::filesystem::path key_path, Protector* protector)
    : path_(std::move(key_path)), protector_(protector ? protector : &system_protector()) {}

std::filesystem::path DpapiKeyStore::temp_path() const {
    std::filesystem::path tmp = path_;
    // Replaces the last extension: gemini-key.bin gives gemini-key.tmp.
    tmp.replace_extension(".tmp");
    return tmp;
}

std::optional<std::string> DpapiKeyStore::get_key() const {
    std::error_code ec;
    // With an error_code this does not throw; a path that cannot be checked counts as no key, and
    // nothing is logged.
    if (!std::filesystem::exists(path_, ec)) return std::nullopt;
    // Which step failed is all the log may say: never the failure's text, never key material.
    const char* step = "read";
    try {
        std::string blob = base::read_file(path_);
        step = "unprotect";
        std::string clear = protector_->unprotect(blob);
        // Declared after clear, so it wipes before clear is destroyed, on every way out. key is a
        // view into clear, so result has to own its copy by then.
        WipeOnExit wipe_clear{clear};
        step = "utf8";
        if (!base::is_valid_utf8(clear)) throw std::runtime_error("not UTF-8");
        std::string_view key = _trim_view(clear);
        if (key.empty()) return std::nullopt;
        std::optional<std::string> result(std::in_place, key);
        return result;
    } catch (...) {
        _log.error("Khong giai ma duoc khoa da luu (%s) - can dan lai", step);
        return std::nullopt;
    }
}

void DpapiKeyStore::save_key(std::string_view key) {
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
    std::string clear(_trim_view(key));
    std::string blob;
    {
        // This scope ends before the file is written, so the clear copy is already wiped by then,
        // also when protect throws.
        WipeOnExit wipe_clear{clear};
        blob = protector_->protect(clear);
    }
    const std::filesystem::path tmp = temp_path();
    try {
        base::replace_file_contents(path_, tmp, blob);
    } catch (...) {
        // The error_code keeps a failed removal from replacing the exception that is rethrown.
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        throw;
    }
}

void DpapiKeyStore::delete_key() {
    std::filesystem::remove(path_);
}

// ---- EnvFileKey ----

EnvFileKey::EnvFileKey(std::filesystem::path folder, std::string name)
    : folder_(std::move(folder)), name_(std::move(name)) {}

std::optional<std::string> EnvFileKey::get_key() const {
    try {
        return config::load_api_key(folder_, name_);
    } catch (...) {
        return std::nullopt;
    }
}

void EnvFileKey::save_key(std::string_view) {
    throw PermissionError(MSG_ENV_READ_ONLY);
}

void EnvFileKey::delete_key() {
    throw PermissionError(MSG_ENV_READ_ONLY);
}

// ---- pasted keys ----

std::string clean_pasted_key(std::optional<std::string_view> text) {
    // Traced for "OPENAI_API_KEY = 'ab c'" with both kinds of quotes: the outer double quotes go,
    // then the single quote at the end; the name matches, the rest loses its leading space and
    // quote, and the last loop turns ab c into abc.
    std::string_view v = _trim_view(_strip_quotes(_trim_view(text.value_or(""))));
    const size_t eq = v.find('=');
    std::string name = _upper(_trim_view(v.substr(0, eq)));
    WipeOnExit wipe_name{name};  // without an equals sign this is the key itself
    // With any other name the text stays whole, so ab=cd is kept as ab=cd.
    if (eq != std::string_view::npos &&
        (name == "OPENAI_API_KEY" || name == "GEMINI_API_KEY" || name == "GOOGLE_API_KEY")) {
        v = _strip_quotes(_trim_view(v.substr(eq + 1)));
    }
    // White space is decided on the code points; a byte that is not part of valid UTF-8 is
    // dropped as well, so the key never holds one (nor a space that such a byte hid).
    std::string out;
    out.reserve(v.size());
    for (size_t pos = 0; pos < v.size();) {
        size_t length = 0;
        const char32_t c = _decode(v, pos, length);
        if (c != INVALID && !is_unicode_space(c)) out.append(v.substr(pos, length));
        pos += length;
    }
    return out;
}

}  // namespace kalvoora::keystore
