#pragma once

#include "config/app_config.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace velmora::shell::gtk {

// The command-line option that forgets every remembered permission choice.
inline constexpr const char* kForgetPermissionsOption = "--forget-permissions";

// Gives the program's web context what a browser asks its user: a page of one of the app's
// origins that wants notifications, the camera, the microphone, the screen, the location, the
// clipboard or protected media waits while a bar over the top of its window asks the learner,
// whose answer is remembered per origin and kind in the per-user data folder. Every other page
// is refused without a question. Notifications that the app shows go to the desktop's
// notification service; clicking one brings its window forward. `arguments` are the program's
// command line: with kForgetPermissionsOption the remembered choices are forgotten first.
void install_site_permissions(WebKitWebContext* context, const config::AppConfiguration& config,
                              const std::vector<std::string>& arguments);

// Puts one window's web view under the context's site permissions; `label` is the window's.
void watch_site_permissions(WebKitWebContext* context, GtkWindow* window, WebKitWebView* view,
                            const std::string& label);

} // namespace velmora::shell::gtk
