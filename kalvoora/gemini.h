// The Gemini recognizer: one content-generation request per recording (verbatim and tidied text
// together in clean-up mode), backoff with model rotation within a budget, and the key check.
#pragma once

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvoora/ai.h"
#include "kalvoora/base.h"
#include "kalvoora/config.h"
#include "kalvoora/net.h"

namespace kalvoora::gemini {

using config::Json;

extern const std::string RAW_INSTRUCTION;
extern const std::string CLEAN_INSTRUCTION;
extern const std::string USER_TEXT;
extern const config::LabelTable LANG_LINES;  // API language -> language line
inline constexpr std::array<double, 4> BACKOFF = {1.0, 2.0, 2.0, 3.0};

inline constexpr const char* KIND_KEY = "key";
inline constexpr const char* KIND_QUOTA = "quota";
inline constexpr const char* KIND_MODEL = "model";
inline constexpr const char* KIND_OVERLOAD = "overload";
inline constexpr const char* KIND_NETWORK = "network";
inline constexpr const char* KIND_OTHER = "other";

// A service error: HTTP status, status name ("RESOURCE_EXHAUSTED", empty when absent), message
// and details (the error object the service sent, null when the body was not JSON).
class APIError : public std::runtime_error, public ai::NamedFailure {
public:
    APIError(int code, std::string status, std::string message, Json details)
        : std::runtime_error(message), code(code), status(std::move(status)), message(std::move(message)),
          details(std::move(details)) {}
    std::string kind_name() const override {
        return code >= 400 && code < 500 ? "ClientError" : code >= 500 ? "ServerError" : "APIError";
    }
    int code;
    std::string status;
    std::string message;
    Json details;
};

// A success status whose body is not a JSON object.
class ResponseError : public std::runtime_error, public ai::NamedFailure {
public:
    using std::runtime_error::runtime_error;
    std::string kind_name() const override { return "ResponseError"; }
};

struct Client {
    std::string api_key;
    long long timeout_ms = 30000;  // default request time-out
    std::string base_url;
    int attempts = 1;  // the client never retries on its own
    std::shared_ptr<net::Transport> transport;

    // `body` is the request's JSON text (_request_body).
    Json generate_content(const std::string& model, std::string body, long long timeout_ms) const;
    Json list_models(int page_size) const;

private:
    Json send(net::Request request) const;
};

inline constexpr const char* GEMINI_DEFAULT_BASE = "https://generativelanguage.googleapis.com";
// The address comes from the environment override when set. The key is registered as a log
// secret at once; it travels in a header, never in the URL.
Client make_client(const std::string& api_key, double timeout, std::shared_ptr<net::Transport> transport = nullptr);

// The system instruction; the user's own `words` go on a line of their own at its end.
std::string instruction_for(bool clean, const config::Settings& cfg,
                            const std::vector<std::string>& words = {});
bool _is_network(const std::exception& e);
std::string classify(const std::exception& e);
std::string classify(std::exception_ptr e);
ai::AIError _to_ai_error(const std::exception& e);
ai::AIError _to_ai_error(std::exception_ptr e);
std::string extract_text(const Json& response);
// The JSON text of a generate-content request for the WAV bytes, with that system instruction:
// the contents (the audio inline, then USER_TEXT), the instruction and the generation settings.
std::string _request_body(std::string_view wav, bool clean, const std::string& instruction);

class GeminiTranscriber {
public:
    explicit GeminiTranscriber(config::Settings& cfg, base::Sleep sleep = nullptr, base::Clock clock = nullptr);

    std::vector<std::string> models() const;
    std::string _generate(const Client& client, const std::string& model, const std::string& wav,
                          const std::string& mode, double timeout_s,
                          const std::vector<std::string>& words = {});
    std::string _call(const Client& client, const std::string& wav, const std::string& mode,
                      std::optional<double> budget, const std::vector<std::string>& words = {});
    // (text, verbatim flag); throws ai::AIError. `words`: the user's own words, for the
    // instruction.
    std::pair<std::string, bool> transcribe(const Client& client, const std::string& wav,
                                            const std::string& mode,
                                            std::optional<double> budget = std::nullopt,
                                            const std::vector<std::string>& words = {});

    config::Settings& cfg;
    base::Sleep sleep;
    base::Clock clock;
    std::set<std::string> _missing;
};

// A key-check status; never throws.
std::string check_key(const std::string& key, double timeout = 20, const Client* client = nullptr);

// Standard base64 with padding.
std::string _base64(std::string_view bytes);

}  // namespace kalvoora::gemini
