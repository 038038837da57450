#pragma once

#include "config/app_config.hpp"
#include "core/result.hpp"
#include "shell/gtk/glib_ptr.hpp"

#include <webkit2/webkit2.h>

#include <filesystem>

namespace velmora::host {

// The per-user folders of the shared browser profile.
struct ProfilePaths {
    std::filesystem::path data;
    std::filesystem::path cache;
};

// $XDG_DATA_HOME/<identifier> and $XDG_CACHE_HOME/<identifier>.
ProfilePaths profile_paths(const std::string& identifier);

// The one web context every window shares: persistent profile, trusted demo certificate.
Result<shell::gtk::GObjectPtr<WebKitWebContext>>
create_web_context(const config::AppConfiguration& config);

// Settings applied to every web view before its first load.
void configure_web_view(WebKitWebView* view);

} // namespace velmora::host
