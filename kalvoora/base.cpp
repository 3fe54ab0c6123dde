/*
 * Converts text between UTF-8 and UTF-16, writes base64, reads and writes whole files, and starts
 * named threads. Text coming in as UTF-8 passes through decode_one, which turns malformed bytes
 * into U+FFFD, and text going out is built by append_utf8. File paths are repaired the same way
 * before they reach std::filesystem. The synced write, the atomic move and the naming of a thread
 * at the system level are implemented per platform, and the code here only puts them in order. The
 * shared state is a name buffer that each thread has for itself and a base64 table that is built
 * once and then only read.
 */
#include "kalvoora/base.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "kalvoora/logsetup.h"

namespace kalvoora::base {
namespace {

// It doubles as the error result of decode_one, which is why is_valid_utf8 has to tell a decoded
// U+FFFD from a failure.
constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one code point at `i`, advancing it; malformed input gives U+FFFD and advances by one
// byte (or by the valid prefix of a truncated sequence), as most decoders do.
char32_t decode_one(std::string_view s, size_t& i) {
    // The caller guarantees i < s.size(). Each path advances i by at least one, so loops over the
    // text always end.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // C0 and C1 are left out because they could only start overlong forms of ASCII, and F5 and
    // above because they would exceed U+10FFFF. `min` is the smallest code point that needs this
    // length. For E2 82 AC, cp goes 0x02, 0x82, 0x20AC, which is above 0x800 and so accepted.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return REPLACEMENT;
    }
    size_t j = i + 1;
    for (int k = 1; k < len; ++k, ++j) {
        // The byte that breaks the sequence is not consumed, as it may start a character of its
        // own: E2 82 41 gives one U+FFFD and then 'A'.
        if (j >= s.size() || (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) {
            i = j;
            return REPLACEMENT;
        }
        cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
    }
    // The bytes have the right shape but the value is not allowed: overlong (E0 80 80), beyond
    // Unicode, or a surrogate (ED A0 80). The whole sequence is consumed and gives a single
    // U+FFFD.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        i = j;
        return REPLACEMENT;
    }
    i = j;
    return cp;
}

// Expects a code point that is already valid; surrogates and values above U+10FFFF must be
// replaced before the call. U+20AC takes the third branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A plain array, not a std::string: with the MinGW runtime a thread_local object that has a
// destructor makes threads crash now and then as they end (measured under Wine with a dozen
// lines of test); a type without a destructor leaves nothing to run at thread exit.
thread_local char current_thread_name[64];

// Pairs of base64 digits for every 12-bit value: one look-up per two output characters.
const std::array<std::array<char, 2>, 4096>& digit_pairs() {
    // A function-local static is initialised once even when several threads arrive together. For v
    // = 0x4D6 the high six bits are 19 ('T') and the low six are 22 ('W').
    static const auto table = [] {
        static const char digits[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::array<std::array<char, 2>, 4096> t{};
        for (unsigned v = 0; v < 4096; ++v) t[v] = {digits[v >> 6], digits[v & 63]};
        return t;
    }();
    return table;
}

}  // namespace

void write_base64(const unsigned char* bytes, std::size_t n, char* o) {
    const auto& pairs = digit_pairs();
    std::size_t i = 0;
    // Six bytes become eight characters per round. "Man" is v = 0x4D616E: v >> 12 is 0x4D6, giving
    // "TW", and v & 0xFFF is 0x16E, giving "Fu".
    for (; i + 6 <= n; i += 6, o += 8) {  // two groups of three bytes at a time
        const unsigned v = unsigned(bytes[i]) << 16 | unsigned(bytes[i + 1]) << 8 | bytes[i + 2];
        const unsigned w =
            unsigned(bytes[i + 3]) << 16 | unsigned(bytes[i + 4]) << 8 | bytes[i + 5];
        std::memcpy(o, pairs[v >> 12].data(), 2);
        std::memcpy(o + 2, pairs[v & 0xFFF].data(), 2);
        std::memcpy(o + 4, pairs[w >> 12].data(), 2);
        std::memcpy(o + 6, pairs[w & 0xFFF].data(), 2);
    }
    // Runs at most once, for a single group of three that the loop above left over.
    for (; i + 3 <= n; i += 3, o += 4) {
        const unsigned v = unsigned(bytes[i]) << 16 | unsigned(bytes[i + 1]) << 8 | bytes[i + 2];
        std::memcpy(o, pairs[v >> 12].data(), 2);
        std::memcpy(o + 2, pairs[v & 0xFFF].data(), 2);
    }
    if (i < n) {  // one or two bytes left: two or three digits, then padding
        // Missing bytes count as zero bits. One byte 4D gives "TQ==", and two bytes 4D 61 give
        // "TWE=".
        const unsigned v =
            unsigned(bytes[i]) << 16 | (i + 1 < n ? unsigned(bytes[i + 1]) << 8 : 0u);
        std::memcpy(o, pairs[v >> 12].data(), 2);
        o[2] = i + 1 < n ? pairs[v & 0xFFF][0] : '=';
        o[3] = '=';
    }
}

std::wstring widen(std::string_view utf8) {
    std::wstring out;
    // The byte count is an upper bound for the UTF-16 length: four bytes give at most two units,
    // and shorter sequences give one.
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        const char32_t cp = decode_one(utf8, i);
        if constexpr (sizeof(wchar_t) == 2) {
            // With a two-byte wchar_t, code points above U+FFFF need a surrogate pair. U+1F600
            // leaves 0xF600 after the subtraction, which splits into D83D and DE00. Where wchar_t
            // is wider, the code point is stored whole.
            if (cp >= 0x10000) {
                out += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
                out += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
                continue;
            }
        }
        out += static_cast<wchar_t>(cp);
    }
    return out;
}

std::string narrow(std::wstring_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = static_cast<char32_t>(utf16[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            // A high surrogate is joined only with a low one directly after it. Without such a
            // partner it stays as it is and is replaced below, and the following unit is then
            // handled on its own.
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size()) {
                const auto lo = static_cast<char32_t>(utf16[i + 1]);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    ++i;
                }
            }
        }
        // Catches unpaired surrogates, so append_utf8 gets only code points that UTF-8 can encode.
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = REPLACEMENT;
        append_utf8(out, cp);
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        // The start is kept because decode_one moves i, and both the length and the bytes consumed
        // are needed to recognise a real U+FFFD.
        const size_t at = i;
        if (decode_one(text, i) == REPLACEMENT) {
            // A literal U+FFFD (EF BF BD) is valid text.
            if (!(i - at == 3 && text.substr(at, 3) == "\xEF\xBF\xBD")) return false;
        }
    }
    return true;
}

std::string sanitize_utf8(std::string_view text) {
    // Valid text is returned unchanged. Otherwise the output can grow, since one bad byte becomes
    // the three bytes of U+FFFD.
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) append_utf8(out, decode_one(text, i));
    return out;
}

std::filesystem::path to_path(std::string_view utf8) {
    const std::string clean = sanitize_utf8(utf8);
    // A u8string makes std::filesystem read the bytes as UTF-8 whatever the code page is.
    return std::filesystem::path(std::u8string(clean.begin(), clean.end()));
}

std::string path_text(const std::filesystem::path& path) {
    const std::u8string u = path.u8string();
    return std::string(u.begin(), u.end());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "cannot open " + path_text(path));
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path_text(path));
    return data;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::system_error(std::make_error_code(std::errc::permission_denied),
                                "cannot open " + path_text(path) + " for writing");
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing first brings out write errors that would otherwise stay hidden in the stream
    // buffer, such as a full disk. It hands the data to the system but does not force it to the
    // disk, unlike write_file_synced.
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + path_text(path));
}

void replace_file_contents(const std::filesystem::path& target, const std::filesystem::path& temp,
                           std::string_view bytes) {
    // Without the flush the rename can reach the disk before the data: a power loss would then
    // leave an empty or partial file in place of the old one.
    write_file_synced(temp, bytes);
    replace_file(temp, target);
}

double monotonic_seconds() {
    using namespace std::chrono;
    // The starting point of steady_clock is unspecified, so only differences between two readings
    // mean something.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void sleep_seconds(double seconds) {
    // Zero, negative and NaN values fail the comparison and return at once.
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::thread start_thread(std::string name, std::function<void()> body) {
    // The name is set inside the new thread because it is stored per thread. The catch is
    // essential: an exception that leaves a thread's function calls std::terminate and ends the
    // whole process. The caller must join or detach the returned thread before it is destroyed.
    return std::thread([name = std::move(name), body = std::move(body)] {
        set_thread_name(name);
        try {
            body();
        } catch (...) {
            logsetup::log_thread_failure(name, std::current_exception());
        }
    });
}

// Thread-local storage starts zeroed, so a zero first byte means that no name was stored on this
// thread.
std::string thread_name() { return current_thread_name[0] ? std::string(current_thread_name) : "?"; }

namespace detail {
void remember_thread_name(const std::string& name) {
    // At most 63 bytes are kept, leaving room for the terminator that thread_name() relies on.
    const std::size_t n = std::min(name.size(), sizeof current_thread_name - 1);
    std::memcpy(current_thread_name, name.data(), n);
    current_thread_name[n] = '\0';
}
}  // namespace detail

}  // namespace kalvoora::base
