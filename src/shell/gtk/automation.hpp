#pragma once

// Only builds configured with VELMORA_AUTOMATION compile this file: a program that accepts
// automation can be steered by whoever reaches its inspector port.
#if !VELMORA_AUTOMATION
#error "automation support is compiled only into builds configured with VELMORA_AUTOMATION"
#endif

#include "shell/core_port.hpp"
#include "shell/gtk/glib_ptr.hpp"

#include <webkit2/webkit2.h>

#include <memory>

namespace velmora::shell::gtk {

class GtkWebWindow;

// Lets a WebDriver session (WebKitWebDriver) drive the program's own windows. Every view of an
// automation build is created controlled by automation, so the driver sees the main window and
// each experience window as browsing contexts of its own, while the bridge, the access policy
// and the window behaviour stay those of a normal build.
class Automation {
  public:
    // Allows automation on the context; it must be the program's only web context.
    Automation(WebKitWebContext* context, CorePort* core);
    ~Automation();
    Automation(const Automation&) = delete;
    Automation& operator=(const Automation&) = delete;

    // Called for every window the backend builds, main window first.
    void adopt(GtkWebWindow& window);

  private:
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      Automation* self);
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, Automation* self);
    static void on_session_will_close(WebKitAutomationSession* session, Automation* self);
    static void on_view_close(WebKitWebView* view, GObject* token);

    void end_session();
    WebKitWebView* open_driver_window();

    WebKitWebContext* m_context; // borrowed from the backend, which outlives this object
    CorePort* m_core;
    GObjectPtr<WebKitAutomationSession> m_session;
    // The first window the program opened (the main window), offered to a new session.
    std::weak_ptr<GtkWebWindow> m_first_window;
    // Views' close requests are connected through this object, so they end with it.
    GObjectPtr<GObject> m_token;
    bool m_first_window_seen = false;
    bool m_first_window_offered = false;
    unsigned m_driver_windows = 0;
};

} // namespace velmora::shell::gtk
