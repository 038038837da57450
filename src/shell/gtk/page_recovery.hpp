#pragma once

#include "shell/recovery.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace velmora::shell::gtk {

// Carries a window's recovery decisions (see RecoveryMachine) into WebKitGTK and GTK: it feeds the
// view's, the window's and the network monitor's signals in and turns the actions into loads,
// timers, the lent title bar and the offer for a hung page.
//
// A retry loads the address in the same view: until the new document commits, WebKit keeps the
// offline page on screen, and a failed attempt is taken here before WebKit could replace it with
// an error page, so nothing flickers while the site stays away.
class PageRecovery {
  public:
    // `start_url` is the first page, the one to reload when the process ends before any page
    // has committed. `decorated` is the window's own frame setting. `app_origin` tells the app's
    // origins from the others.
    PageRecovery(GtkWindow* window, WebKitWebView* view, std::string start_url, bool decorated,
                 RecoveryMachine::AppOrigin app_origin);
    // Ends a web process that no longer answers: nothing else would, and it would outlive the
    // program.
    ~PageRecovery();
    PageRecovery(const PageRecovery&) = delete;
    PageRecovery& operator=(const PageRecovery&) = delete;

    // The window's own frame setting, as a builder or a restored placement sets it; the title bar
    // lent while the app is away is not part of it.
    void set_decorated(bool decorated);
    bool decorated() const { return m_decorated; }

  private:
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri,
                                   GError* error, PageRecovery* self);
    static gboolean on_load_failed_with_tls_errors(WebKitWebView*, gchar* failing_uri,
                                                   GTlsCertificate*, GTlsCertificateFlags,
                                                   PageRecovery* self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, PageRecovery* self);
    static void on_uri_changed(GObject*, GParamSpec*, PageRecovery* self);
    static void on_responsive_changed(GObject*, GParamSpec*, PageRecovery* self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          PageRecovery* self);
    static void on_network_changed(GNetworkMonitor*, gboolean available, PageRecovery* self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, PageRecovery* self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, PageRecovery* self);
    static void on_offer_response(GtkDialog*, gint response, PageRecovery* self);

    // Carries out a decision; returns whether a failed load was taken care of.
    bool apply(const RecoveryMachine::Decision& decision);
    void start_timer(RecoveryMachine::Timer timer, guint delay_ms);
    void stop_timer(RecoveryMachine::Timer timer);
    void show_offer(bool on);
    void apply_frame();

    GtkWindow* m_window;
    WebKitWebView* m_view;
    GNetworkMonitor* m_monitor; // the process-wide default, never freed
    RecoveryMachine m_machine;
    guint m_retry_timer = 0;
    guint m_hang_timer = 0;
    GtkWidget* m_offer = nullptr;
    bool m_decorated;
};

} // namespace velmora::shell::gtk
