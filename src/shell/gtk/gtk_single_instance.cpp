#include "shell/gtk/gtk_single_instance.hpp"

#include "shell/gtk/activation.hpp"
#include "shell/guard.hpp"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cstdlib>
#include <unistd.h>

namespace velmora::shell::gtk {

namespace {

// The only message between two copies: an action of the running copy's application, taking the
// payload bytes and the activation token of the start that hands over.
constexpr const char* kHandOverAction = "hand-over";
constexpr const char* kHandOverType = "(ays)";
constexpr const char* kActionsInterface = "org.gtk.Actions";
// Long enough for a running copy that is busy loading a page; a copy that does not answer in
// this time is taken for gone.
constexpr int kHandOverTimeoutMs = 10000;

// The token that lets the running copy take the focus past focus-stealing prevention: the one
// this start was launched with, or, started from a terminal, one stamped with the X server's
// current time, as a launcher would make it.
std::string activation_token() {
    GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_X11
    if (display && GDK_IS_X11_DISPLAY(display)) {
        if (const char* inherited = gdk_x11_display_get_startup_notification_id(display);
            inherited && *inherited)
            return inherited;
        // An unmapped input-only window: nothing a user sees, but the server stamps its
        // property changes with the time.
        GtkWidget* probe = gtk_invisible_new();
        gtk_widget_add_events(probe, GDK_PROPERTY_CHANGE_MASK);
        gtk_widget_realize(probe);
        guint32 now = gdk_x11_get_server_time(gtk_widget_get_window(probe));
        gtk_widget_destroy(probe);
        return "velmora-" + std::to_string(getpid()) + "_TIME" + std::to_string(now);
    }
#endif
    (void)display;
    const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
    return token ? token : "";
}

void release_bus_name(GApplication* application) {
    GDBusConnection* bus = g_application_get_dbus_connection(application);
    if (!bus)
        return;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", g_application_get_application_id(application)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (reply)
        g_variant_unref(reply);
}

} // namespace

GtkInstanceChannel::~GtkInstanceChannel() {
    if (m_action)
        g_signal_handlers_disconnect_by_data(m_action.get(), this);
}

InstanceChannel::Role GtkInstanceChannel::claim(Receiver receiver) {
    if (g_application_get_is_registered(m_application))
        return Role::Alone;
    const GApplicationFlags flags = g_application_get_flags(m_application);

    // Exported when the application registers, so a later copy finds it at once. Adopts the new
    // reference; the application's action map adds its own.
    m_action.reset(g_simple_action_new(kHandOverAction, G_VARIANT_TYPE(kHandOverType)));
    g_signal_connect(m_action.get(), "activate", G_CALLBACK(on_hand_over), this);
    g_action_map_add_action(G_ACTION_MAP(m_application), G_ACTION(m_action.get()));
    g_application_set_flags(m_application,
                            static_cast<GApplicationFlags>(flags & ~G_APPLICATION_NON_UNIQUE));

    // Without a session bus GApplication registers as the primary of its own; when the running
    // copy owns the name but does not answer, registration fails. Either way this copy runs as an
    // ordinary one.
    GErrorPtr error;
    if (!g_application_register(m_application, nullptr, GErrorOut(error))) {
        g_action_map_remove_action(G_ACTION_MAP(m_application), kHandOverAction);
        g_application_set_flags(m_application,
                                static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE));
        return Role::Alone;
    }

    if (!g_application_get_is_remote(m_application)) {
        m_receiver = std::move(receiver);
        m_owns_name = g_application_get_dbus_connection(m_application) != nullptr;
        return Role::Primary;
    }
    // Registered as a remote: this copy cannot start as the primary. The next start finds the
    // name free if the running copy has gone meanwhile.
    g_action_map_remove_action(G_ACTION_MAP(m_application), kHandOverAction);
    return Role::Secondary;
}

bool GtkInstanceChannel::hand_over(const std::string& payload) {
    GDBusConnection* bus = g_application_get_dbus_connection(m_application);
    const char* path = g_application_get_dbus_object_path(m_application);
    if (!bus || !path)
        return false;
    const std::string token = activation_token();

    GVariantBuilder platform_data;
    g_variant_builder_init(&platform_data, G_VARIANT_TYPE_VARDICT);
    if (!token.empty()) {
        // The keys GTK reads before it runs an action: the X11 startup id and the Wayland token.
        g_variant_builder_add(&platform_data, "{sv}", "desktop-startup-id",
                              g_variant_new_string(token.c_str()));
        g_variant_builder_add(&platform_data, "{sv}", "activation-token",
                              g_variant_new_string(token.c_str()));
    }
    GVariantBuilder parameter;
    g_variant_builder_init(&parameter, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&parameter, "v",
                          g_variant_new("(@ays)",
                                        g_variant_new_fixed_array(
                                            G_VARIANT_TYPE_BYTE, payload.data(), payload.size(), 1),
                                        token.c_str()));

    GErrorPtr error;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, g_application_get_application_id(m_application), path, kActionsInterface, "Activate",
        g_variant_new("(sava{sv})", kHandOverAction, &parameter, &platform_data), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kHandOverTimeoutMs, nullptr, GErrorOut(error));
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

void GtkInstanceChannel::release() {
    if (!m_receiver)
        return;
    g_action_map_remove_action(G_ACTION_MAP(m_application), kHandOverAction);
    if (m_owns_name)
        release_bus_name(m_application);
    m_receiver = nullptr;
    m_owns_name = false;
}

void GtkInstanceChannel::on_hand_over(GSimpleAction*, GVariant* parameter,
                                      GtkInstanceChannel* self) {
    if (!self->m_receiver || !parameter)
        return;
    GVariant* bytes_variant = nullptr;
    const char* token = nullptr;
    g_variant_get(parameter, "(@ay&s)", &bytes_variant, &token);
    gsize size = 0;
    const auto* bytes =
        static_cast<const char*>(g_variant_get_fixed_array(bytes_variant, &size, sizeof(guchar)));
    const std::string payload(bytes ? bytes : "", bytes ? size : 0);
#ifdef GDK_WINDOWING_X11
    // The focus request the receiver makes carries the time of the start that handed over, which
    // is what lets the window manager hand the focus to an older window.
    GdkDisplay* display = gdk_display_get_default();
    if (token && *token && display && GDK_IS_X11_DISPLAY(display))
        gdk_x11_display_set_startup_notification_id(display, token);
#endif
    accept_activation_token(token);
    g_variant_unref(bytes_variant);
    // A copy: the receiver may release the channel.
    Receiver receiver = self->m_receiver;
    guarded("single-instance hand-over", [&] { receiver(payload); });
}

} // namespace velmora::shell::gtk
