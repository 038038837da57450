#pragma once

#include "shell/recovery.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>

namespace velmora::shell::gtk {

// Keeps a window's page alive against the network and its own web process. A top-level load that
// fails for a network reason shows the local offline page instead of WebKit's error page, and the
// failed address is tried again (on a network change at once, otherwise with a growing wait) until
// it loads. A web process that ends is restarted on the last page, unless it keeps ending. While
// the window has no page of the app, a frameless window gets the system's title bar, so the user
// can still move, minimize, maximize and close it; the app's own bar is back with the app.
//
// A retry loads the address in the same view: until the new document commits, WebKit keeps the
// offline page on screen, and a failed attempt is taken here before WebKit could replace it with
// an error page, so nothing flickers while the site stays away.
class PageRecovery {
  public:
    // `start_url` is the first page, the one to reload when the process ends before any page
    // has committed. `decorated` is the window's own frame setting.
    PageRecovery(GtkWindow* window, WebKitWebView* view, std::string start_url, bool decorated);
    ~PageRecovery();
    PageRecovery(const PageRecovery&) = delete;
    PageRecovery& operator=(const PageRecovery&) = delete;

    // The window's own frame setting, as a builder or a restored placement sets it; the title bar
    // lent while the app is away is not part of it.
    void set_decorated(bool decorated);
    bool decorated() const { return m_decorated; }

  private:
    enum class State {
        Live,    // the app's page, or one on its way
        Offline, // the offline page, waiting for the site
        Paused,  // the web process kept ending; waiting for the user or a pause
    };

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri,
                                   GError* error, PageRecovery* self);
    static gboolean on_load_failed_with_tls_errors(WebKitWebView*, gchar* failing_uri,
                                                   GTlsCertificate*, GTlsCertificateFlags,
                                                   PageRecovery* self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, PageRecovery* self);
    static void on_uri_changed(GObject*, GParamSpec*, PageRecovery* self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          PageRecovery* self);
    static void on_network_changed(GNetworkMonitor*, gboolean available, PageRecovery* self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, PageRecovery* self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, PageRecovery* self);

    // A failed top-level load; true when it was taken care of here.
    bool on_failure(const char* failing_uri, bool network);
    void go_offline(std::string failed_url);
    void back_live();
    void attempt();
    void schedule(std::chrono::milliseconds delay);
    void cancel_timer();
    void set_temporary_frame(bool on);
    void apply_frame();

    GtkWindow* m_window;
    WebKitWebView* m_view;
    GNetworkMonitor* m_monitor; // the process-wide default, never freed
    State m_state = State::Live;
    // The last address of the app the view showed or tried to show: the one to come back to.
    std::string m_app_url;
    RetryBackoff m_backoff;
    CrashRule m_crashes;
    guint m_timer = 0;
    bool m_attempting = false;
    bool m_committed_app = false;
    bool m_focus_armed = false;
    bool m_decorated;
    bool m_temporary_frame = false;
};

} // namespace velmora::shell::gtk
