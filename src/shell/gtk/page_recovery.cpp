#include "shell/gtk/page_recovery.hpp"

#include "config/app_config.hpp"

#include <string_view>

namespace velmora::shell::gtk {

namespace {

std::string offline_url() {
    return std::string(config::kLocalScheme) + "://" + config::kLocalHost + "/";
}

bool is_app_uri(std::string_view uri) {
    return uri.starts_with("https://") || uri.starts_with("http://");
}

// Failures of the way to the site (name resolution, a refused or reset connection, a time-out,
// a proxy, TLS), as opposed to a cancelled load, a download or a policy decision. WebKit passes
// the network stack's own GError domain through for the first kind.
bool is_network_failure(const GError* error) {
    if (!error)
        return false;
    if (error->domain == WEBKIT_NETWORK_ERROR)
        return error->code == WEBKIT_NETWORK_ERROR_FAILED ||
               error->code == WEBKIT_NETWORK_ERROR_TRANSPORT;
    if (error->domain == G_IO_ERROR)
        return error->code != G_IO_ERROR_CANCELLED;
    return error->domain == G_RESOLVER_ERROR || error->domain == G_TLS_ERROR;
}

} // namespace

PageRecovery::PageRecovery(GtkWindow* window, WebKitWebView* view, std::string start_url,
                           bool decorated)
    : m_window(window), m_view(view), m_monitor(g_network_monitor_get_default()),
      m_app_url(std::move(start_url)), m_decorated(decorated) {
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view, "load-failed-with-tls-errors",
                     G_CALLBACK(on_load_failed_with_tls_errors), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(m_monitor, "network-changed", G_CALLBACK(on_network_changed), this);
}

PageRecovery::~PageRecovery() {
    cancel_timer();
    g_signal_handlers_disconnect_by_data(m_monitor, this);
    g_signal_handlers_disconnect_by_data(m_view, this);
    g_signal_handlers_disconnect_by_data(m_window, this);
}

void PageRecovery::set_decorated(bool decorated) {
    m_decorated = decorated;
    apply_frame();
}

gboolean PageRecovery::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri,
                                      GError* error, PageRecovery* self) {
    return self->on_failure(failing_uri, is_network_failure(error));
}

gboolean PageRecovery::on_load_failed_with_tls_errors(WebKitWebView*, gchar* failing_uri,
                                                      GTlsCertificate*, GTlsCertificateFlags,
                                                      PageRecovery* self) {
    // A certificate the system does not trust is a way to the site that does not work, never
    // one to accept: the offline page stays until the real site answers.
    return self->on_failure(failing_uri, true);
}

bool PageRecovery::on_failure(const char* failing_uri, bool network) {
    m_committed_app = false;
    if (m_state == State::Offline && m_attempting) {
        // Whatever stopped the attempt, the offline page stays and the next one is planned.
        m_attempting = false;
        schedule(m_backoff.next());
        return true;
    }
    m_attempting = false;
    if (!network || !failing_uri || !is_app_uri(failing_uri))
        return false;
    go_offline(failing_uri);
    return true;
}

void PageRecovery::on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event,
                                   PageRecovery* self) {
    if (load_event == WEBKIT_LOAD_COMMITTED) {
        const char* uri = webkit_web_view_get_uri(view);
        self->m_committed_app = uri && is_app_uri(uri);
    } else if (load_event == WEBKIT_LOAD_FINISHED) {
        // A failed load finishes too; on_failure has cleared the mark for it.
        if (self->m_committed_app)
            self->back_live();
        self->m_committed_app = false;
    }
}

void PageRecovery::on_uri_changed(GObject*, GParamSpec*, PageRecovery* self) {
    // Follows the app's own navigations, history changes by script included, so a learner deep
    // in the app comes back to the same page.
    const char* uri = webkit_web_view_get_uri(self->m_view);
    if (self->m_state == State::Live && uri && is_app_uri(uri))
        self->m_app_url = uri;
}

void PageRecovery::on_web_process_terminated(WebKitWebView*,
                                             WebKitWebProcessTerminationReason reason,
                                             PageRecovery* self) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        return;
    self->cancel_timer();
    self->m_attempting = false;
    self->m_committed_app = false;
    if (self->m_crashes.on_terminated() == CrashRule::Action::Reload) {
        if (self->m_state == State::Offline) {
            // The offline page's process went: put the page back and keep to the schedule.
            webkit_web_view_load_uri(self->m_view, offline_url().c_str());
            self->schedule(self->m_backoff.next());
        } else {
            self->attempt();
        }
        return;
    }
    self->m_state = State::Paused;
    self->set_temporary_frame(true);
    // The focus the window has now is not the user coming back to it.
    self->m_focus_armed = !gtk_window_is_active(self->m_window);
    self->schedule(CrashRule::kPause);
}

void PageRecovery::on_network_changed(GNetworkMonitor*, gboolean, PageRecovery* self) {
    if (self->m_state != State::Offline)
        return;
    self->m_backoff.reset();
    // An attempt under way plans the next one, now from the first wait, when it fails.
    if (self->m_attempting)
        return;
    self->cancel_timer();
    self->attempt();
}

gboolean PageRecovery::on_focus_in(GtkWidget*, GdkEvent*, PageRecovery* self) {
    if (self->m_state == State::Paused && self->m_focus_armed && !self->m_attempting) {
        self->cancel_timer();
        self->attempt();
    }
    return FALSE;
}

gboolean PageRecovery::on_focus_out(GtkWidget*, GdkEvent*, PageRecovery* self) {
    self->m_focus_armed = true;
    return FALSE;
}

void PageRecovery::go_offline(std::string failed_url) {
    m_app_url = std::move(failed_url);
    if (m_state != State::Offline) {
        m_state = State::Offline;
        m_backoff.reset();
        set_temporary_frame(true);
        webkit_web_view_load_uri(m_view, offline_url().c_str());
    }
    schedule(m_backoff.next());
}

void PageRecovery::back_live() {
    cancel_timer();
    m_attempting = false;
    m_backoff.reset();
    m_state = State::Live;
    set_temporary_frame(false);
}

void PageRecovery::attempt() {
    m_attempting = true;
    webkit_web_view_load_uri(m_view, m_app_url.c_str());
}

void PageRecovery::schedule(std::chrono::milliseconds delay) {
    cancel_timer();
    m_timer = g_timeout_add(
        static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
            auto* self = static_cast<PageRecovery*>(data);
            self->m_timer = 0;
            self->attempt();
            return G_SOURCE_REMOVE;
        },
        this);
}

void PageRecovery::cancel_timer() {
    if (m_timer) {
        g_source_remove(m_timer);
        m_timer = 0;
    }
}

void PageRecovery::set_temporary_frame(bool on) {
    m_temporary_frame = on;
    apply_frame();
}

void PageRecovery::apply_frame() {
    const bool wanted = m_decorated || m_temporary_frame;
    if (static_cast<bool>(gtk_window_get_decorated(m_window)) == wanted)
        return;
    // The window manager re-frames the window around its client area; the frame goes back to
    // where the user sees the window now, so the title bar neither pushes the window down nor
    // leaves it higher when it goes.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(m_window));
    const bool keep_place =
        gdk_window && gtk_widget_get_mapped(GTK_WIDGET(m_window)) &&
        !(gdk_window_get_state(gdk_window) &
          (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED));
    GdkRectangle frame{};
    if (keep_place)
        gdk_window_get_frame_extents(gdk_window, &frame);
    gtk_window_set_decorated(m_window, wanted);
    if (keep_place)
        gtk_window_move(m_window, frame.x, frame.y);
}

} // namespace velmora::shell::gtk
