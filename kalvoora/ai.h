// Speech recognition shared by both recognizers: the error type, the guards on recognized
// text, the fallback between recognizers, and the OpenAI recognizer.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvoora/base.h"
#include "kalvoora/logsetup.h"

namespace kalvoora::ai {

// The one error of recognition: "E1".."E7" and a detail; what() is "E3: detail".
class AIError : public std::runtime_error {
public:
    AIError(std::string code, std::string detail = "", std::exception_ptr cause = nullptr)
        : std::runtime_error(detail.empty() ? code + ": " : code + ": " + detail),
          code(std::move(code)), detail(std::move(detail)), cause(std::move(cause)) {}
    std::string code;
    std::string detail;
    std::exception_ptr cause;  // the failure that led to this one, when there is one
};

// ---- guards (transcript checks) ----
// Pure tests on recognized text. Texts are UTF-8; invalid bytes count as U+FFFD. Lengths are
// in code points; lower-casing, decomposition, categories and white space follow Unicode.

extern const std::vector<std::string> FILLER_WORDS;
extern const std::vector<std::string> FILLER_PHRASES;
extern const std::vector<std::string> ROMANCE_WORDS;
extern const std::u32string VI_LETTERS;

// True when a verbatim transcript needs the clean-up step (too long, fillers, stutters).
bool needs_cleanup(std::string_view text, int max_words = 6);
// True when a clean-up result is blank or much longer than its source.
bool cleaned_looks_wrong(std::string_view raw, std::string_view cleaned);
// True when `output` is (nearly) one of the instructions sent with the audio.
bool is_prompt_echo(std::string_view output, const std::vector<std::string>& prompts,
                    double similarity = 0.6);
// True when `text` is clearly not in `language` ("vi", "en"; nullopt = automatic detection).
bool foreign_text(std::string_view text, const std::optional<std::string>& language);

// The comparison form of a text: lower case, no marks, "đ" as "d", words joined by one space.
std::string _normalize(std::string_view text);
// Each non-empty prompt, then its segments of three words or more (split at newline, ".", ";", ":").
std::vector<std::string> _prompt_pieces(const std::vector<std::string>& prompts);
// The gestalt (Ratcliff-Obershelp) similarity of two texts over code points, 2*M/(len a + len b),
// with the "popular character" rule for a second text of 200 code points or more; 1.0 for two
// empty texts.
double similarity_ratio(std::string_view a, std::string_view b);
double similarity_ratio(const std::u32string& a, const std::u32string& b);
// UTF-8 to code points, invalid sequences as U+FFFD.
std::u32string _code_points(std::string_view text);

// ---- provider fallback ----

// Codes after which the other recognizer is tried.
extern const std::vector<std::string> FALLBACK_CODES;

// Provider id -> key, in fallback order; an absent or empty key means "not available".
using ProviderKeys = std::vector<std::pair<std::string, std::optional<std::string>>>;
struct AttemptResult {
    std::string text;
    bool verbatim = false;  // the clean-up failed and the verbatim transcript was used
};
// Runs one recognizer: (provider id, key, budget in seconds); throws AIError on failure.
using Attempt = std::function<AttemptResult(const std::string& provider, const std::string& key,
                                            double budget)>;
struct FallbackResult {
    std::string text;
    bool verbatim = false;
    std::string provider;  // the recognizer actually used
};
// Budgets are named at the call: run_with_fallback(p, keys, f, {.total_budget = 30, .primary_budget = 12}).
struct FallbackOptions {
    double total_budget = 30;    // seconds for the whole operation
    double primary_budget = 12;  // seconds for the primary when a fallback is possible
    base::Clock clock{};         // monotonic seconds; the system clock when empty
    std::optional<logsetup::Logger> log_{};  // the unit's logger when absent
};
FallbackResult run_with_fallback(const std::string& primary, const ProviderKeys& keys,
                                 const Attempt& attempt, const FallbackOptions& options);

// ---- OpenAI recognizer ----

}  // namespace kalvoora::ai
