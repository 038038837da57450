#pragma once

#include "shell/app.hpp"

#include <string>
#include <string_view>

namespace velmora::bridge {

// The page-side `velmoraDesktop` script, run at the start of every top-level document of the
// main window.
extern const std::string_view bridge_script;

// Runs the installation flow for `install_update` on a task of the async runtime; returns when
// the flow has ended without installing.
using InstallUpdateFlow = std::function<void(shell::AppHandle)>;

// The handler of the five commands; it declines any other name.
shell::CommandHandler make_command_handler(InstallUpdateFlow install_update);

// Decodes the string argument `key` of `command`, or gives the rejection text.
Result<std::string> decode_string_arg(const nlohmann::json& args, const std::string& command,
                                      const std::string& key);

bool is_valid_experience_id(const std::string& id);

Result<void> launch_experience(shell::AppHandle& app, const std::string& id);

// The main window's event handler: reports the maximized state on every resize and on every
// change of the window's state.
void on_main_window_event(shell::AppHandle& app, shell::Window& window,
                          const shell::WindowEvent& event);

inline constexpr const char* kMaximizedEvent = "window:maximized";
inline constexpr const char* kExperienceLabelPrefix = "experience-";
inline constexpr const char* kExperienceTitle = "velmora experience";

} // namespace velmora::bridge
