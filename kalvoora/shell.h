// The shell services: a file opened with its program, an address in the web browser, a file in
// the system's Notepad. Windows only (shell_win.cpp); the tray's actions reach them through
// make_shell(), the key window's link through open_url.
#pragma once

#include <memory>
#include <string>

#include "kalvoora/app_desktop.h"

namespace kalvoora::shell {

// Opened with the program Windows associates with it (ShellExecuteW, "open"). Throws
// std::system_error with the Windows code when nothing opened it.
void open_file(const std::string& path);
// An address (a web page, a file URI) in the web browser; fails as open_file does.
void open_url(const std::string& url);
// The file in Notepad, not waited for. Throws std::system_error when Notepad cannot start.
void start_notepad(const std::string& path);
// Notepad by its full path: in the system folder, else in the Windows folder (UTF-8). A bare
// "notepad.exe" would be looked for beside this program first.
std::string notepad_path();

// The three services as the controller's Shell.
std::unique_ptr<app::Shell> make_shell();

}  // namespace kalvoora::shell
