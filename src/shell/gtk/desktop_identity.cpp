#include "shell/gtk/desktop_identity.hpp"

#include "shell/gtk/glib_ptr.hpp"

#include <gtk/gtk.h>

namespace velmora::shell::gtk {

namespace {

GdkPixbuf* decode_png(std::string_view png) {
    // Named, the format is not sniffed: sniffing maps the shared MIME database into the
    // process for the program's own images.
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader)
        return nullptr;
    const auto* bytes = reinterpret_cast<const guchar*>(png.data());
    const bool written = gdk_pixbuf_loader_write(loader.get(), bytes, png.size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    if (!written || !closed)
        return nullptr;
    GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader.get());
    return image != nullptr ? GDK_PIXBUF(g_object_ref(image)) : nullptr;
}

} // namespace

void set_program_name(const std::string& application_id) {
    g_set_prgname(application_id.c_str());
}

void set_window_identity(const std::string& application_id,
                         std::initializer_list<std::string_view> icon_pngs) {
    // GTK's start-up derives the class from the program name with its first letter capitalised;
    // desktops match the class against the menu entry's StartupWMClass, which is the id as is.
    gdk_set_program_class(application_id.c_str());
    // The icon is decoded from the program's own images rather than looked up by name: a lookup
    // loads the whole icon theme before the first window, about a tenth of a second of start-up
    // on a slow machine, for the same pixels the package installs into the theme.
    GList* icons = nullptr;
    for (const auto png : icon_pngs) {
        // An image that does not decode leaves that size out.
        if (GdkPixbuf* image = decode_png(png))
            icons = g_list_append(icons, image);
    }
    if (icons == nullptr)
        return;
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

} // namespace velmora::shell::gtk
