#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace velmora::shell::gtk {

// Puts `view` into `window` with the browser's own shortcuts, as a browser window has them:
// Alt+Left and Alt+Right go back and forward, F5 and Ctrl+R reload (Shift+F5, Ctrl+F5 and
// Ctrl+Shift+R past the cache), Ctrl+P prints through the system's print dialog, Ctrl+F opens a
// find bar over the page, and Ctrl+G, F3 and their Shift forms go to the next and previous match. A
// page may keep any of these keys but the arrows for itself by preventing the key's default
// action.
void add_view_with_shortcuts(GtkWindow* window, WebKitWebView* view);

} // namespace velmora::shell::gtk
