#include "bridge/bridge.hpp"

namespace velmora::bridge {

void on_main_window_event(shell::AppHandle& app, shell::Window& window,
                          const shell::WindowEvent& event) {
    // A change of state is reported too: maximizing a window that already fills its screen
    // changes no size, and the page must still switch its button.
    if (event.kind != shell::WindowEventKind::Resized &&
        event.kind != shell::WindowEventKind::StateChanged)
        return;
    auto maximized = window.is_maximized();
    app.emit(kMaximizedEvent, maximized.ok() && *maximized);
}

} // namespace velmora::bridge
