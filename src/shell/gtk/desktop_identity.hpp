#pragma once

#include <string>
#include <string_view>

namespace velmora::shell::gtk {

// Names the program to the desktop by its application id, so docks and task switchers group its
// windows under its menu entry: the X11 WM_CLASS, the Wayland app id and the icon name all carry
// it. Call before the display is opened.
void set_desktop_identity(const std::string& application_id);

// Gives every window the installed theme icon named like the application id, or the embedded
// PNG where no theme has it (a program run from its build folder). Call after the display is
// opened.
void set_default_window_icon(const std::string& application_id, std::string_view fallback_png);

} // namespace velmora::shell::gtk
