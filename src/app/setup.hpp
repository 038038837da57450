#pragma once

#include "shell/app.hpp"

namespace velmora::app {

// Opens the frameless main window on the web app's sign-in page and starts the update task.
Result<void> setup_main_window(shell::AppHandle& app);

} // namespace velmora::app
