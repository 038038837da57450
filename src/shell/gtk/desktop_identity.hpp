#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora::shell::gtk {

// The program's windows carry its application id, so docks and task switchers group them under
// its menu entry: as the Wayland app id and X11 WM_CLASS instance (the program name, set before
// GTK starts), the X11 WM_CLASS class and the icon (set once GTK has started).
void set_program_name(const std::string& application_id);

// Gives every window the class named by the application id and the program's icon, one PNG per
// size (the same images the package installs into the hicolor theme).
void set_window_identity(const std::string& application_id,
                         std::initializer_list<std::string_view> icon_pngs);

} // namespace velmora::shell::gtk
