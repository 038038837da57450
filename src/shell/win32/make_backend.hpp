#pragma once

// No Win32 header here: the composition root includes this and stays portable.

#include "config/app_config.hpp"
#include "core/result.hpp"
#include "host/web_host_settings.hpp"
#include "shell/backend.hpp"

#include <memory>

namespace velmora::shell::win32 {

// Makes the process aware of each monitor's scaling, builds the web view factory from the host
// settings and the single-copy channel of the application's identifier, and starts the Win32
// backend on the calling thread, which becomes the main thread.
Result<std::unique_ptr<Backend>> make_backend(const config::AppConfiguration& config,
                                              const host::HostSettings& settings);

} // namespace velmora::shell::win32
