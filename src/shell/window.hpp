#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::shell {

// Everything a window reports or accepts about its geometry is in physical pixels (logical pixels
// times the window's scale factor); only the sizes given to a window builder are logical.
struct PhysicalPosition {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct Monitor {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
};

enum class WindowEventKind {
    Resized,
    Moved,
    CloseRequested,
    Destroyed,
    Focused,
    ScaleFactorChanged,
    DragDrop,
    ThemeChanged,
    // Maximized, minimized or full-screen changed, as the window system reported it; a state can
    // change without any resize (a window that already filled the screen is maximized).
    StateChanged,
};

struct WindowEvent {
    WindowEventKind kind;
    PhysicalSize size;         // Resized
    PhysicalPosition position; // Moved
    bool focused = false;      // Focused
    double scale_factor = 1.0; // ScaleFactorChanged
};

// One native window holding one web view; both carry the same label.
// The listener's document, named by the token its page-side script drew (empty where the backend
// names no documents), and the frame inside it that subscribed (0 for the document itself).
struct EventTarget {
    std::string document;
    uint64_t frame = 0;
};

class Window {
  public:
    virtual ~Window() = default;

    virtual const std::string& label() const = 0;

    virtual Result<void> minimize() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> maximize() = 0;
    virtual Result<void> unmaximize() = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<void> show() = 0;
    virtual Result<void> set_position(PhysicalPosition position) = 0;
    virtual Result<void> set_size(PhysicalSize inner_size) = 0;
    virtual Result<void> set_decorations(bool decorated) = 0;
    virtual Result<void> set_fullscreen(bool fullscreen) = 0;
    // Closes this window only, as the window manager's close button would.
    virtual Result<void> close() = 0;

    virtual Result<bool> is_maximized() const = 0;
    virtual Result<bool> is_minimized() const = 0;
    virtual Result<bool> is_visible() const = 0;
    virtual Result<bool> is_decorated() const = 0;
    virtual Result<bool> is_fullscreen() const = 0;
    virtual Result<PhysicalSize> inner_size() const = 0;
    virtual Result<PhysicalPosition> outer_position() const = 0;
    virtual Result<double> scale_factor() const = 0;
    virtual Result<std::optional<Monitor>> current_monitor() const = 0;
    virtual Result<std::vector<Monitor>> available_monitors() const = 0;
    // False where the window system keeps global positions from its clients (Wayland): there the
    // window can neither tell where it is nor choose where to go.
    virtual bool has_global_position() const { return true; }
    // The smallest inner size the window accepts; 0 by 0 when it sets none.
    virtual Result<PhysicalSize> min_inner_size() const { return PhysicalSize{}; }

    // Delivers a program event to one listener registered by this window's current document.
    virtual void deliver_event(uint64_t handler_id, const std::string& event,
                               const std::string& payload_json) = 0;
    // Delivers a program event to one listener of the document and frame that subscribed; the
    // page side drops it when that document is no longer the one on screen. A backend that names
    // no documents reaches the top document only.
    virtual void deliver_event_to(const EventTarget& target, uint64_t handler_id,
                                  const std::string& event, const std::string& payload_json) {
        if (target.frame == 0)
            deliver_event(handler_id, event, payload_json);
    }
};

// What a window builder needs; sizes are logical pixels.
struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    LogicalSize inner_size{800, 600};
    std::optional<LogicalSize> min_inner_size;
    bool decorations = true;
    // Scripts run at the start of every top-level document, before the page's own.
    std::vector<std::string> initialization_scripts;
};

// The side or corner of a frameless window that a press near its border resizes.
enum class ResizeEdge {
    None,
    North,
    South,
    West,
    East,
    NorthWest,
    NorthEast,
    SouthWest,
    SouthEast
};

// Where (x, y), measured from the window's top-left corner, lies in a window `width` by `height`
// whose resize border is `border_x` wide at the sides and `border_y` high at top and bottom. A
// corner wins over the sides it joins, so a window too small for two borders still resizes from
// its corners.
constexpr ResizeEdge resize_edge_at(double x, double y, double width, double height,
                                    double border_x, double border_y) {
    const bool left = x < border_x, right = x >= width - border_x;
    const bool top = y < border_y, bottom = y >= height - border_y;
    if (top)
        return left ? ResizeEdge::NorthWest : right ? ResizeEdge::NorthEast : ResizeEdge::North;
    if (bottom)
        return left ? ResizeEdge::SouthWest : right ? ResizeEdge::SouthEast : ResizeEdge::South;
    return left ? ResizeEdge::West : right ? ResizeEdge::East : ResizeEdge::None;
}

} // namespace velmora::shell
