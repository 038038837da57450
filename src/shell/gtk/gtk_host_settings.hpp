#pragma once

#include "core/result.hpp"
#include "host/web_host_settings.hpp"
#include "shell/gtk/glib_ptr.hpp"

#include <webkit2/webkit2.h>

namespace velmora::shell::gtk {

// The one web context every window shares, built from the host settings: persistent profile,
// tracking prevention, the user's languages, the local content origin and the trusted
// development certificate. Touches nothing on disk: the profile is prepared when the first web
// view is built. The context keeps a copy of the settings for the views built from it.
Result<GObjectPtr<WebKitWebContext>> create_web_context(const host::HostSettings& settings);

struct WebViewOptions {
    // Test builds only: lets a WebDriver session drive the view.
    bool controlled_by_automation = false;
    // A live view whose web process the new view shares, or none for a process of its own.
    WebKitWebView* shares_process_with = nullptr;
};

// Builds a web view with the host settings every window gets. The first call creates the
// profile folders (with missing parents); failing that fails the view. Returns a floating
// reference, as g_object_new does for widgets: the container it is added to takes it.
Result<WebKitWebView*> create_web_view(WebKitWebContext* context, WebKitUserContentManager* content,
                                       const WebViewOptions& options = {});

} // namespace velmora::shell::gtk
