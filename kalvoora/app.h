// The application: command line, start-up and shutdown, and the App controller.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kalvoora/config.h"
#include "kalvoora/keystore.h"
#include "kalvoora/overlay.h"
#include "kalvoora/paths.h"

namespace kalvoora::app {

inline constexpr const char* DEFAULT_HOTKEY = "ctrl+shift+space";
inline constexpr const char* IDLE = "idle";
inline constexpr const char* RECORDING = "recording";
inline constexpr const char* PROCESSING = "processing";

// The six key-check statuses, in the order the command line lists them.
extern const std::vector<std::string> KEY_CHECK_CHOICES;

struct CommandLine {
    std::optional<double> exit_after;
    std::optional<std::string> test_key_check;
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

// The key source of a recognizer: the .env file of the checkout in developer mode, otherwise
// the protected key file in the data folder.
std::unique_ptr<keystore::KeySource> make_key_source(const paths::Layout& layout,
                                                     const std::string& provider = "openai");
// The recognizer that should be current, given the recognizers with a saved key.
std::string default_provider(const config::Settings& cfg, const std::vector<std::string>& saved);

// The controller. Built and started on the main thread, which then runs the GUI loop.
class App {
public:
    App(paths::Layout layout, std::optional<std::string> test_key_check = std::nullopt);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    std::string hotkey_text() const;
    std::string provider() const;
    keystore::KeySource& keys() const;
    std::vector<std::string> saved_providers() const;
    // The key of `provider` (the current recognizer when empty), registered as a secret first.
    std::optional<std::string> get_key(const std::string& provider = "") const;

    void start(std::optional<double> exit_after = std::nullopt);
    void quit();  // any thread

    const paths::Layout layout;
    const std::filesystem::path history_path;
    // One key source per recognizer, in menu order (gemini, then openai).
    std::vector<std::pair<std::string, std::unique_ptr<keystore::KeySource>>> key_sources;
    const std::optional<std::string> test_key_check;
    config::Settings cfg;
    std::string state;            // IDLE, RECORDING or PROCESSING; guarded by `lock`
    std::recursive_mutex lock;
    std::unique_ptr<overlay::Overlay> overlay;
    // The parsed main hotkey (modifier bits, virtual-key code).
    std::pair<unsigned, unsigned> hotkey;

    // For tests: the overlay's parts (event loop, view, clock) instead of the platform's.
    static std::function<overlay::Overlay::Parts()> overlay_parts_for_tests;

private:
    keystore::KeySource* source_of(const std::string& provider) const;
    void _apply_default_provider();
};

// The whole program; returns the exit status.
int main(const std::vector<std::string>& args);

}  // namespace kalvoora::app
