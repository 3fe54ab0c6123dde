// Native side of the application's process plumbing.
#include <cstdio>

#include "kalvoora/app_cli.h"
#include "kalvoora/app_desktop.h"

namespace kalvoora::app {

std::vector<std::string> process_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    // Skips argv[0], the program's own name, so a run without arguments, or with argc 0, gives an
    // empty vector.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

Desktop make_desktop() { return {}; }

void print_to_console(const std::string& out, const std::string& err) {
    // fputs adds no newline and stops at the first NUL byte in the text.
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace kalvoora::app
