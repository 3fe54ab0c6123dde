// Reads {"fn": NAME, "args": {...}} per line from stdin and writes {"result": ...} or
// {"error": "..."} per line to stdout, flushing each line so that a driver can talk to it
// through pipes.
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "eval.h"
#include "kalvoora/config.h"

namespace kalvoora_eval {

std::map<std::string, Handler>& registry() {
    static std::map<std::string, Handler> functions;
    return functions;
}

Registrar::Registrar(const std::string& name, Handler handler) {
    registry()[name] = std::move(handler);
}

std::string text_arg(const Json& args, const char* name) {
    return args.at(name).get<std::string>();
}

std::optional<std::string> optional_text_arg(const Json& args, const char* name) {
    if (!args.contains(name) || args.at(name).is_null()) return std::nullopt;
    return args.at(name).get<std::string>();
}

std::vector<std::string> text_list_arg(const Json& args, const char* name) {
    return args.at(name).get<std::vector<std::string>>();
}

namespace {

// The names this build answers to, so that a driver can skip what it does not have.
const Registrar reg_functions{"functions", [](const Json&) {
    Json names = Json::array();
    for (const auto& [name, handler] : registry()) names.push_back(name);
    return names;
}};

Json run_line(const std::string& line) {
    try {
        Json request = kalvoora::config::parse_json(line);
        const std::string fn = request.at("fn").get<std::string>();
        auto found = registry().find(fn);
        if (found == registry().end()) return Json{{"error", "unknown function: " + fn}};
        const Json args = request.contains("args") ? request.at("args") : Json::object();
        return Json{{"result", found->second(args)}};
    } catch (const std::exception& e) {
        return Json{{"error", std::string(e.what())}};
    }
}

}  // namespace
}  // namespace kalvoora_eval

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        const auto reply = kalvoora_eval::run_line(line);
        // Invalid UTF-8 in a result is replaced rather than failing the whole line.
        std::cout << reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        std::cout.flush();
    }
    return 0;
}
