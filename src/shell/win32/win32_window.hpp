#pragma once

#include "shell/core_port.hpp"
#include "shell/win32/web_view.hpp"
#include "shell/window.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace velmora::shell::win32 {

// A top-level Win32 window holding one web view, both known by the same label. A window without
// decorations keeps every caption style (so the system still minimizes, maximizes, snaps and
// animates it) and takes its whole rectangle as client area, resizing from its edges itself.
class Win32Window final : public Window,
                          public WebViewClient,
                          public std::enable_shared_from_this<Win32Window> {
  public:
    using PostToMain = std::function<void(std::function<void()>)>;

    // The window class every window of the program uses; once per process.
    static Result<void> register_class();
    // Builds the window hidden, at its logical size scaled for the monitor it lands on, with its
    // web view loading `config.url`; the shell shows it once the services have placed it.
    static Result<std::shared_ptr<Win32Window>> build(const WindowConfig& config, CorePort* core,
                                                      WebViewFactory& views, PostToMain post);
    ~Win32Window() override;
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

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
    // Lets the web view go while the window stays: the program is ending with its windows open,
    // and the engine is closed on this thread before the process ends.
    void release_web_view();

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
    Result<PhysicalSize> min_inner_size() const override;

    void deliver_event(uint64_t handler_id, const std::string& event,
                       const std::string& payload_json) override;

    // WebViewClient
    void on_page_call(const PageMessage& message, Responder responder) override;
    void on_document_changed() override;
    void on_fullscreen_requested(bool fullscreen) override;
    bool page_may_control_window(const std::string& origin) const override;
    void on_title_bar_lent(bool lent) override;

    HWND handle() const { return m_window; }

  private:
    enum class SizeState { Normal, Maximized, Minimized };

    Win32Window(std::string label, CorePort* core);
    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam,
                                             LPARAM lparam);
    LRESULT handle_message(UINT message, WPARAM wparam, LPARAM lparam);
    Result<void> alive() const;
    UINT dpi() const;
    // The window's outer size for a client size, both physical, with the frame it has now.
    SIZE outer_size_for(PhysicalSize inner) const;
    // Width and height of the border a frameless window is resized by, and that a maximized one
    // hangs over the monitor's edge.
    SIZE frame_thickness() const;
    LRESULT hit_test(POINT screen) const;
    void apply_frame();
    // Whether the window has the system's frame now: its own setting, or the lent title bar.
    bool framed() const { return m_decorated || m_title_bar_lent; }
    void report(const WindowEvent& event);
    void on_size(WPARAM kind);
    void on_destroy();

    std::string m_label;
    CorePort* m_core;
    HWND m_window = nullptr;
    std::unique_ptr<WebViewHost> m_view;
    bool m_decorated = true;
    // The system's title bar lent by the web view while the window shows no page of the app.
    bool m_title_bar_lent = false;
    std::optional<LogicalSize> m_min_size;
    // Maximizing a hidden window would show it: the request waits for show().
    bool m_maximize_on_show = false;
    bool m_fullscreen = false;
    LONG_PTR m_style_before_fullscreen = 0;
    WINDOWPLACEMENT m_placement_before_fullscreen{};
    SizeState m_size_state = SizeState::Normal;
    // Set once the window is gone, or while it is being built or torn down without the core.
    bool m_destroyed = false;
    bool m_quiet = true;
};

} // namespace velmora::shell::win32
