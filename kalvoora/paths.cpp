#include "kalvoora/paths.h"

#include "kalvoora/base.h"

namespace kalvoora::paths {

std::filesystem::path SOURCE_DIR() { return base::to_path(VOZARI_SOURCE_DIR).make_preferred(); }

bool is_installed_build() { return VOZARI_INSTALLED_BUILD != 0; }

Layout select_layout(bool installed, const std::filesystem::path& source_root,
                     const std::optional<std::string>& appdata) {
    std::error_code ec;
    if (!installed && std::filesystem::exists(source_root / ".env", ec)) {
        return Layout{source_root, true};
    }
    const std::filesystem::path base_folder =
        appdata && !appdata->empty() ? base::to_path(*appdata)
                                     : base::home_dir() / "AppData" / "Roaming";
    return Layout{base_folder / DATA_DIR_NAME, false};
}

Layout current_layout() {
    Layout layout = select_layout(is_installed_build(), SOURCE_DIR(), base::get_env("APPDATA"));
    std::filesystem::create_directories(layout.data_dir);  // throws when it cannot be created
    return layout;
}

std::filesystem::path resource_dir() {
    if (is_installed_build()) {
        // The packaged build keeps its support files beside the executable.
        return base::executable_path().parent_path() / "assets";
    }
    return SOURCE_DIR() / "assets";
}

std::filesystem::path guide_path() {
    return resource_dir() / GUIDE_NAME;
}

std::string launch_command() {
    // Both builds are one native executable, so the logon command is its quoted path and the
    // logon argument; there is no separate runtime or entry script to name, even for a source
    // build.
    return "\"" + base::path_text(base::executable_path()) + "\" " + AUTOSTART_ARGUMENT;
}

}  // namespace kalvoora::paths
