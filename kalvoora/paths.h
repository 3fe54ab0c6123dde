// Where the program keeps its data and finds its resources.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kalvoora::paths {

inline constexpr const char* DATA_DIR_NAME = "Vozari";

struct Layout {
    std::filesystem::path data_dir;
    bool dev_mode = false;

    bool operator==(const Layout&) const = default;
    std::filesystem::path config_dir() const { return data_dir; }
    std::filesystem::path history_path() const { return data_dir / "history.txt"; }
    std::filesystem::path log_path() const { return data_dir / "vozari.log"; }
    std::filesystem::path own_words_path() const { return data_dir / "tu-rieng.txt"; }
    std::filesystem::path key_path_for(const std::string& provider) const {
        return data_dir / (provider + "-key.bin");
    }
    std::filesystem::path key_path() const { return key_path_for("openai"); }
};

// The source root of a source build (the checkout; under Wine its Z: path).
std::filesystem::path SOURCE_DIR();
// True in the build that ships (VOZARI_SOURCE_BUILD off).
bool is_installed_build();

Layout select_layout(bool installed, const std::filesystem::path& source_root,
                     const std::optional<std::string>& appdata);
Layout current_layout();
std::filesystem::path resource_dir();
inline constexpr const char* GUIDE_NAME = "HUONG-DAN.html";
std::filesystem::path guide_path();
// The argument of the logon command: a start at logon stays silent, one by the user shows that
// the program runs.
inline constexpr const char* AUTOSTART_ARGUMENT = "--autostart";
// The program's quoted path and AUTOSTART_ARGUMENT: what the Run key starts at logon.
std::string launch_command();

}  // namespace kalvoora::paths
