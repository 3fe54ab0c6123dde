#include "kalvoora/app.h"

#include <CLI/CLI.hpp>

#include <sstream>

namespace kalvoora::app {

const std::vector<std::string> KEY_CHECK_CHOICES = {"ok",      "ok_limited", "invalid",
                                                    "no_quota", "network",    "other"};

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine result;
    CLI::App cli{"Vozari: go tieng Viet bang giong noi", "kalvo-ora"};
    cli.allow_extras();
    // The usage goes with every command-line error.
    cli.failure_message(CLI::FailureMessage::help);
    double exit_after = 0;
    std::string test_key_check;
    auto* exit_opt = cli.add_option("--exit-after", exit_after, "(de thu) tu thoat sau N giay");
    exit_opt->type_name("N");
    auto* check_opt = cli.add_option("--test-key-check", test_key_check)
                          ->check(CLI::IsMember(KEY_CHECK_CHOICES))
                          ->group("");  // hidden from the usage
    // CLI11 takes the arguments in reverse order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        cli.parse(reversed);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        const int code = cli.exit(e, out, err);
        result.out = out.str();
        result.err = err.str();
        // Help (and version) are successes; every other failure is a malformed command line.
        result.exit_status = code == static_cast<int>(CLI::ExitCodes::Success) ? 0 : 2;
        return result;
    }
    if (exit_opt->count() > 0) result.exit_after = exit_after;
    if (check_opt->count() > 0) result.test_key_check = test_key_check;
    return result;
}

}  // namespace kalvoora::app
