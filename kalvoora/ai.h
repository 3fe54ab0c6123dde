// Speech recognition shared by both recognizers: the error type, the guards on recognized
// text, the fallback between recognizers, and the OpenAI recognizer.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvoora/base.h"
#include "kalvoora/config.h"
#include "kalvoora/logsetup.h"
#include "kalvoora/net.h"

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

// The composed form (Unicode NFC) of a recognizer's text: decomposed marks render badly in many
// programs and defeat search. Invalid UTF-8 becomes U+FFFD first.
std::string to_nfc(std::string_view text);

// Sentences speech models invent on silence and noise, learnt from video subtitles. An entry
// ending in "…" is the opening of such a sentence, whose rest varies.
extern const std::vector<std::string> STOCK_SENTENCES;
// Less speech than this, and a result holding a stock sentence is taken as invented.
inline constexpr double STOCK_MAX_VOICED_SECONDS = 1.5;
// True when `text`, compared with case, marks, punctuation and white space ignored, is made
// only of stock sentences, or holds one while the recording has under 1.5 s of speech.
bool is_stock_result(std::string_view text, double voiced_seconds);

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

// ---- the user's own words ----
// Names and terms the user wants spelt their way, one a line in a file of the data folder: read
// at each dictation and added to every instruction the recognizers get.

inline constexpr std::size_t OWN_WORDS_MAX_ENTRIES = 100;
inline constexpr std::size_t OWN_WORDS_MAX_CHARS = 1000;  // code points of all entries together
// Only this much of the file is read: far more than 100 entries can take.
inline constexpr std::size_t OWN_WORDS_MAX_BYTES = 1u << 20;
// What a new file holds: a byte-order mark and two comment lines that explain it.
extern const std::string OWN_WORDS_TEMPLATE;

struct OwnWords {
    std::vector<std::string> entries;  // in file order, composed (NFC), trimmed
    int invalid_lines = 0;             // lines that are not UTF-8, skipped
    int left_out = 0;                  // entries beyond 100, or beyond 1,000 characters in all
};
// The file's text: UTF-8 with or without a byte-order mark, LF or CR LF; a line whose first
// character that is not white space is "#" is a comment; blank lines are skipped. An entry that
// no longer fits into the 1,000 characters is left out, later shorter ones still count.
OwnWords parse_own_words(std::string_view content);
// The entries of the file; none when it is missing or cannot be read. Logs what it left out.
std::vector<std::string> read_own_words(const std::filesystem::path& file);
// Writes OWN_WORDS_TEMPLATE when nothing is at `file` yet; throws when it cannot.
void create_own_words_file(const std::filesystem::path& file);
// The instruction that introduces the user's own words.
extern const std::string OWN_WORDS_INTRO;
// "Các từ riêng, hãy viết đúng như sau: A, B, C." for the entries; empty for none.
std::string own_words_line(const std::vector<std::string>& entries);
// True when `output`, compared as the stock sentences are, is the own-words line or the whole
// list of two or more entries: what a recognizer gives back when it recites its instruction.
// One entry alone is the user's own word, never an echo. (The introduction alone is one of the
// instructions that is_prompt_echo knows.)
bool echoes_own_words(std::string_view output, const std::vector<std::string>& entries);
// `instruction`, then the own-words line on a line of its own (either may be empty).
std::string with_own_words(const std::string& instruction, const std::vector<std::string>& entries);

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

// Key-check statuses (both recognizers); a key with a status in SAVABLE may be stored.
inline constexpr const char* KEY_OK = "ok";
inline constexpr const char* KEY_OK_LIMITED = "ok_limited";
inline constexpr const char* KEY_INVALID = "invalid";
inline constexpr const char* KEY_NO_QUOTA = "no_quota";
inline constexpr const char* KEY_NETWORK = "network";
inline constexpr const char* KEY_OTHER = "other";
extern const std::vector<std::string> SAVABLE;

// Error codes that mean the account has no usable credit.
extern const std::vector<std::string> _QUOTA_CODES;
// Newer codes of the same meaning, sent with HTTP 429 and type "insufficient_quota".
extern const std::vector<std::string> _CREDIT_CODES;

extern const std::string CLEANUP_SYSTEM_PROMPT;

// A failure that knows the name it goes by in details and log lines.
class NamedFailure {
public:
    virtual ~NamedFailure() = default;
    virtual std::string kind_name() const = 0;
};
// The name of a failure's kind: its own name, the transport kind's name, or its type name.
std::string failure_name(const std::exception& e);
std::string failure_name(std::exception_ptr e);

// Failures of the OpenAI client, by the kinds the recognizer tells apart.
class OpenAIError : public std::runtime_error, public NamedFailure {
public:
    using std::runtime_error::runtime_error;
};
// No complete answer; `transport` says which phase broke.
class APIConnectionError : public OpenAIError {
public:
    APIConnectionError(std::string message, net::FailureKind transport)
        : OpenAIError(std::move(message)), transport(transport) {}
    std::string kind_name() const override {
        return transport == net::FailureKind::timeout ? "APITimeoutError" : "APIConnectionError";
    }
    bool is_timeout() const { return transport == net::FailureKind::timeout; }
    net::FailureKind transport;
};
// Any non-success HTTP status. 401 is the authentication failure, 400 bad request, 404 not
// found. `code` is the error body's "code" (empty when absent); `body` the parsed body (null
// when it was not JSON).
class APIStatusError : public OpenAIError {
public:
    APIStatusError(int status, std::string message, std::string code, config::Json body)
        : OpenAIError(std::move(message)), status(status), code(std::move(code)), body(std::move(body)) {}
    std::string kind_name() const override;
    int status;
    std::string code;
    config::Json body;
};
// A success status whose body is not the JSON the operation answers with.
class APIResponseValidationError : public OpenAIError {
public:
    using OpenAIError::OpenAIError;
    std::string kind_name() const override { return "APIResponseValidationError"; }
};
// The clean-up answered something that must not be pasted. Its text is never shown.
class CleanupResultError : public OpenAIError {
public:
    CleanupResultError() : OpenAIError("clean-up result rejected") {}
    std::string kind_name() const override { return "CleanupResultError"; }
};

// An OpenAI API client: per-request time-out, never retried.
struct Client {
    std::string api_key;
    double timeout = 30;
    std::string base_url;
    int max_retries = 0;
    std::shared_ptr<net::Transport> transport;

    // POST {base}/path; the parsed JSON answer, or an OpenAIError.
    config::Json post_json(const std::string& path, const config::Json& body) const;
    config::Json post_form(const std::string& path, const std::vector<net::FormPart>& parts) const;

private:
    config::Json send(net::Request request) const;
};

inline constexpr const char* OPENAI_DEFAULT_BASE = "https://api.openai.com/v1";
// No base_url: the environment override when set, else the service's address. The key is
// registered as a log secret at once.
Client make_client(const std::string& api_key, double timeout,
                   const std::optional<std::string>& base_url = std::nullopt,
                   std::shared_ptr<net::Transport> transport = nullptr);

bool is_quota_error(const std::exception& e);
AIError _map_error(const std::exception& e);
AIError _map_error(std::exception_ptr e);
bool _is_model_missing(const std::exception& e);

// A key-check status; never throws. With a client given, that client is used as it is.
std::string check_key(const std::string& key, double timeout = 20, const Client* client = nullptr,
                      const std::string& model = "gpt-4o-mini");

class Transcriber {
public:
    explicit Transcriber(config::Settings& cfg) : cfg(cfg) {}
    // The transcript, trimmed (may be empty); throws AIError. `words`: the user's own words,
    // added to the transcription prompt.
    std::string transcribe(const Client& client, const std::string& wav,
                           const std::vector<std::string>& words = {});
    std::string _call(const Client& client, const std::string& model, const std::string& wav,
                      const std::vector<std::string>& words = {});
    bool uses_fallback() const { return _use_fallback; }

    config::Settings& cfg;

private:
    bool _use_fallback = false;
};

// The tidied text; throws on any failure (API failures unmapped). The user's own `words` are
// added to its instruction, so that the clean-up keeps their spelling.
std::string cleanup(const Client& client, const std::string& text, const config::Settings& cfg,
                    const std::vector<std::string>& words = {});
// (final text, verbatim flag); never throws.
std::pair<std::string, bool> finalize_text(const Client& client, const std::string& raw,
                                           const std::string& mode, const config::Settings& cfg,
                                           const std::vector<std::string>& words = {});

// Helpers both recognizers share.
// Trims whitespace (ASCII and the Unicode space characters) at both ends.
std::string trim_space(std::string_view text);
std::string _ascii_lower(std::string_view text);
// `text` with every occurrence of `key` replaced by "***" (keys shorter than 8 are left alone,
// as the log does): services echo keys back in error messages.
std::string _mask_key(std::string text, const std::string& key);
// The format test of the key checks: empty, non-ASCII or containing whitespace.
bool _key_malformed(const std::string& key);

}  // namespace kalvoora::ai
