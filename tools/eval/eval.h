// kalvoora-eval: runs the program's pure functions on JSON arguments, one call per input line,
// so that another implementation (a reference written in Python, say) can be compared with ours.
//
// Each eval_*.cpp file in this folder registers its functions by name at start-up:
//
//     static const kalvoora_eval::Registrar reg_ratio{"similarity_ratio", [](const Json& args) {
//         return Json(ratio(args.at("a").get<std::string>(), args.at("b").get<std::string>()));
//     }};
//
// A handler reports bad arguments by throwing; main.cpp turns any exception into {"error": ...}.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kalvoora_eval {

using Json = nlohmann::ordered_json;
using Handler = std::function<Json(const Json& args)>;

// Every registered function by name.
std::map<std::string, Handler>& registry();

struct Registrar {
    Registrar(const std::string& name, Handler handler);
};

// Argument helpers shared by the handlers: a required text, an optional text (absent or null
// gives nullopt), a list of texts.
std::string text_arg(const Json& args, const char* name);
std::optional<std::string> optional_text_arg(const Json& args, const char* name);
std::vector<std::string> text_list_arg(const Json& args, const char* name);

}  // namespace kalvoora_eval
