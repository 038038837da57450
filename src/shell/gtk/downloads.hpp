#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace velmora::shell::gtk {

// Saves every download of `context` in the user's download folder (made if missing) under a
// name that overwrites no existing file, and tells the user through a desktop notification
// (org.freedesktop.Notifications on the session bus) when it starts and when it ends or fails;
// the notification offers to open the folder. `application_id` names the program's desktop entry
// for the notification server. Lives as long as the context.
//
// A download from a page outside `own_origins` (the app's origins), and one beyond the few that
// an app page may start without the learner's input within a minute, waits for the learner's
// consent: a bar over the page in its window names the site and the file and offers Allow and
// Block. Views must be watched with `watch_download_gestures` to tell the learner's downloads
// from a script's.
void watch_downloads(WebKitWebContext* context, const std::string& application_id,
                     std::vector<std::string> own_origins);

// Notes which of the view's navigation requests the learner's own input made, so that a
// download can be told apart from one a script started. Call once for each view, at creation.
void watch_download_gestures(WebKitWebView* view);

} // namespace velmora::shell::gtk
