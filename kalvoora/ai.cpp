// Guards on recognized text and the fallback between recognizers.
#include "kalvoora/ai.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include <utf8proc.h>

namespace kalvoora::ai {

// ---- guards ----

const std::vector<std::string> FILLER_WORDS = {"ah", "er", "uh",  "um", "hmm", "uhm", "à",  "ơ",
                                               "ư",  "ờ",  "ừ",   "ờm", "ừa",  "ừm",  "hừm"};
const std::vector<std::string> FILLER_PHRASES = {"kiểu như là", "thì là", "kiểu là"};
const std::vector<std::string> ROMANCE_WORDS = {
    "non",    "il",     "lo",      "gli",     "che",   "di",    "della",  "delle",   "degli",
    "per",    "sono",   "nemmeno", "voglio",  "questo", "questa", "anche", "ma",      "perché",
    "perche", "molto",  "grazie",  "ciao",    "cosa",  "sei",   "hai",    "ho",      "abbiamo",
    "niente", "mai",    "ancora",  "sempre",  "adesso", "el",   "los",    "las",     "que",
    "por",    "para",   "pero",    "muy",     "está",  "esta",  "yo",     "tengo",   "quiero",
    "nada",   "gracias", "hola",   "también", "tambien", "ahora", "cuando", "donde", "le",
    "les",    "des",    "du",      "je",      "tu",    "nous",  "vous",   "est",     "pas",
    "avec",   "mais",   "très",    "tres",    "merci", "oui",   "une",    "dans",    "sur",
    "pour",   "c'est",  "ça",      "não",     "nao",   "você",  "voce",   "obrigado", "obrigada",
    "uma",    "isso",   "muito",   "também",  "la",    "una",   "uno",    "en",      "con",
    "del"};
const std::u32string VI_LETTERS =
    U"ăâđêôơưàáảãạằắẳẵặầấẩẫậèéẻẽẹềếểễệìíỉĩịòóỏõọồốổỗộờớởỡợùúủũụừứửữựỳýỷỹỵ";

namespace {

// Removed from both ends of each word before the filler and stutter tests.
const std::u32string CLEANUP_STRIP = U".,!?\u2026;:\"'()";
// The same plus the Spanish and French quotation and inverted marks.
const std::u32string LANGUAGE_STRIP = U".,!?\u2026;:\"'()\u00ab\u00bb\u00bf\u00a1";

struct Range {
    char32_t first, last;
};
const Range FOREIGN_SCRIPT[] = {
    {0x0400, 0x04FF}, {0x0590, 0x05FF}, {0x0600, 0x06FF}, {0x0900, 0x097F}, {0x0E00, 0x0E7F},
    {0x0E80, 0x0EFF}, {0x1000, 0x109F}, {0x1780, 0x17FF}, {0x3040, 0x30FF}, {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF}, {0xAC00, 0xD7AF}, {0xF900, 0xFAFF}, {0xFF66, 0xFF9F},
};

// The Unicode White_Space property: separators (Zs, Zl, Zp) and the control characters
// tab, line feed, vertical tab, form feed, carriage return and next line.
bool is_space(char32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    if (c < 0x80) return c == 0x20;
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL ||
           cat == UTF8PROC_CATEGORY_ZP;
}

bool is_alpha(char32_t c) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
        return true;
    default:
        return false;
    }
}

// A letter, a digit or other numeric character, or the underscore.
bool is_word_char(char32_t c) {
    if (c == U'_' || is_alpha(c)) return true;
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL ||
           cat == UTF8PROC_CATEGORY_NO;
}

bool is_mark_mn(char32_t c) {
    return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_MN;
}

std::u32string lower(std::u32string text) {
    for (auto& c : text) c = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
    return text;
}

std::string utf8(const std::u32string& text) {
    std::string out;
    out.reserve(text.size());
    utf8proc_uint8_t buf[4];
    for (char32_t c : text) {
        const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
    return out;
}

std::vector<std::u32string> split_space(const std::u32string& text) {
    std::vector<std::u32string> words;
    std::u32string word;
    for (char32_t c : text) {
        if (is_space(c)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

std::u32string strip(const std::u32string& word, const std::u32string& chars) {
    size_t first = 0, last = word.size();
    while (first < last && chars.find(word[first]) != std::u32string::npos) ++first;
    while (last > first && chars.find(word[last - 1]) != std::u32string::npos) --last;
    return word.substr(first, last - first);
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool is_foreign_script(char32_t c) {
    return std::any_of(std::begin(FOREIGN_SCRIPT), std::end(FOREIGN_SCRIPT),
                       [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// Lower case, then the canonical decomposition, each character mapped as the comparison form
// wants it: "đ" as "d", non-spacing marks dropped, everything but word characters and white
// space as a space. Canonical reordering is left out on purpose: it only reorders the marks
// after a base character, and those all disappear or become one space, in any order.
void comparison_chars(char32_t c, std::u32string& out) {
    if (c < 0x80) {
        if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
        const bool word = (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'_';
        out.push_back(word || is_space(c) ? c : U' ');
        return;
    }
    c = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
    utf8proc_int32_t parts[8];
    int boundclass = UTF8PROC_BOUNDCLASS_START;
    auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), parts, 8,
                                     static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE), &boundclass);
    if (n < 0 || n > 8) {
        parts[0] = static_cast<utf8proc_int32_t>(c);
        n = 1;
    }
    for (utf8proc_ssize_t k = 0; k < n; ++k) {
        char32_t d = static_cast<char32_t>(parts[k]);
        if (d == U'đ') d = U'd';
        if (is_mark_mn(d)) continue;
        out.push_back(is_word_char(d) || is_space(d) ? d : U' ');
    }
}

// The normalised form as code points (see _normalize).
std::u32string normalize_cp(std::string_view text) {
    std::u32string mapped;
    mapped.reserve(text.size());
    for (char32_t c : _code_points(text)) comparison_chars(c, mapped);
    std::u32string out;
    out.reserve(mapped.size());
    bool pending_space = false;
    for (char32_t c : mapped) {
        if (is_space(c)) {
            pending_space = !out.empty();
        } else {
            if (pending_space) out.push_back(U' ');
            pending_space = false;
            out.push_back(c);
        }
    }
    return out;
}

std::vector<std::u32string> split_single_space(const std::u32string& text) {
    std::vector<std::u32string> words;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(U' ', start);
        words.push_back(text.substr(start, at == std::u32string::npos ? std::u32string::npos : at - start));
        if (at == std::u32string::npos) return words;
        start = at + 1;
    }
}

}  // namespace

std::u32string _code_points(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t c = 0;
        const auto n = utf8proc_iterate(p, left, &c);
        if (n <= 0) {
            out.push_back(0xFFFD);
            ++p;
            --left;
        } else {
            out.push_back(static_cast<char32_t>(c));
            p += n;
            left -= n;
        }
    }
    return out;
}

bool needs_cleanup(std::string_view text, int max_words) {
    const auto words = split_space(lower(_code_points(text)));
    if (static_cast<long long>(words.size()) > max_words) return true;
    std::vector<std::string> bare;
    bare.reserve(words.size());
    for (const auto& w : words) bare.push_back(utf8(strip(w, CLEANUP_STRIP)));
    for (const auto& w : bare)
        if (contains(FILLER_WORDS, w)) return true;
    std::string joined;
    for (size_t i = 0; i < bare.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += bare[i];
    }
    for (const auto& phrase : FILLER_PHRASES)
        if (joined.find(phrase) != std::string::npos) return true;
    for (size_t i = 1; i < bare.size(); ++i)
        if (!bare[i].empty() && bare[i] == bare[i - 1]) return true;
    return false;
}

bool cleaned_looks_wrong(std::string_view raw, std::string_view cleaned) {
    const auto cleaned_cp = _code_points(cleaned);
    if (std::all_of(cleaned_cp.begin(), cleaned_cp.end(), is_space)) return true;
    const double raw_len = static_cast<double>(_code_points(raw).size());
    return static_cast<double>(cleaned_cp.size()) > 1.5 * raw_len + 40;
}

std::string _normalize(std::string_view text) { return utf8(normalize_cp(text)); }

std::vector<std::string> _prompt_pieces(const std::vector<std::string>& prompts) {
    std::vector<std::string> pieces;
    for (const auto& prompt : prompts) {
        if (prompt.empty()) continue;
        pieces.push_back(prompt);
        // Segments between runs of newline, full stop, semicolon and colon (all ASCII, so the
        // split can work on bytes without cutting a character).
        size_t start = 0;
        while (start <= prompt.size()) {
            const size_t at = prompt.find_first_of("\n.;:", start);
            const size_t end = at == std::string::npos ? prompt.size() : at;
            const std::string segment = prompt.substr(start, end - start);
            if (split_space(_code_points(segment)).size() >= 3) pieces.push_back(segment);
            if (at == std::string::npos) break;
            start = prompt.find_first_not_of("\n.;:", at);
            if (start == std::string::npos) break;
        }
    }
    return pieces;
}

double similarity_ratio(std::string_view a, std::string_view b) {
    return similarity_ratio(_code_points(a), _code_points(b));
}

double similarity_ratio(const std::u32string& a, const std::u32string& b) {
    const int la = static_cast<int>(a.size());
    const int lb = static_cast<int>(b.size());
    if (la + lb == 0) return 1.0;

    // Where each character occurs in b; popular characters of a long b are left out, so a
    // longest match never contains one (its extensions may).
    std::unordered_map<char32_t, std::vector<int>> b2j;
    for (int j = 0; j < lb; ++j) b2j[b[j]].push_back(j);
    if (lb >= 200) {
        const size_t ntest = static_cast<size_t>(lb / 100 + 1);
        for (auto it = b2j.begin(); it != b2j.end();) {
            if (it->second.size() > ntest)
                it = b2j.erase(it);
            else
                ++it;
        }
    }
    std::vector<const std::vector<int>*> where(static_cast<size_t>(la), nullptr);
    for (int i = 0; i < la; ++i) {
        const auto found = b2j.find(a[i]);
        if (found != b2j.end()) where[i] = &found->second;
    }

    // run[j] is the length of the run of equal characters ending at (row[j], j). Walking b's
    // positions from right to left lets one array hold the previous row and the current one;
    // rows are numbered across searches so that nothing needs clearing.
    std::vector<int> run(static_cast<size_t>(lb), 0);
    std::vector<long long> row(static_cast<size_t>(lb), -2);
    long long first_row = 0;
    struct Match {
        int i, j, k;
    };
    auto longest = [&](int alo, int ahi, int blo, int bhi) {
        Match best{alo, blo, 0};
        for (int i = alo; i < ahi; ++i) {
            if (!where[i]) continue;
            const long long r = first_row + i;
            const auto& js = *where[i];
            const auto lo = std::lower_bound(js.begin(), js.end(), blo);
            const auto hi = std::lower_bound(lo, js.end(), bhi);
            for (auto it = hi; it != lo;) {
                const int j = *--it;
                const int k = (j > blo && row[j - 1] == r - 1 ? run[j - 1] : 0) + 1;
                run[j] = k;
                row[j] = r;
                // The longest run; of equally long ones the first in a, then the first in b.
                const int si = i - k + 1, sj = j - k + 1;
                if (k > best.k || (k == best.k && (si < best.i || (si == best.i && sj < best.j))))
                    best = {si, sj, k};
            }
        }
        first_row += la + 2;
        while (best.i > alo && best.j > blo && a[best.i - 1] == b[best.j - 1]) {
            --best.i;
            --best.j;
            ++best.k;
        }
        while (best.i + best.k < ahi && best.j + best.k < bhi && a[best.i + best.k] == b[best.j + best.k])
            ++best.k;
        return best;
    };

    long long matched = 0;
    struct Pending {
        int alo, ahi, blo, bhi;
    };
    std::vector<Pending> pending{{0, la, 0, lb}};
    while (!pending.empty()) {
        const Pending r = pending.back();
        pending.pop_back();
        const Match m = longest(r.alo, r.ahi, r.blo, r.bhi);
        if (m.k == 0) continue;
        matched += m.k;
        if (r.alo < m.i && r.blo < m.j) pending.push_back({r.alo, m.i, r.blo, m.j});
        if (m.i + m.k < r.ahi && m.j + m.k < r.bhi) pending.push_back({m.i + m.k, r.ahi, m.j + m.k, r.bhi});
    }
    return 2.0 * static_cast<double>(matched) / static_cast<double>(la + lb);
}

namespace {

// similarity_ratio(a, b) > limit, skipping the full computation when an upper bound of the
// matched characters already rules it out: neither the shorter length nor the characters the
// two have in common (as multisets) can be exceeded by the matching blocks. The bounds use the
// ratio's own formula, so the answer is the same as that of the full computation.
bool ratio_exceeds(const std::u32string& a, const std::u32string& b, double limit) {
    const double total = static_cast<double>(a.size() + b.size());
    if (total == 0) return 1.0 > limit;
    if (2.0 * static_cast<double>(std::min(a.size(), b.size())) / total <= limit) return false;
    std::unordered_map<char32_t, int> left;
    for (char32_t c : b) ++left[c];
    size_t common = 0;
    for (char32_t c : a) {
        auto found = left.find(c);
        if (found != left.end() && found->second > 0) {
            --found->second;
            ++common;
        }
    }
    if (2.0 * static_cast<double>(common) / total <= limit) return false;
    return similarity_ratio(a, b) > limit;
}

}  // namespace

bool is_prompt_echo(std::string_view output, const std::vector<std::string>& prompts, double similarity) {
    const std::u32string out = normalize_cp(output);
    if (out.empty()) return false;
    const auto out_words = split_single_space(out);
    const size_t w = out_words.size();
    for (const auto& piece : _prompt_pieces(prompts)) {
        const std::u32string p = normalize_cp(piece);
        if (p.empty()) continue;
        if (out == p) return true;
        if (w >= 4 && p.find(out) != std::u32string::npos) return true;
        if (w >= 3 && ratio_exceeds(out, p, similarity)) return true;
        if (w >= 4) {
            const auto p_words = split_single_space(p);
            const std::unordered_set<std::u32string> p_set(p_words.begin(), p_words.end());
            size_t hits = 0;
            for (const auto& word : out_words) hits += p_set.count(word);
            if (static_cast<double>(hits) / static_cast<double>(w) >= 0.8 && p_set.size() <= 3 * w)
                return true;
        }
    }
    return false;
}

bool foreign_text(std::string_view text, const std::optional<std::string>& language) {
    if (text.empty() || !language || language->empty()) return false;
    const std::u32string cps = _code_points(text);
    if (std::any_of(cps.begin(), cps.end(), is_foreign_script)) return true;
    if (*language != "vi") return false;
    std::vector<std::u32string> words;
    for (const auto& piece : split_space(lower(cps))) {
        std::u32string word = strip(piece, LANGUAGE_STRIP);
        if (std::any_of(word.begin(), word.end(), is_alpha)) words.push_back(std::move(word));
    }
    if (words.size() < 2) return false;
    size_t vi = 0, romance = 0;
    for (const auto& word : words) {
        if (std::any_of(word.begin(), word.end(),
                        [](char32_t c) { return VI_LETTERS.find(c) != std::u32string::npos; }))
            ++vi;
        if (contains(ROMANCE_WORDS, utf8(word))) ++romance;
    }
    const double n = static_cast<double>(words.size());
    return static_cast<double>(vi) / n < 0.3 && static_cast<double>(romance) / n >= 0.3 && romance >= 2;
}

std::string to_nfc(std::string_view text) {
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(text);  // ASCII is its own composed form
    const std::string valid = base::sanitize_utf8(text);
    utf8proc_uint8_t* composed = nullptr;
    const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                static_cast<utf8proc_ssize_t>(valid.size()), &composed,
                                static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (n < 0) return valid;  // only when out of memory: the text as it came is still usable
    std::string out(reinterpret_cast<const char*>(composed), static_cast<size_t>(n));
    std::free(composed);
    return out;
}

// ---- stock sentences ----

const std::vector<std::string> STOCK_SENTENCES = {
    "Hãy subscribe cho kênh Ghiền Mì Gõ để không bỏ lỡ những video hấp dẫn",
    "Hãy subscribe cho kênh…",
    "Hãy đăng ký kênh để ủng hộ…",
    "Hãy đăng kí kênh để ủng hộ…",
    "Các bạn hãy đăng ký cho kênh…",
    "Các bạn hãy đăng kí cho kênh…",
    "Để không bỏ lỡ những video hấp dẫn",
    "La La School",
    "Cảm ơn các bạn đã theo dõi",
    "Cảm ơn các bạn đã theo dõi và hẹn gặp lại…",
    "Cảm ơn các bạn đã xem video",
    "Hẹn gặp lại các bạn trong những video tiếp theo",
    "Hẹn gặp lại các bạn trong video tiếp theo",
    "Chúc các bạn xem video vui vẻ",
    "Thank you for watching",
    "Thank you so much for watching",
    "Thanks for watching",
    "Subtitles by the Amara.org community",
};

namespace {

// A text in the stock comparison form: its words run together (white space ignored), with the
// offsets where words begin and end, and those where a sentence ends.
struct Joined {
    std::u32string chars;
    std::vector<size_t> bounds;     // word boundaries, ascending; first 0, last chars.size()
    std::vector<size_t> sentences;  // sentence ends, ascending; the last is chars.size()
    bool is_bound(size_t at) const { return std::binary_search(bounds.begin(), bounds.end(), at); }
};

// A sentence ends at ".", "!", "?", "…" or a line break followed by white space or the end of the
// text, so that "Amara.org" stays one piece.
bool ends_sentence(const std::u32string& text, size_t i) {
    const char32_t c = text[i];
    if (c == U'\n' || c == U'\r') return true;
    if (c != U'.' && c != U'!' && c != U'?' && c != U'\u2026') return false;
    return i + 1 == text.size() || is_space(text[i + 1]);
}

Joined join_words(std::string_view text) {
    Joined j;
    j.bounds.push_back(0);
    const std::u32string cps = _code_points(text);
    size_t start = 0;
    auto add_sentence = [&](size_t end) {
        for (const auto& word :
             split_single_space(normalize_cp(utf8(cps.substr(start, end - start))))) {
            if (word.empty()) continue;
            j.chars += word;
            j.bounds.push_back(j.chars.size());
        }
        if (j.sentences.empty() || j.sentences.back() != j.chars.size())
            j.sentences.push_back(j.chars.size());
    };
    for (size_t i = 0; i < cps.size(); ++i) {
        if (!ends_sentence(cps, i)) continue;
        add_sentence(i);
        start = i + 1;
    }
    add_sentence(cps.size());
    return j;
}

struct StockEntry {
    std::u32string chars;  // words run together
    bool opening;          // the rest of its sentence may be anything
};

const std::vector<StockEntry>& stock_entries() {
    static const std::vector<StockEntry> entries = [] {
        std::vector<StockEntry> out;
        for (const auto& sentence : STOCK_SENTENCES) {
            const bool opening =
                sentence.size() >= 3 && sentence.compare(sentence.size() - 3, 3, "\u2026") == 0;
            std::u32string chars;
            for (const auto& word : split_single_space(normalize_cp(sentence))) chars += word;
            if (!chars.empty()) out.push_back({std::move(chars), opening});
        }
        return out;
    }();
    return entries;
}

// Where entry `e` ends when it starts at word boundary `at`, or npos when it does not start
// there. An opening runs to the end of its sentence.
size_t stock_end(const Joined& j, size_t at, const StockEntry& e) {
    if (j.chars.compare(at, e.chars.size(), e.chars) != 0 || !j.is_bound(at + e.chars.size()))
        return std::u32string::npos;
    const size_t end = at + e.chars.size();
    return e.opening ? *std::lower_bound(j.sentences.begin(), j.sentences.end(), end) : end;
}

}  // namespace

bool is_stock_result(std::string_view text, double voiced_seconds) {
    const Joined j = join_words(text);
    if (j.chars.empty()) return false;
    // made_of[k]: the words before bounds[k] are stock sentences and nothing else.
    std::vector<bool> made_of(j.bounds.size(), false);
    made_of[0] = true;
    bool holds_one = false;
    for (size_t k = 0; k + 1 < j.bounds.size(); ++k) {
        for (const auto& e : stock_entries()) {
            const size_t end = stock_end(j, j.bounds[k], e);
            if (end == std::u32string::npos) continue;
            holds_one = true;
            if (made_of[k])
                made_of[static_cast<size_t>(
                    std::lower_bound(j.bounds.begin(), j.bounds.end(), end) - j.bounds.begin())] =
                    true;
        }
    }
    return made_of.back() || (holds_one && voiced_seconds < STOCK_MAX_VOICED_SECONDS);
}

namespace {

// The comparison form with its words run together.
std::u32string run_together(std::string_view text) {
    std::u32string out = normalize_cp(text);
    std::erase(out, U' ');
    return out;
}

}  // namespace

bool echoes_own_words(std::string_view output, const std::vector<std::string>& entries) {
    if (entries.empty()) return false;
    std::u32string list;
    for (const auto& entry : entries) list += run_together(entry);
    const std::u32string out = run_together(output);
    return out == run_together(OWN_WORDS_INTRO) + list || (entries.size() >= 2 && out == list);
}

// ---- provider fallback ----

const std::vector<std::string> FALLBACK_CODES = {"E3", "E5", "E6", "E7"};

FallbackResult run_with_fallback(const std::string& primary, const ProviderKeys& keys,
                                 const Attempt& attempt, const FallbackOptions& options) {
    const base::Clock clock = options.clock ? options.clock : base::Clock(base::monotonic_seconds);
    const logsetup::Logger log = options.log_ ? *options.log_ : logsetup::Logger("kalvoora.ai");
    const double total_budget = options.total_budget;

    // The callers' keys themselves, not copies: they wipe them.
    const std::string* primary_key = nullptr;
    std::vector<std::pair<std::string, const std::string*>> others;
    for (const auto& [provider, key] : keys) {
        if (!key || key->empty()) continue;
        if (provider == primary)
            primary_key = &*key;
        else
            others.emplace_back(provider, &*key);
    }
    if (!primary_key) throw AIError("E1", primary + ": chua co khoa");

    if (others.empty()) {
        AttemptResult r = attempt(primary, *primary_key, total_budget);
        return {std::move(r.text), r.verbatim, primary};
    }

    const double start = clock();
    std::exception_ptr primary_failure;
    std::string primary_code;
    try {
        AttemptResult r =
            attempt(primary, *primary_key, std::min(options.primary_budget, total_budget));
        return {std::move(r.text), r.verbatim, primary};
    } catch (const AIError& e) {
        if (!contains(FALLBACK_CODES, e.code)) throw;
        primary_failure = std::current_exception();
        primary_code = e.code;
    }

    const auto& [other, other_key] = others.front();
    const double remaining = std::max(8.0, total_budget - (clock() - start));
    log.warning("%s loi %s sau %.1fs -> tu chuyen sang %s (%.0fs)", primary.c_str(),
                primary_code.c_str(), clock() - start, other.c_str(), remaining);
    try {
        AttemptResult r = attempt(other, *other_key, remaining);
        return {std::move(r.text), r.verbatim, other};
    } catch (const AIError& e2) {
        log.error("Bo du phong %s cung loi %s", other.c_str(), e2.code.c_str());
        if (e2.code == "E1") throw;
        const std::exception_ptr fallback_failure = std::current_exception();
        // The primary's own error object (whatever its exact type) goes on, carrying the cause.
        try {
            std::rethrow_exception(primary_failure);
        } catch (AIError& e) {
            e.cause = fallback_failure;
            throw;
        }
    }
}

}  // namespace kalvoora::ai
