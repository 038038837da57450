#include "shell/gtk/desktop_identity.hpp"

#include "shell/gtk/glib_ptr.hpp"

#include <gtk/gtk.h>

namespace velmora::shell::gtk {

void set_program_name(const std::string& application_id) {
    g_set_prgname(application_id.c_str());
}

void set_window_identity(const std::string& application_id, std::string_view fallback_png) {
    // GTK's start-up derives the class from the program name with its first letter capitalised;
    // desktops match the class against the menu entry's StartupWMClass, which is the id as is.
    gdk_set_program_class(application_id.c_str());
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), application_id.c_str())) {
        gtk_window_set_default_icon_name(application_id.c_str());
        return;
    }
    // An icon that does not decode leaves windows without one.
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    const auto* bytes = reinterpret_cast<const guchar*>(fallback_png.data());
    const bool written = gdk_pixbuf_loader_write(loader.get(), bytes, fallback_png.size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    if (!written || !closed)
        return;
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader.get()))
        gtk_window_set_default_icon(icon);
}

} // namespace velmora::shell::gtk
