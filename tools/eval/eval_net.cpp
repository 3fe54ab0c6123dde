// The recognizers over the real transport, against the endpoints in the environment (the public
// services unless VOZARI_OPENAI_BASE_URL / VOZARI_GEMINI_BASE_URL point elsewhere). The key comes
// from the arguments; it is registered as a log secret before anything is sent.
#include <stdexcept>

#include "eval.h"
#include "kalvoora/ai.h"
#include "kalvoora/base.h"
#include "kalvoora/config.h"
#include "kalvoora/gemini.h"
#include "kalvoora/logsetup.h"
#include "kalvoora/net.h"

namespace kalvoora_eval {
namespace {

using namespace kalvoora;

// The built-in settings, as a fresh installation has them.
config::Settings& settings() {
    // Built on the first call and shared by every later one through a mutable reference, so a
    // value changed by one handler would be seen by the others.
    static config::Settings cfg(config::DEFAULTS());
    return cfg;
}

// Each handler calls this first, so a build without a transport answers with an error before a key
// is registered or a file is read.
void need_transport() {
    if (!net::has_system_transport()) throw std::runtime_error(net::NO_TRANSPORT);
}

// Handlers here take the key through this and not through text_arg: registration is done before
// the caller holds the value, so whatever the caller logs comes after it.
std::string key_arg(const Json& args) {
    std::string key = text_arg(args, "key");
    logsetup::register_secret(key);
    return key;
}

Json result(const std::pair<std::string, bool>& r) { return Json{{"text", r.first}, {"fell_back", r.second}}; }

const Registrar reg_openai_transcribe{"openai_transcribe", [](const Json& args) {
    need_transport();
    const std::string key = key_arg(args);
    const std::string wav = base::read_file(base::to_path(text_arg(args, "wav_path")));
    const std::string mode = text_arg(args, "mode");
    auto& cfg = settings();
    // Constructed on the first call and kept for later lines. It is given cfg, which is a static
    // too and so outlives each call.
    static ai::Transcriber transcriber(cfg);
    auto client = ai::make_client(key, cfg.number("api_timeout_seconds", 30));
    std::string raw = transcriber.transcribe(client, wav);
    // An empty transcript skips finalize_text and is answered as {"text": "", "fell_back": false}.
    if (raw.empty()) return result({"", false});
    return result(ai::finalize_text(client, raw, mode, cfg));
}};

const Registrar reg_gemini_transcribe{"gemini_transcribe", [](const Json& args) {
    need_transport();
    const std::string key = key_arg(args);
    const std::string wav = base::read_file(base::to_path(text_arg(args, "wav_path")));
    const std::string mode = text_arg(args, "mode");
    auto& cfg = settings();
    static gemini::GeminiTranscriber transcriber(cfg);
    std::optional<double> budget;
    // A budget that is not a number, null included, counts as absent and is not refused.
    if (args.contains("budget") && args.at("budget").is_number()) budget = args.at("budget").get<double>();
    // A budget of 12 gives a client timeout of 12. With none, or with 0, the timeout comes from
    // the settings, but transcribe still receives the 0 as a present budget.
    double timeout = budget && *budget != 0 ? *budget : cfg.number("api_timeout_seconds", 30);
    auto client = gemini::make_client(key, timeout);
    return result(transcriber.transcribe(client, wav, mode, budget));
}};

const Registrar reg_check_key{"check_key", [](const Json& args) {
    need_transport();
    const std::string provider = text_arg(args, "provider");
    const std::string key = key_arg(args);
    double timeout = settings().number("api_timeout_seconds", 30);
    if (provider == config::PROVIDER_OPENAI) return Json(ai::check_key(key, timeout));
    if (provider == config::PROVIDER_GEMINI) return Json(gemini::check_key(key, timeout));
    // Reached after the key is registered, so a misspelt provider still leaves its key registered.
    throw std::invalid_argument("unknown provider: " + provider);
}};

}  // namespace
}  // namespace kalvoora_eval
