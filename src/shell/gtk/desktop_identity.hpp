#pragma once

#include <string>
#include <string_view>

namespace velmora::shell::gtk {

// The program's windows carry its application id, so docks and task switchers group them under
// its menu entry: as the Wayland app id and X11 WM_CLASS instance (the program name, set before
// GTK starts), the X11 WM_CLASS class and the icon name (set once GTK has started).
void set_program_name(const std::string& application_id);

// Gives every window the class named by the application id and the installed theme icon of that
// name, or the embedded PNG where no theme has it (a program run from its build folder).
void set_window_identity(const std::string& application_id, std::string_view fallback_png);

} // namespace velmora::shell::gtk
