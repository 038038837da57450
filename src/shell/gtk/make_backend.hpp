#pragma once

// No toolkit header here: the composition root includes this and stays portable.

#include "config/app_config.hpp"
#include "core/result.hpp"
#include "host/web_host_settings.hpp"
#include "shell/backend.hpp"

#include <memory>

namespace velmora::shell::gtk {

// Opens the display and builds the GTK backend: the program's icon as every window's default,
// and the one web context from the host settings.
Result<std::unique_ptr<Backend>> make_backend(const config::AppConfiguration& config,
                                              const host::HostSettings& settings);

} // namespace velmora::shell::gtk
