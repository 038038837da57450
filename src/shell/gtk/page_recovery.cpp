#include "shell/gtk/page_recovery.hpp"

#include "config/app_config.hpp"

namespace velmora::shell::gtk {

namespace {

using Machine = RecoveryMachine;
using Kind = RecoveryMachine::Action::Kind;

constexpr gint kResponseWait = 1;
constexpr gint kResponseReload = 2;

std::string offline_url() {
    return std::string(config::kLocalScheme) + "://" + config::kLocalHost + "/";
}

// Failures of the way to the site (name resolution, a refused or reset connection, a time-out,
// a proxy, TLS), as opposed to a cancelled load, a download or a policy decision. WebKit passes
// the network stack's own GError domain through for the first kind.
Machine::FailureKind failure_kind(const GError* error) {
    if (!error)
        return Machine::FailureKind::Other;
    bool network;
    if (error->domain == WEBKIT_NETWORK_ERROR)
        network = error->code == WEBKIT_NETWORK_ERROR_FAILED ||
                  error->code == WEBKIT_NETWORK_ERROR_TRANSPORT;
    else if (error->domain == G_IO_ERROR)
        network = error->code != G_IO_ERROR_CANCELLED;
    else
        network = error->domain == G_RESOLVER_ERROR || error->domain == G_TLS_ERROR;
    return network ? Machine::FailureKind::Network : Machine::FailureKind::Other;
}

std::string view_uri(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
}

} // namespace

PageRecovery::PageRecovery(GtkWindow* window, WebKitWebView* view, std::string start_url,
                           bool decorated, RecoveryMachine::AppOrigin app_origin)
    : m_window(window), m_view(view), m_monitor(g_network_monitor_get_default()),
      m_machine(std::move(start_url), std::move(app_origin), config::local_origin()),
      m_decorated(decorated) {
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view, "load-failed-with-tls-errors",
                     G_CALLBACK(on_load_failed_with_tls_errors), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), this);
    g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed),
                     this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(m_monitor, "network-changed", G_CALLBACK(on_network_changed), this);
}

PageRecovery::~PageRecovery() {
    stop_timer(Machine::Timer::Retry);
    stop_timer(Machine::Timer::Hang);
    show_offer(false);
    g_signal_handlers_disconnect_by_data(m_monitor, this);
    g_signal_handlers_disconnect_by_data(m_view, this);
    g_signal_handlers_disconnect_by_data(m_window, this);
    // A web process that is stopped or spinning never reads the closing view's goodbye; a healthy
    // one is left to end on its own, so that the page's last handlers still run.
    if (m_machine.unresponsive() || !webkit_web_view_get_is_web_process_responsive(m_view))
        webkit_web_view_terminate_web_process(m_view);
}

void PageRecovery::set_decorated(bool decorated) {
    m_decorated = decorated;
    apply_frame();
}

gboolean PageRecovery::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri,
                                      GError* error, PageRecovery* self) {
    return self->apply(
        self->m_machine.on_load_failed(failing_uri ? failing_uri : "", failure_kind(error)));
}

gboolean PageRecovery::on_load_failed_with_tls_errors(WebKitWebView*, gchar* failing_uri,
                                                      GTlsCertificate*, GTlsCertificateFlags,
                                                      PageRecovery* self) {
    // A certificate the system does not trust is a way to the site that does not work, never
    // one to accept: the offline page stays until the real site answers.
    return self->apply(self->m_machine.on_load_failed(failing_uri ? failing_uri : "",
                                                      Machine::FailureKind::Network));
}

void PageRecovery::on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event,
                                   PageRecovery* self) {
    if (load_event == WEBKIT_LOAD_COMMITTED)
        self->apply(self->m_machine.on_load_committed(view_uri(view)));
    else if (load_event == WEBKIT_LOAD_FINISHED)
        self->apply(self->m_machine.on_load_finished());
}

void PageRecovery::on_uri_changed(GObject*, GParamSpec*, PageRecovery* self) {
    self->apply(self->m_machine.on_address_changed(view_uri(self->m_view)));
}

void PageRecovery::on_responsive_changed(GObject*, GParamSpec*, PageRecovery* self) {
    self->apply(self->m_machine.on_responsiveness_changed(
        webkit_web_view_get_is_web_process_responsive(self->m_view)));
}

void PageRecovery::on_web_process_terminated(WebKitWebView*,
                                             WebKitWebProcessTerminationReason reason,
                                             PageRecovery* self) {
    const auto cause = reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? Machine::EndCause::Requested
                                                                      : Machine::EndCause::Crashed;
    self->apply(self->m_machine.on_web_process_ended(cause, gtk_window_is_active(self->m_window)));
}

void PageRecovery::on_network_changed(GNetworkMonitor*, gboolean, PageRecovery* self) {
    self->apply(self->m_machine.on_network_changed());
}

gboolean PageRecovery::on_focus_in(GtkWidget*, GdkEvent*, PageRecovery* self) {
    self->apply(self->m_machine.on_focus(true));
    return FALSE;
}

gboolean PageRecovery::on_focus_out(GtkWidget*, GdkEvent*, PageRecovery* self) {
    self->apply(self->m_machine.on_focus(false));
    return FALSE;
}

void PageRecovery::on_offer_response(GtkDialog*, gint response, PageRecovery* self) {
    // Closing the offer without an answer is waiting, as it is in browsers.
    self->apply(self->m_machine.on_hang_answer(
        response == kResponseReload ? Machine::HangAnswer::Reload : Machine::HangAnswer::Wait));
}

bool PageRecovery::apply(const RecoveryMachine::Decision& decision) {
    for (const auto& action : decision.actions) {
        switch (action.kind) {
        case Kind::ShowOfflinePage:
            webkit_web_view_load_uri(m_view, offline_url().c_str());
            break;
        case Kind::Load:
            webkit_web_view_load_uri(m_view, action.url.c_str());
            break;
        case Kind::EndWebProcess:
            webkit_web_view_terminate_web_process(m_view);
            break;
        case Kind::StartTimer:
            start_timer(action.timer, static_cast<guint>(action.delay.count()));
            break;
        case Kind::StopTimer:
            stop_timer(action.timer);
            break;
        case Kind::SetTitleBar:
            apply_frame();
            break;
        case Kind::SetHangOffer:
            show_offer(action.on);
            break;
        }
    }
    return decision.handled;
}

void PageRecovery::start_timer(RecoveryMachine::Timer timer, guint delay_ms) {
    stop_timer(timer);
    if (timer == Machine::Timer::Retry)
        m_retry_timer = g_timeout_add(
            delay_ms,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<PageRecovery*>(data);
                self->m_retry_timer = 0;
                self->apply(self->m_machine.on_timer(Machine::Timer::Retry));
                return G_SOURCE_REMOVE;
            },
            this);
    else
        m_hang_timer = g_timeout_add(
            delay_ms,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<PageRecovery*>(data);
                self->m_hang_timer = 0;
                self->apply(self->m_machine.on_timer(Machine::Timer::Hang));
                return G_SOURCE_REMOVE;
            },
            this);
}

void PageRecovery::stop_timer(RecoveryMachine::Timer timer) {
    guint& id = timer == Machine::Timer::Retry ? m_retry_timer : m_hang_timer;
    if (id) {
        g_source_remove(id);
        id = 0;
    }
}

void PageRecovery::show_offer(bool on) {
    if (on == (m_offer != nullptr))
        return;
    if (!on) {
        GtkWidget* offer = m_offer;
        g_object_remove_weak_pointer(G_OBJECT(offer), reinterpret_cast<gpointer*>(&m_offer));
        g_signal_handlers_disconnect_by_data(offer, this);
        m_offer = nullptr;
        gtk_widget_destroy(offer);
        return;
    }
    // A dialog of its own rather than a bar inside the window: the page's drawing has stopped,
    // and the window manager keeps a separate window usable whatever the view does.
    m_offer = gtk_message_dialog_new(m_window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                     GTK_BUTTONS_NONE, "%s", "This page isn't responding");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(m_offer), "%s",
        "You can wait for it to answer, or reload it. Reloading loses what the page has not "
        "saved.");
    gtk_window_set_title(GTK_WINDOW(m_offer), "This page isn't responding");
    gtk_dialog_add_buttons(GTK_DIALOG(m_offer), "_Wait", kResponseWait, "_Reload", kResponseReload,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(m_offer), kResponseWait);
    // The dialog goes with its window, which may be destroyed before this object.
    g_object_add_weak_pointer(G_OBJECT(m_offer), reinterpret_cast<gpointer*>(&m_offer));
    g_signal_connect(m_offer, "response", G_CALLBACK(on_offer_response), this);
    gtk_widget_show(m_offer);
}

void PageRecovery::apply_frame() {
    const bool wanted = m_decorated || m_machine.title_bar();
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
