#pragma once

#include <gtk/gtk.h>

namespace velmora::shell::gtk {

// Takes the activation token that a hand-over brought from the start that handed over, so the
// window raised next may take the focus past the desktop's focus-stealing prevention: the
// startup id on X11, the xdg-activation token on Wayland. On a Wayland compositor that offers
// no activation protocol at all, writes one line to the standard error stream saying so.
void accept_activation_token(const char* token);

// Minimizes and un-minimizes a window. Wayland lets no program un-minimize its own window: a
// compositor brings one back when the program activates it. Where the compositor offers no
// activation, a window this program minimized is mapped anew instead, which shows it again.
void minimize_window(GtkWindow* window);
void unminimize_window(GtkWindow* window);

} // namespace velmora::shell::gtk
