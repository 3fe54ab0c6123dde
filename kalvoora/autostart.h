// "Tự mở khi bật máy": one value in the current user's Run key. Only the value's existence
// counts; its type and contents are never read back.
#pragma once

#include <memory>
#include <string>

#include "kalvoora/app_desktop.h"

namespace kalvoora::autostart {

inline constexpr const char* RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* VALUE_NAME = "Vozari";

// True when the value exists under HKEY_CURRENT_USER\key_path. Any failure gives false.
bool is_enabled(const std::string& key_path = RUN_KEY, const std::string& value_name = VALUE_NAME);
// Creates the key if needed and sets the value (REG_SZ) to `command`, replacing any earlier
// value of that name. Throws std::system_error with the Windows error code.
void enable(const std::string& command, const std::string& key_path = RUN_KEY,
            const std::string& value_name = VALUE_NAME);
// Deletes the value; a missing key or value is no failure. Other failures throw
// std::system_error with the Windows error code.
void disable(const std::string& key_path = RUN_KEY, const std::string& value_name = VALUE_NAME);

// The controller's view of the three operations, on the given key and value.
class RunKeyAutostart : public app::Autostart {
  public:
    explicit RunKeyAutostart(std::string key_path = RUN_KEY, std::string value_name = VALUE_NAME)
        : key_path_(std::move(key_path)), value_name_(std::move(value_name)) {}
    bool is_enabled() override { return autostart::is_enabled(key_path_, value_name_); }
    void enable(const std::string& command) override {
        autostart::enable(command, key_path_, value_name_);
    }
    void disable() override { autostart::disable(key_path_, value_name_); }

  private:
    std::string key_path_;
    std::string value_name_;
};

inline std::unique_ptr<app::Autostart> make_autostart() {
    return std::make_unique<RunKeyAutostart>();
}

}  // namespace kalvoora::autostart
