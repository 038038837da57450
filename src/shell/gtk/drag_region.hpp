#pragma once

#include <gtk/gtk.h>

#include <deque>
#include <optional>

namespace velmora::shell::gtk {

// Moves a frameless window by the page's drag regions and toggles maximize on a double click
// there. The page only learns of a press after the web process has seen it, so its answer can
// come after the button is already up, or even after the next press: starting the window
// manager's move then would leave the window glued to the pointer. Presses and releases are
// therefore followed here, on the real events, and the page answers every press in order, saying
// only whether it landed on a drag region.
class DragRegion {
  public:
    explicit DragRegion(GtkWindow* window) : m_window(window) {}
    ~DragRegion();
    DragRegion(const DragRegion&) = delete;
    DragRegion& operator=(const DragRegion&) = delete;

    // Every primary-button press and release that reaches the web view.
    void on_press(const GdkEventButton& event);
    void on_release();

    // The page's answer for a press: whether it was on a drag region, and `page_double` when the
    // page itself counted it as the second click of a pair. Answers come in the order of the
    // presses, but presses in frames get none; the press's screen position, where the page gave
    // one, picks the press among those waiting, and presses before it were never answered.
    void on_page_answer(bool on_region, bool page_double, std::optional<GdkPoint> screen);

  private:
    struct Press {
        guint32 time = 0;
        double x_root = 0;
        double y_root = 0;
        bool on_region = false;
    };
    struct Pending {
        GdkEvent* event; // owned
        bool released = false;
    };

    bool pairs_with_last(const Press& press) const;
    void toggle_maximize();
    void cancel_move();
    void forget_move();

    GtkWindow* m_window; // owned by GTK; outlives this object
    std::deque<Pending> m_pending;
    std::optional<Press> m_last; // the latest answered press
    GdkEvent* m_move = nullptr;  // owned; the press whose move was asked of the window manager
};

} // namespace velmora::shell::gtk
