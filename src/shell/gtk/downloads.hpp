#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace velmora::shell::gtk {

// Saves every download of `context` in the user's download folder (made if missing) under a
// name that overwrites no existing file, and tells the user through a desktop notification
// (org.freedesktop.Notifications on the session bus) when it starts and when it ends or fails;
// the notification offers to open the folder. `application_id` names the program's desktop entry
// for the notification server. Lives as long as the context.
void watch_downloads(WebKitWebContext* context, const std::string& application_id);

} // namespace velmora::shell::gtk
