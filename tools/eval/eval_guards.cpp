// The transcript guards and the history escaping.
#include "eval.h"
#include "kalvoora/ai.h"
#include "kalvoora/history.h"

namespace kalvoora_eval {
namespace {

namespace ai = kalvoora::ai;
namespace history = kalvoora::history;

// The registration runs during static initialization, before main reads its first line. A second
// Registrar with the same name would silently replace this handler.
const Registrar reg_needs_cleanup{"needs_cleanup", [](const Json& args) {
    const int max_words = args.contains("max_words") ? args.at("max_words").get<int>() : 6;
    return Json(ai::needs_cleanup(text_arg(args, "text"), max_words));
}};

const Registrar reg_cleaned_looks_wrong{"cleaned_looks_wrong", [](const Json& args) {
    // Both arguments are strings, so swapping them would still compile; raw comes first.
    return Json(ai::cleaned_looks_wrong(text_arg(args, "raw"), text_arg(args, "cleaned")));
}};

const Registrar reg_is_prompt_echo{"is_prompt_echo", [](const Json& args) {
    const double similarity = args.contains("similarity") ? args.at("similarity").get<double>() : 0.6;
    // One element of prompts that is not a string makes text_list_arg throw, and the whole call
    // becomes an error.
    return Json(ai::is_prompt_echo(text_arg(args, "output"), text_list_arg(args, "prompts"), similarity));
}};

const Registrar reg_similarity_ratio{"similarity_ratio", [](const Json& args) {
    return Json(ai::similarity_ratio(text_arg(args, "a"), text_arg(args, "b")));
}};

const Registrar reg_normalize{"normalize", [](const Json& args) {
    return Json(ai::_normalize(text_arg(args, "text")));
}};

const Registrar reg_prompt_pieces{"prompt_pieces", [](const Json& args) {
    return Json(ai::_prompt_pieces(text_list_arg(args, "prompts")));
}};

const Registrar reg_foreign_text{"foreign_text", [](const Json& args) {
    // An absent language and a null one both arrive as nullopt, while "" arrives as a present,
    // empty text.
    return Json(ai::foreign_text(text_arg(args, "text"), optional_text_arg(args, "language")));
}};

// The reply is JSON, which adds its own escaping on top: one backslash in the result is printed as
// two. Decode the line before comparing.
const Registrar reg_history_escape{"history_escape", [](const Json& args) {
    return Json(history::_escape(text_arg(args, "text")));
}};

const Registrar reg_history_unescape{"history_unescape", [](const Json& args) {
    return Json(history::_unescape(text_arg(args, "text")));
}};

}  // namespace
}  // namespace kalvoora_eval
