#pragma once

#include "shell/core_port.hpp"
#include "shell/gtk/drag_region.hpp"
#include "shell/gtk/glib_ptr.hpp"
#include "shell/gtk/page_recovery.hpp"
#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

namespace velmora::shell::gtk {

// A toplevel GtkWindow holding one WebKitWebView, both known by the same label.
class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
  public:
    static Result<std::shared_ptr<GtkWebWindow>> build(const WindowConfig& config,
                                                       WebKitWebContext* context,
                                                       GtkApplication* application, CorePort* core,
                                                       GtkWebWindow* shares_process_with = nullptr);
    ~GtkWebWindow() override;

    const std::string& label() const override { return m_label; }

    Result<void> minimize() override;
    Result<void> unminimize() override;
    Result<void> maximize() override;
    Result<void> unmaximize() override;
    Result<void> set_focus() override;
    Result<void> show() override;
    Result<void> set_position(PhysicalPosition position) override;
    Result<void> set_size(PhysicalSize inner_size) override;
    Result<void> set_decorations(bool decorated) override;
    Result<void> set_fullscreen(bool fullscreen) override;
    Result<void> close() override;

    Result<bool> is_maximized() const override;
    Result<bool> is_minimized() const override;
    Result<bool> is_visible() const override;
    Result<bool> is_decorated() const override;
    Result<bool> is_fullscreen() const override;
    Result<PhysicalSize> inner_size() const override;
    Result<PhysicalPosition> outer_position() const override;
    Result<double> scale_factor() const override;
    Result<std::optional<Monitor>> current_monitor() const override;
    Result<std::vector<Monitor>> available_monitors() const override;
    bool has_global_position() const override;
    Result<PhysicalSize> min_inner_size() const override;

    void deliver_event(uint64_t handler_id, const std::string& event,
                       const std::string& payload_json) override;
    void deliver_event_to(const EventTarget& target, uint64_t handler_id, const std::string& event,
                          const std::string& payload_json) override;

    WebKitWebView* web_view() const { return m_view; }
    // The view while the window is open; none once it is destroyed.
    WebKitWebView* live_view() const { return m_destroyed ? nullptr : m_view; }

    // Lets the page go before the window does: hides the window and loads an empty document, so
    // the page's pagehide and unload handlers run and what they send is handed to the network.
    // `done` runs on the main thread once the page has gone, or after a bounded wait for a page
    // that does not let go. False, and `done` never runs, when the window is closed or already
    // leaving its page.
    bool leave_page(std::function<void()> done);

  private:
    GtkWebWindow(std::string label, CorePort* core);
    Result<void> alive() const;
    int scale() const;
    // The state as the window system last reported it, not GTK's cached view of it, which lags
    // behind the new size on Wayland.
    GdkWindowState window_state() const;

    static gboolean on_configure_event(GtkWidget*, GdkEventConfigure* event, GtkWebWindow* self);
    static gboolean on_window_state_event(GtkWidget*, GdkEventWindowState* event,
                                          GtkWebWindow* self);
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, GtkWebWindow* self);
    static void on_view_close(WebKitWebView*, GtkWebWindow* self);
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog,
                                     GtkWebWindow* self);
    static gboolean on_leave_timeout(gpointer self);
    static void on_destroy(GtkWidget*, GtkWebWindow* self);
    static gboolean on_focus_event(GtkWidget*, GdkEventFocus* event, GtkWebWindow* self);
    static void on_scale_factor(GObject*, GParamSpec*, GtkWebWindow* self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, GtkWebWindow* self);
    static gboolean on_button_release(GtkWidget*, GdkEventButton* event, GtkWebWindow* self);
    static gboolean on_motion(GtkWidget*, GdkEventMotion* event, GtkWebWindow* self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, GtkWebWindow* self);
    static gboolean on_page_call(WebKitUserContentManager*, JSCValue* message,
                                 WebKitScriptMessageReply* reply, GtkWebWindow* self);
    static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, GtkWebWindow* self);
    static void on_control_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                   GtkWebWindow* self);

    // Sets the minimum size the window manager keeps, no larger than the work area of the monitor
    // the window is on, so that a maximized window fits on a small or highly scaled screen.
    void fit_min_size();

    // The close the user asked for and the page agreed to: the page goes, then the window.
    void close_after_leaving();
    void finish_leaving();

    // Edge under the pointer of a frameless window, for resizing it by its border.
    std::optional<GdkWindowEdge> edge_at(double x, double y) const;

    std::string m_label;
    CorePort* m_core;
    GtkWindow* m_window = nullptr; // owned by GTK until destroyed
    WebKitWebView* m_view = nullptr;
    GObjectPtr<WebKitUserContentManager> m_content;
    // Offline page, retries and restarts of the web process; gone with the native window.
    std::unique_ptr<PageRecovery> m_recovery;
    std::unique_ptr<DragRegion> m_drag;
    // The minimum size asked for, and the one set: clamped to the work area of `m_min_monitor`.
    std::optional<LogicalSize> m_min_size;
    LogicalSize m_applied_min_size;
    GdkMonitor* m_min_monitor = nullptr; // compared, never dereferenced
    bool m_destroyed = false;
    PhysicalSize m_last_size;
    PhysicalPosition m_last_position;
    bool m_have_geometry = false;
    // The window manager's close has asked the page whether it may go.
    bool m_close_asked = false;
    // The window is going: its page is being unloaded and asks the user nothing more.
    bool m_leaving = false;
    std::function<void()> m_on_left;
    guint m_leave_timer = 0;
};

} // namespace velmora::shell::gtk
