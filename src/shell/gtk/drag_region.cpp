#include "shell/gtk/drag_region.hpp"

#include <gdk/gdkx.h>

#include <cmath>

namespace velmora::shell::gtk {

namespace {

// _NET_WM_MOVERESIZE's action that ends a move the window manager has started or is about to.
constexpr long kMoveResizeCancel = 11;
// A press still unanswered this long after a newer one was lost on the page's side (a page that
// may not control the window, a navigation); keeping it would pair every later answer wrongly.
constexpr guint32 kLostAnswerMs = 1000;
constexpr std::size_t kMaxPending = 16;
// The page rounds positions to whole CSS pixels.
constexpr double kPositionSlack = 2;

const GdkEventButton& button_of(const GdkEvent* event) {
    return *reinterpret_cast<const GdkEventButton*>(event);
}

} // namespace

DragRegion::~DragRegion() {
    for (auto& pending : m_pending)
        gdk_event_free(pending.event);
    forget_move();
}

void DragRegion::on_press(const GdkEventButton& event) {
    // A press reaching this window means no move of the window manager is under way.
    forget_move();
    while (!m_pending.empty() &&
           (m_pending.size() >= kMaxPending ||
            event.time - button_of(m_pending.front().event).time > kLostAnswerMs)) {
        gdk_event_free(m_pending.front().event);
        m_pending.pop_front();
    }
    // Copied whole: a move needs the press's own device, button, position and time.
    m_pending.push_back({gdk_event_copy(reinterpret_cast<const GdkEvent*>(&event))});
}

void DragRegion::on_release() {
    // A button goes up before it can be pressed again, so this release ends the latest press.
    if (!m_pending.empty())
        m_pending.back().released = true;
    // The release reached this window, so the window manager has not taken the pointer yet; it
    // would otherwise go on moving the window after the button is up.
    if (m_move)
        cancel_move();
    forget_move();
}

bool DragRegion::pairs_with_last(const Press& press) const {
    if (!m_last || !m_last->on_region)
        return false;
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(m_window));
    int max_time = 400, max_distance = 5;
    g_object_get(settings, "gtk-double-click-time", &max_time, "gtk-double-click-distance",
                 &max_distance, nullptr);
    return press.time - m_last->time <= static_cast<guint32>(max_time) &&
           std::abs(press.x_root - m_last->x_root) <= max_distance &&
           std::abs(press.y_root - m_last->y_root) <= max_distance;
}

void DragRegion::on_page_answer(bool on_region, bool page_double, std::optional<GdkPoint> screen) {
    if (m_pending.empty())
        return;
    std::size_t match = 0;
    if (screen) {
        for (std::size_t i = 0; i < m_pending.size(); ++i) {
            const GdkEventButton& candidate = button_of(m_pending[i].event);
            if (std::abs(candidate.x_root - screen->x) <= kPositionSlack &&
                std::abs(candidate.y_root - screen->y) <= kPositionSlack) {
                match = i;
                break;
            }
        }
    }
    for (; match > 0; --match) {
        gdk_event_free(m_pending.front().event);
        m_pending.pop_front();
    }
    Pending pending = m_pending.front();
    m_pending.pop_front();
    const GdkEventButton& event = button_of(pending.event);
    Press press{event.time, event.x_root, event.y_root, on_region};

    // The window manager's move swallows the first click's release, so the page may not count a
    // second click: the real presses decide too.
    if (on_region && (page_double || pairs_with_last(press))) {
        // A third click starts a new pair instead of toggling back.
        press.on_region = false;
        m_last = press;
        gdk_event_free(pending.event);
        toggle_maximize();
        return;
    }
    m_last = press;
    // A press that is over (released, or followed by another) has nothing left to move.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(m_window));
    if (!on_region || pending.released || !m_pending.empty() || !gdk_window || !event.device) {
        gdk_event_free(pending.event);
        return;
    }
    gdk_window_begin_move_drag_for_device(gdk_window, event.device, static_cast<int>(event.button),
                                          static_cast<int>(event.x_root),
                                          static_cast<int>(event.y_root), event.time);
    forget_move();
    m_move = pending.event;
}

void DragRegion::toggle_maximize() {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(m_window));
    if (gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_MAXIMIZED))
        gtk_window_unmaximize(m_window);
    else
        gtk_window_maximize(m_window);
}

void DragRegion::cancel_move() {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(m_window));
    // A Wayland compositor itself refuses a move whose button is already up.
    if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window))
        return;
    const GdkEventButton& press = button_of(m_move);
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = GDK_WINDOW_XID(gdk_window);
    message.xclient.message_type =
        gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_MOVERESIZE");
    message.xclient.format = 32;
    message.xclient.data.l[0] = static_cast<long>(press.x_root);
    message.xclient.data.l[1] = static_cast<long>(press.y_root);
    message.xclient.data.l[2] = kMoveResizeCancel;
    message.xclient.data.l[3] = static_cast<long>(press.button);
    message.xclient.data.l[4] = 1; // sent by an ordinary application
    GdkWindow* root = gdk_screen_get_root_window(gdk_window_get_screen(gdk_window));
    XSendEvent(xdisplay, GDK_WINDOW_XID(root), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &message);
    XFlush(xdisplay);
}

void DragRegion::forget_move() {
    if (m_move)
        gdk_event_free(m_move);
    m_move = nullptr;
}

} // namespace velmora::shell::gtk
