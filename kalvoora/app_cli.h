// The command line and the whole program.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kalvoora::app {

// The six key-check statuses, in the order the command line lists them.
extern const std::vector<std::string> KEY_CHECK_CHOICES;

struct CommandLine {
    std::optional<double> exit_after;
    std::optional<std::string> test_key_check;
    bool autostart = false;          // started at logon by the Run key's command
    std::optional<int> exit_status;  // set when the process must end now (help: 0, bad value: 2)
    std::string out;                 // text for standard output (the usage, on --help)
    std::string err;                 // text for standard error (usage and error)
};

// Parses the arguments after the program name. Unknown arguments are ignored.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The process arguments after the program name, as UTF-8 (on Windows from the wide command
// line: the narrow argv is in the ANSI code page and loses Vietnamese).
std::vector<std::string> process_arguments(int argc, char** argv);
// A windowed program has no console: attach to the parent's to print the usage or an error.
void print_to_console(const std::string& out, const std::string& err);

// The whole program; returns the exit status.
int main(const std::vector<std::string>& args);

}  // namespace kalvoora::app
