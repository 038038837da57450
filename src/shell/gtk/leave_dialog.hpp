#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace velmora::shell::gtk {

// Asks the user whether to leave a page whose beforeunload handlers want it kept, in a dialog of
// its own over `parent`: a real window, which assistive technology reads and the window list
// shows, unlike WebKit's own that is painted into the page. The page waits for the answer; a
// dialog closed without one, or taken down with its window, keeps the page.
void ask_to_leave(GtkWindow* parent, WebKitScriptDialog* dialog);

// Lets the page go without waiting for the user: the questions open over `parent` are answered
// with leave and closed, as when the program ends.
void answer_leave_questions(GtkWindow* parent);

} // namespace velmora::shell::gtk
