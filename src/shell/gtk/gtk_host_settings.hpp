#pragma once

#include "config/app_config.hpp"
#include "core/result.hpp"
#include "shell/gtk/glib_ptr.hpp"

#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::host {

// The per-user folders of the shared browser profile.
struct ProfilePaths {
    std::filesystem::path data;
    std::filesystem::path cache;
};

// $XDG_DATA_HOME/<identifier> and $XDG_CACHE_HOME/<identifier>.
Result<ProfilePaths> profile_paths(const std::string& identifier);

// The one web context every window shares: persistent profile, tracking prevention, the user's
// languages, the local content origin and the trusted demo certificate. Touches nothing on disk:
// the profile is prepared when the first web view is built.
Result<shell::gtk::GObjectPtr<WebKitWebContext>>
create_web_context(const config::AppConfiguration& config);

struct WebViewOptions {
    // Test builds only: lets a WebDriver session drive the view.
    bool controlled_by_automation = false;
};

// Builds a web view with the host settings every window gets. The first call creates the
// profile folders (with missing parents); failing that fails the view. Returns a floating
// reference, as g_object_new does for widgets: the container it is added to takes it.
Result<WebKitWebView*> create_web_view(WebKitWebContext* context, WebKitUserContentManager* content,
                                       const WebViewOptions& options = {});

// The user's locale names as WebKit takes them (e.g. "de_AT", "de"), most preferred first;
// `names` is what g_get_language_names() gives.
std::vector<std::string> preferred_languages(const std::vector<std::string>& names);

} // namespace velmora::host
