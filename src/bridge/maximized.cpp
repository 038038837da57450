#include "bridge/bridge.hpp"

namespace velmora::bridge {

void on_main_window_event(shell::AppHandle& app, shell::Window& window,
                          const shell::WindowEvent& event) {
    if (event.kind != shell::WindowEventKind::Resized)
        return;
    auto maximized = window.is_maximized();
    app.emit(kMaximizedEvent, maximized.ok() && *maximized);
}

} // namespace velmora::bridge
