// Speech recognition shared by both recognizers: the error type, the guards on recognized
// text, the fallback between recognizers, and the OpenAI recognizer.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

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

// ---- provider fallback ----

// ---- OpenAI recognizer ----

}  // namespace kalvoora::ai
