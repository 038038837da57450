#include "shell/gtk/activation.hpp"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cstdio>

namespace velmora::shell::gtk {

namespace {

// Set while a window minimized by this program may still be minimized: Wayland does not tell a
// program that its window is minimized, nor when the user brings it back.
constexpr const char* kMinimizedKey = "velmora-minimized";
constexpr const char* kWatchedKey = "velmora-activation-watched";

#ifdef GDK_WINDOWING_WAYLAND
GdkDisplay* wayland_display() {
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_WAYLAND_DISPLAY(display) ? display : nullptr;
}

// xdg-activation, or GNOME's older gtk_shell1, through which GTK asks for the focus.
bool offers_activation(GdkDisplay* display) {
    return gdk_wayland_display_query_registry(display, "xdg_activation_v1") ||
           gdk_wayland_display_query_registry(display, "gtk_shell1");
}
#endif

void on_active_changed(GtkWindow* window, GParamSpec*, gpointer) {
    if (gtk_window_is_active(window))
        g_object_set_data(G_OBJECT(window), kMinimizedKey, nullptr);
}

} // namespace

void accept_activation_token(const char* token) {
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = wayland_display();
    if (!display)
        return;
    if (!offers_activation(display)) {
        std::fprintf(stderr, "velmora: the compositor offers no window activation "
                             "(xdg-activation); the main window is shown again but may stay "
                             "without the focus\n");
        return;
    }
    // GTK hands this token to the compositor with the next focus request. Without one, GTK asks
    // the compositor for a token of its own, which it may refuse.
    if (token && *token)
        gdk_wayland_display_set_startup_notification_id(display, token);
#else
    (void)token;
#endif
}

void minimize_window(GtkWindow* window) {
#ifdef GDK_WINDOWING_WAYLAND
    if (wayland_display()) {
        if (!g_object_get_data(G_OBJECT(window), kWatchedKey)) {
            g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), nullptr);
            g_object_set_data(G_OBJECT(window), kWatchedKey, GINT_TO_POINTER(1));
        }
        g_object_set_data(G_OBJECT(window), kMinimizedKey, GINT_TO_POINTER(1));
    }
#endif
    gtk_window_iconify(window);
}

void unminimize_window(GtkWindow* window) {
    gtk_window_deiconify(window);
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = wayland_display();
    if (!display || !g_object_get_data(G_OBJECT(window), kMinimizedKey))
        return;
    g_object_set_data(G_OBJECT(window), kMinimizedKey, nullptr);
    if (offers_activation(display))
        return; // the focus request that follows brings it back
    // A new surface is a new window to the compositor, and compositors show new windows.
    gtk_widget_hide(GTK_WIDGET(window));
    gtk_widget_show(GTK_WIDGET(window));
#endif
}

} // namespace velmora::shell::gtk
