#include "shell/gtk/gtk_window.hpp"

#include "config/app_config.hpp"
#include "shell/gtk/activation.hpp"
#include "shell/gtk/external_links.hpp"
#include "shell/gtk/gtk_host_settings.hpp"
#include "shell/gtk/leave_dialog.hpp"
#include "shell/gtk/native_channel.hpp"
#include "shell/gtk/permissions.hpp"
#include "shell/gtk/shortcuts.hpp"
#include "shell/guard.hpp"

#include <gdk/gdkwayland.h>

#include <cmath>
#include <string_view>
#include <utility>

namespace velmora::shell::gtk {

extern const std::string_view shell_script;
extern const std::string_view isolated_script;

namespace {

constexpr const char* kScriptWorld = "velmora";
constexpr const char* kPageCallHandler = "velmoraIpc";
constexpr const char* kControlHandler = "velmoraControl";
// Width of the invisible border by which a frameless window is resized.
constexpr double kResizeBorder = 5;
// The shell's script in the top document, and the relay in the program's own script world for
// a frame: each hands the event on only while `document` is still the document on screen.
constexpr const char* kDeliverBody = "if (window.__velmoraShell) "
                                     "window.__velmoraShell.__deliver(document, handler, event, "
                                     "payload);";
constexpr const char* kDeliverToFrameBody =
    "if (typeof __velmoraFrames === 'function') __velmoraFrames(document, frame, handler, event, "
    "payload);";
// How long a closing window waits for its page to unload before it goes anyway.
constexpr guint kLeaveLimitMs = 2000;

void add_script(WebKitUserContentManager* content, std::string_view source, const char* world) {
    std::string text(source);
    // The program's own offline page gets no script of ours: it has no use for the bridge.
    const std::string local_pages =
        std::string(config::kLocalScheme) + "://" + config::kLocalHost + "/*";
    const char* const block_list[] = {local_pages.c_str(), nullptr};
    // Adopts the new reference.
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                                 nullptr, block_list)
              : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                       block_list);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

Monitor describe_monitor(GdkMonitor* monitor) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return Monitor{
        model ? model : "",
        {area.x * scale, area.y * scale},
        {static_cast<uint32_t>(area.width * scale), static_cast<uint32_t>(area.height * scale)},
        static_cast<double>(scale)};
}

} // namespace

GtkWebWindow::GtkWebWindow(std::string label, CorePort* core)
    : m_label(std::move(label)), m_core(core) {}

GtkWebWindow::~GtkWebWindow() {
    if (m_leave_timer)
        g_source_remove(m_leave_timer);
    m_recovery.reset();
    if (!m_destroyed && m_window) {
        g_signal_handlers_disconnect_by_data(m_window, this);
        g_signal_handlers_disconnect_by_data(m_view, this);
        gtk_widget_destroy(GTK_WIDGET(m_window));
    }
    if (m_content)
        g_signal_handlers_disconnect_by_data(m_content.get(), this);
}

Result<std::shared_ptr<GtkWebWindow>> GtkWebWindow::build(const WindowConfig& config,
                                                          WebKitWebContext* context,
                                                          GtkApplication* application,
                                                          CorePort* core,
                                                          GtkWebWindow* shares_process_with) {
    std::shared_ptr<GtkWebWindow> self(new GtkWebWindow(config.label, core));

    // Each view has its own content manager, so a message names its window without asking the page.
    self->m_content.reset(webkit_user_content_manager_new());
    auto* content = self->m_content.get();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, kPageCallHandler, kScriptWorld) ||
        !webkit_user_content_manager_register_script_message_handler_in_world(
            content, kControlHandler, kScriptWorld))
        return make_error("cannot register the page message channels");
    g_signal_connect(content, "script-message-with-reply-received::velmoraIpc",
                     G_CALLBACK(on_page_call), self.get());
    g_signal_connect(content, "script-message-received::velmoraControl",
                     G_CALLBACK(on_control_message), self.get());
    add_script(content, isolated_script, kScriptWorld);
    add_script(content, shell_script, nullptr);
    for (const auto& script : config.initialization_scripts)
        add_script(content, script, nullptr);

    WebViewOptions view_options;
#if VELMORA_AUTOMATION
    // Test builds: a WebDriver session sees and drives every window, main and experience.
    view_options.controlled_by_automation = true;
#endif
    if (shares_process_with)
        view_options.shares_process_with = shares_process_with->live_view();
    VELMORA_TRY(self->m_view, create_web_view(context, content, view_options));

    self->m_window = GTK_WINDOW(gtk_application_window_new(application));
    GtkWindow* window = self->m_window;
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(std::lround(config.inner_size.width)),
                                static_cast<int>(std::lround(config.inner_size.height)));
    self->m_min_size = config.min_inner_size;
    self->fit_min_size();
    self->m_drag = std::make_unique<DragRegion>(window);
    gtk_window_set_decorated(window, config.decorations);
    add_view_with_shortcuts(window, self->m_view);
    watch_site_permissions(context, window, self->m_view, config.label);
    watch_external_links(self->m_view);
    gtk_widget_add_events(GTK_WIDGET(self->m_view), GDK_POINTER_MOTION_MASK |
                                                        GDK_BUTTON_PRESS_MASK |
                                                        GDK_BUTTON_RELEASE_MASK);

    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure_event), self.get());
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state_event), self.get());
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), self.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), self.get());
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_event), self.get());
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_event), self.get());
    g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale_factor), self.get());
    g_signal_connect(self->m_view, "button-press-event", G_CALLBACK(on_button_press), self.get());
    g_signal_connect(self->m_view, "button-release-event", G_CALLBACK(on_button_release),
                     self.get());
    g_signal_connect(self->m_view, "motion-notify-event", G_CALLBACK(on_motion), self.get());
    g_signal_connect(self->m_view, "load-changed", G_CALLBACK(on_load_changed), self.get());
    g_signal_connect(self->m_view, "close", G_CALLBACK(on_view_close), self.get());
    g_signal_connect(self->m_view, "script-dialog", G_CALLBACK(on_script_dialog), self.get());
    g_signal_connect(self->m_view, "user-message-received", G_CALLBACK(on_user_message),
                     self.get());
    // The app's pages are those the access policy lets drive their window.
    auto app_origin = [core, label = config.label](const std::string& origin) {
        return core->page_may_control_window(label, origin);
    };
    self->m_recovery = std::make_unique<PageRecovery>(window, self->m_view, config.url,
                                                      config.decorations, std::move(app_origin));

    webkit_web_view_load_uri(self->m_view, config.url.c_str());
    // The window is shown once the services have placed it: a window manager that sees it first
    // would maximize it at its default size and later restore it to that size.
    gtk_widget_show(GTK_WIDGET(self->m_view));
    return self;
}

Result<void> GtkWebWindow::alive() const {
    if (m_destroyed || !m_window)
        return make_error("window `" + m_label + "` is closed");
    return success();
}

int GtkWebWindow::scale() const {
    return m_window ? gtk_widget_get_scale_factor(GTK_WIDGET(m_window)) : 1;
}

GdkWindowState GtkWebWindow::window_state() const {
    GdkWindow* gdk_window = m_window ? gtk_widget_get_window(GTK_WIDGET(m_window)) : nullptr;
    return gdk_window ? gdk_window_get_state(gdk_window) : GdkWindowState(0);
}

Result<void> GtkWebWindow::minimize() {
    VELMORA_TRY(alive());
    minimize_window(m_window);
    return success();
}

Result<void> GtkWebWindow::unminimize() {
    VELMORA_TRY(alive());
    unminimize_window(m_window);
    return success();
}

Result<void> GtkWebWindow::maximize() {
    VELMORA_TRY(alive());
    gtk_window_maximize(m_window);
    return success();
}

Result<void> GtkWebWindow::unmaximize() {
    VELMORA_TRY(alive());
    gtk_window_unmaximize(m_window);
    return success();
}

Result<void> GtkWebWindow::set_focus() {
    VELMORA_TRY(alive());
    gtk_window_present_with_time(m_window, GDK_CURRENT_TIME);
    return success();
}

Result<void> GtkWebWindow::show() {
    VELMORA_TRY(alive());
    gtk_widget_show(GTK_WIDGET(m_window));
    return success();
}

Result<void> GtkWebWindow::set_position(PhysicalPosition position) {
    VELMORA_TRY(alive());
    gtk_window_move(m_window, position.x / scale(), position.y / scale());
    return success();
}

Result<void> GtkWebWindow::set_size(PhysicalSize size) {
    VELMORA_TRY(alive());
    int width = std::max(1, static_cast<int>(size.width) / scale());
    int height = std::max(1, static_cast<int>(size.height) / scale());
    gtk_window_resize(m_window, width, height);
    return success();
}

Result<void> GtkWebWindow::set_decorations(bool decorated) {
    VELMORA_TRY(alive());
    m_recovery->set_decorated(decorated);
    return success();
}

Result<void> GtkWebWindow::set_fullscreen(bool fullscreen) {
    VELMORA_TRY(alive());
    if (fullscreen)
        gtk_window_fullscreen(m_window);
    else
        gtk_window_unfullscreen(m_window);
    return success();
}

Result<void> GtkWebWindow::close() {
    VELMORA_TRY(alive());
    gtk_widget_destroy(GTK_WIDGET(m_window));
    return success();
}

Result<bool> GtkWebWindow::is_maximized() const {
    VELMORA_TRY(alive());
    return (window_state() & GDK_WINDOW_STATE_MAXIMIZED) != 0;
}

Result<bool> GtkWebWindow::is_minimized() const {
    VELMORA_TRY(alive());
    return (window_state() & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Result<bool> GtkWebWindow::is_visible() const {
    VELMORA_TRY(alive());
    // A window hidden while its page unloads is on its way out, not hidden by the user.
    return m_leaving || gtk_widget_get_visible(GTK_WIDGET(m_window));
}

Result<bool> GtkWebWindow::is_decorated() const {
    VELMORA_TRY(alive());
    // The title bar lent while the app's page is away is not the window's own.
    return m_recovery->decorated();
}

Result<bool> GtkWebWindow::is_fullscreen() const {
    VELMORA_TRY(alive());
    return (window_state() & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

Result<PhysicalSize> GtkWebWindow::inner_size() const {
    VELMORA_TRY(alive());
    int width = 0, height = 0;
    gtk_window_get_size(m_window, &width, &height);
    return PhysicalSize{static_cast<uint32_t>(width * scale()),
                        static_cast<uint32_t>(height * scale())};
}

Result<PhysicalPosition> GtkWebWindow::outer_position() const {
    VELMORA_TRY(alive());
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(m_window));
    if (!gdk_window) {
        int x = 0, y = 0;
        gtk_window_get_position(m_window, &x, &y);
        return PhysicalPosition{x * scale(), y * scale()};
    }
    // The frame's rectangle: the window manager's decorations included, as a user sees the window.
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk_window, &frame);
    return PhysicalPosition{frame.x * scale(), frame.y * scale()};
}

Result<double> GtkWebWindow::scale_factor() const {
    VELMORA_TRY(alive());
    return static_cast<double>(scale());
}

Result<std::optional<Monitor>> GtkWebWindow::current_monitor() const {
    VELMORA_TRY(alive());
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(m_window));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(m_window));
    GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                     : gdk_display_get_primary_monitor(display);
    if (!monitor)
        return std::optional<Monitor>();
    return std::optional<Monitor>(describe_monitor(monitor));
}

Result<std::vector<Monitor>> GtkWebWindow::available_monitors() const {
    VELMORA_TRY(alive());
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(m_window));
    std::vector<Monitor> monitors;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        monitors.push_back(describe_monitor(gdk_display_get_monitor(display, i)));
    return monitors;
}

bool GtkWebWindow::has_global_position() const {
    // A Wayland client neither learns where its window is nor chooses where it goes.
    return !(m_window && GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(m_window))));
}

Result<PhysicalSize> GtkWebWindow::min_inner_size() const {
    VELMORA_TRY(alive());
    return PhysicalSize{static_cast<uint32_t>(std::lround(m_applied_min_size.width)) * scale(),
                        static_cast<uint32_t>(std::lround(m_applied_min_size.height)) * scale()};
}

void GtkWebWindow::fit_min_size() {
    if (!m_min_size || !m_window)
        return;
    GtkWidget* widget = GTK_WIDGET(m_window);
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    // Before it is shown the window is taken to open where new windows do, on the primary monitor.
    GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                     : gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    int width = static_cast<int>(std::lround(m_min_size->width));
    int height = static_cast<int>(std::lround(m_min_size->height));
    if (monitor) {
        // In logical pixels, as the size hints are: the monitor's scale is already divided out.
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        // A window manager's frame takes its share of the work area too.
        int frame_width = 0, frame_height = 0;
        if (gdk_window && gtk_window_get_decorated(m_window)) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk_window, &frame);
            frame_width = std::max(0, frame.width - gdk_window_get_width(gdk_window));
            frame_height = std::max(0, frame.height - gdk_window_get_height(gdk_window));
        }
        width = std::min(width, std::max(1, area.width - frame_width));
        height = std::min(height, std::max(1, area.height - frame_height));
    }
    const LogicalSize fitted{static_cast<double>(width), static_cast<double>(height)};
    if (monitor == m_min_monitor && fitted.width == m_applied_min_size.width &&
        fitted.height == m_applied_min_size.height)
        return;
    m_min_monitor = monitor;
    m_applied_min_size = fitted;
    GdkGeometry hints{};
    hints.min_width = width;
    hints.min_height = height;
    gtk_window_set_geometry_hints(m_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

void GtkWebWindow::deliver_event(uint64_t handler_id, const std::string& event,
                                 const std::string& payload_json) {
    // No document is named, so no page takes it.
    deliver_event_to(EventTarget{}, handler_id, event, payload_json);
}

void GtkWebWindow::deliver_event_to(const EventTarget& target, uint64_t handler_id,
                                    const std::string& event, const std::string& payload_json) {
    if (m_destroyed)
        return;
    // Values reach the page as typed arguments, never as script text.
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "document", "s", target.document.c_str());
    g_variant_dict_insert(&arguments, "frame", "d", static_cast<double>(target.frame));
    g_variant_dict_insert(&arguments, "handler", "d", static_cast<double>(handler_id));
    g_variant_dict_insert(&arguments, "event", "s", event.c_str());
    g_variant_dict_insert(&arguments, "payload", "s", payload_json.c_str());
    const bool to_frame = target.frame != 0;
    webkit_web_view_call_async_javascript_function(
        m_view, to_frame ? kDeliverToFrameBody : kDeliverBody, -1, g_variant_dict_end(&arguments),
        to_frame ? kScriptWorld : nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean GtkWebWindow::on_configure_event(GtkWidget*, GdkEventConfigure*, GtkWebWindow* self) {
    // A window hidden on its way out is not moved or resized by the user: its placement stays as
    // the user left it.
    if (self->m_leaving)
        return FALSE;
    // The window may have moved to another monitor.
    self->fit_min_size();
    auto size = self->inner_size();
    auto position = self->outer_position();
    if (!size || !position)
        return FALSE;
    bool first = !self->m_have_geometry;
    self->m_have_geometry = true;
    // Keep our copies before reporting: a handler may move or resize the window again.
    bool resized = first || *size != self->m_last_size;
    bool moved = first || *position != self->m_last_position;
    self->m_last_size = *size;
    self->m_last_position = *position;
    std::string label = self->m_label;
    CorePort* core = self->m_core;
    if (resized)
        core->handle_window_event(label, WindowEvent{WindowEventKind::Resized, *size});
    if (moved)
        core->handle_window_event(label, WindowEvent{WindowEventKind::Moved, {}, *position});
    return FALSE;
}

gboolean GtkWebWindow::on_window_state_event(GtkWidget*, GdkEventWindowState* event,
                                             GtkWebWindow* self) {
    constexpr int kReported =
        GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_FULLSCREEN;
    // Hiding a window on its way out ends its maximized or full-screen state for the window
    // manager, not for the user.
    if ((event->changed_mask & kReported) && !self->m_leaving)
        self->m_core->handle_window_event(self->m_label,
                                          WindowEvent{WindowEventKind::StateChanged});
    return FALSE;
}

gboolean GtkWebWindow::on_delete_event(GtkWidget*, GdkEvent*, GtkWebWindow* self) {
    if (self->m_leaving)
        return TRUE;
    // A page that no longer answers can neither be asked nor unload; nor is a page asked that a
    // WebDriver session closes, which expects its browsing context gone when the close returns.
    if (!webkit_web_view_get_is_web_process_responsive(self->m_view) ||
        webkit_web_view_is_controlled_by_automation(self->m_view)) {
        self->m_core->handle_window_event(self->m_label,
                                          WindowEvent{WindowEventKind::CloseRequested});
        return FALSE; // GTK destroys the window
    }
    // The page's beforeunload handlers decide: WebKit asks the user when they want to keep the
    // page, and announces with the view's close signal that the window may go.
    self->m_close_asked = true;
    webkit_web_view_try_close(self->m_view);
    return TRUE;
}

void GtkWebWindow::on_view_close(WebKitWebView*, GtkWebWindow* self) {
    // A page's own window.close() closes nothing; only the close the user asked for goes on.
    if (!self->m_close_asked || self->m_leaving || self->m_destroyed)
        return;
    self->close_after_leaving();
}

void GtkWebWindow::close_after_leaving() {
    m_core->handle_window_event(m_label, WindowEvent{WindowEventKind::CloseRequested});
    std::weak_ptr<GtkWebWindow> weak = weak_from_this();
    leave_page([weak] {
        if (auto self = weak.lock(); self && !self->m_destroyed)
            gtk_widget_destroy(GTK_WIDGET(self->m_window));
    });
}

bool GtkWebWindow::leave_page(std::function<void()> done) {
    if (m_destroyed || !m_window || m_leaving)
        return false;
    m_leaving = true;
    m_on_left = std::move(done);
    answer_leave_questions(m_window);
    gtk_widget_hide(GTK_WIDGET(m_window));
    m_leave_timer = g_timeout_add(kLeaveLimitMs, on_leave_timeout, this);
    // Unloading the page, rather than tearing down its process, is what runs its pagehide
    // handlers to the end; the beacons and keepalive requests they start then belong to the
    // network process, which outlives the page.
    webkit_web_view_load_uri(m_view, "about:blank");
    return true;
}

gboolean GtkWebWindow::on_leave_timeout(gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->m_leave_timer = 0;
    self->finish_leaving();
    return G_SOURCE_REMOVE;
}

void GtkWebWindow::finish_leaving() {
    if (m_leave_timer) {
        g_source_remove(m_leave_timer);
        m_leave_timer = 0;
    }
    if (!m_on_left)
        return;
    // Queued: the callback may destroy this window, which must not happen inside its signals.
    m_core->run_on_main(std::exchange(m_on_left, nullptr));
}

gboolean GtkWebWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog,
                                        GtkWebWindow* self) {
    const bool leave_question =
        webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
    if (!self->m_leaving) {
        if (!leave_question)
            return FALSE; // WebKit's own alert, confirm and prompt, inside the view
        ask_to_leave(self->m_window, dialog);
        return TRUE;
    }
    // The user has already let the page go, or the program is ending: nothing more is asked.
    if (leave_question)
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    return TRUE;
}

void GtkWebWindow::on_destroy(GtkWidget*, GtkWebWindow* self) {
    self->m_destroyed = true;
    self->finish_leaving();
    self->m_recovery.reset();
    // The registry holds the last reference: keep this object alive through the callback.
    auto keep = self->shared_from_this();
    self->m_core->handle_window_destroyed(self->m_label);
    self->m_window = nullptr;
}

gboolean GtkWebWindow::on_focus_event(GtkWidget*, GdkEventFocus* event, GtkWebWindow* self) {
    if (self->m_leaving)
        return FALSE;
    WindowEvent report{WindowEventKind::Focused};
    report.focused = event->in;
    self->m_core->handle_window_event(self->m_label, report);
    return FALSE;
}

void GtkWebWindow::on_scale_factor(GObject*, GParamSpec*, GtkWebWindow* self) {
    self->fit_min_size();
    WindowEvent report{WindowEventKind::ScaleFactorChanged};
    report.scale_factor = self->scale();
    self->m_core->handle_window_event(self->m_label, report);
}

std::optional<GdkWindowEdge> GtkWebWindow::edge_at(double x, double y) const {
    if (gtk_window_get_decorated(m_window) ||
        (window_state() & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) ||
        !gtk_window_get_resizable(m_window))
        return std::nullopt;
    const double width = gtk_widget_get_allocated_width(GTK_WIDGET(m_view));
    const double height = gtk_widget_get_allocated_height(GTK_WIDGET(m_view));
    switch (resize_edge_at(x, y, width, height, kResizeBorder, kResizeBorder)) {
    case ResizeEdge::None:
        return std::nullopt;
    case ResizeEdge::North:
        return GDK_WINDOW_EDGE_NORTH;
    case ResizeEdge::South:
        return GDK_WINDOW_EDGE_SOUTH;
    case ResizeEdge::West:
        return GDK_WINDOW_EDGE_WEST;
    case ResizeEdge::East:
        return GDK_WINDOW_EDGE_EAST;
    case ResizeEdge::NorthWest:
        return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeEdge::NorthEast:
        return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeEdge::SouthWest:
        return GDK_WINDOW_EDGE_SOUTH_WEST;
    case ResizeEdge::SouthEast:
        return GDK_WINDOW_EDGE_SOUTH_EAST;
    }
    return std::nullopt;
}

gboolean GtkWebWindow::on_button_press(GtkWidget*, GdkEventButton* event, GtkWebWindow* self) {
    if (event->button != GDK_BUTTON_PRIMARY || event->type != GDK_BUTTON_PRESS)
        return FALSE;
    if (auto edge = self->edge_at(event->x, event->y)) {
        gtk_window_begin_resize_drag(self->m_window, *edge, static_cast<int>(event->button),
                                     static_cast<int>(event->x_root),
                                     static_cast<int>(event->y_root), event->time);
        return TRUE;
    }
    // A move drag needs the real press; the page decides afterwards whether it was on a drag
    // region.
    self->m_drag->on_press(*event);
    return FALSE;
}

gboolean GtkWebWindow::on_button_release(GtkWidget*, GdkEventButton* event, GtkWebWindow* self) {
    if (event->button == GDK_BUTTON_PRIMARY)
        self->m_drag->on_release();
    return FALSE;
}

gboolean GtkWebWindow::on_motion(GtkWidget* widget, GdkEventMotion* event, GtkWebWindow* self) {
    static const char* const kCursors[] = {"nw-resize", "n-resize",  "ne-resize", "w-resize",
                                           "e-resize",  "sw-resize", "s-resize",  "se-resize"};
    auto edge = self->edge_at(event->x, event->y);
    if (!edge)
        return FALSE;
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    GObjectPtr<GdkCursor> cursor(
        gdk_cursor_new_from_name(gdk_window_get_display(gdk_window), kCursors[*edge]));
    gdk_window_set_cursor(gdk_window, cursor.get());
    return TRUE;
}

void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event,
                                   GtkWebWindow* self) {
    if (load_event == WEBKIT_LOAD_COMMITTED)
        self->m_core->handle_document_changed(self->m_label);
    // The empty document is in: the page before it has run its last handlers.
    const char* uri = webkit_web_view_get_uri(view);
    if (self->m_leaving && load_event == WEBKIT_LOAD_FINISHED && uri &&
        std::string_view(uri) == "about:blank")
        self->finish_leaving();
}

gboolean GtkWebWindow::on_page_call(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, GtkWebWindow* self) {
    bool handled = false;
    guarded("page message",
            [&] { handled = answer_relayed_call(self->m_core, self->m_label, message, reply); });
    return handled;
}

gboolean GtkWebWindow::on_user_message(WebKitWebView*, WebKitUserMessage* message,
                                       GtkWebWindow* self) {
    bool handled = false;
    guarded("page message",
            [&] { handled = answer_native_call(self->m_core, self->m_label, message); });
    return handled;
}

void GtkWebWindow::on_control_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                      GtkWebWindow* self) {
    guarded("control message", [&] {
        JSCValue* message = webkit_javascript_result_get_js_value(result);
        if (self->m_destroyed || !jsc_value_is_object(message))
            return;
        std::string kind = js_text_property(message, "kind");
        std::string origin = js_text_property(message, "origin");
        if (kind != "press" && kind != "drag" && kind != "toggle-maximize")
            return;
        // A page that may not control the window still answers its presses, as presses off any
        // drag region, so that later answers pair with the right press.
        const bool allowed = self->m_core->page_may_control_window(self->m_label, origin);
        std::optional<GdkPoint> screen;
        GObjectPtr<JSCValue> x(jsc_value_object_get_property(message, "x"));
        GObjectPtr<JSCValue> y(jsc_value_object_get_property(message, "y"));
        if (x && y && jsc_value_is_number(x.get()) && jsc_value_is_number(y.get()))
            screen = GdkPoint{static_cast<int>(std::lround(jsc_value_to_double(x.get()))),
                              static_cast<int>(std::lround(jsc_value_to_double(y.get())))};
        self->m_drag->on_page_answer(allowed && kind != "press",
                                     allowed && kind == "toggle-maximize", screen);
    });
}

} // namespace velmora::shell::gtk
