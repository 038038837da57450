/*
 * Runs one top-level window that hosts a web view: window messages become events for the core, and
 * the core's calls become Win32 calls on the window. The class must be registered before build
 * creates a window; from then on window_procedure finds the object through the window's user data
 * and handle_message acts on the message. Many Win32 calls send messages back into the same object
 * before they return, so flags such as m_fullscreen and m_decorated are stored before the call
 * that makes the system ask about them. m_quiet and m_destroyed decide whether the core hears of
 * an event, and once the native window is gone alive() turns later calls into errors.
 */
#include "shell/win32/win32_window.hpp"
#include "core/win32_support.hpp"

#include "shell/guard.hpp"

#include <dwmapi.h>
#include <shellscalingapi.h>

#include <algorithm>
#include <cmath>

namespace velmora::shell::win32 {

namespace {

using velmora::win32::to_utf8;
using velmora::win32::to_wide;

constexpr const wchar_t* kWindowClass = L"velmora.window";
// The icon group the program's resources carry; a build without resources (a test program) gets
// the system's application icon instead.
constexpr WORD kProgramIcon = 32512;
// IDI_APPLICATION and IDC_ARROW, spelt for the wide calls whatever UNICODE says.
constexpr WORD kSystemApplicationIcon = 32512;
constexpr WORD kArrowCursor = 32512;
// 96 dots per inch, the density at which one logical pixel is one physical pixel.
constexpr UINT kBaseDpi = USER_DEFAULT_SCREEN_DPI;

// Call it directly after the failing function: another Win32 call in between may replace the
// thread's error code.
Error last_error(const char* what) {
    return make_error(std::string(what) + " (error " + std::to_string(GetLastError()) + ")");
}

// Scales by dpi / 96 and rounds to the nearest pixel, halves away from zero: 800 at 144 dpi gives
// 1200, and 33 at 144 dpi gives 49.5 and so 50.
int32_t to_physical(double logical, UINT dpi) {
    return static_cast<int32_t>(std::lround(logical * dpi / kBaseDpi));
}

// A monitor that can no longer be queried, for example one just unplugged, comes back as a default
// Monitor rather than as an error.
Monitor describe_monitor(HMONITOR monitor) {
    MONITORINFOEXW info{};
    // The size tells GetMonitorInfoW that this is the extended structure; with the plain one's
    // size szDevice would not be filled in.
    info.cbSize = sizeof(info);
    Monitor described;
    if (!GetMonitorInfoW(monitor, &info))
        return described;
    described.name = to_utf8(info.szDevice);
    // The full monitor area, task bar included, in virtual screen coordinates: a monitor to the
    // left of the primary one has a negative left.
    described.position = {info.rcMonitor.left, info.rcMonitor.top};
    described.size = {static_cast<uint32_t>(info.rcMonitor.right - info.rcMonitor.left),
                      static_cast<uint32_t>(info.rcMonitor.bottom - info.rcMonitor.top)};
    UINT dpi_x = kBaseDpi, dpi_y = kBaseDpi;
    // Without an answer the monitor counts as unscaled, so the factor below becomes 1.0; at 144
    // dpi it is 1.5.
    if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y)))
        dpi_x = kBaseDpi;
    described.scale_factor = static_cast<double>(dpi_x) / kBaseDpi;
    return described;
}

// Called by EnumDisplayMonitors once per monitor, with `data` pointing at the vector in
// available_monitors; returning TRUE keeps the enumeration going.
BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
    reinterpret_cast<std::vector<Monitor>*>(data)->push_back(describe_monitor(monitor));
    return TRUE;
}

} // namespace

// Needed before the first build, which names the class. A repeated call succeeds, since a class
// that already exists counts as registered.
Result<void> Win32Window::register_class() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW klass{};
    klass.cbSize = sizeof(klass);
    klass.lpfnWndProc = &Win32Window::window_procedure;
    klass.hInstance = instance;
    klass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kProgramIcon));
    if (!klass.hIcon)
        klass.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(kSystemApplicationIcon));
    klass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(kArrowCursor));
    // A class background given as a system colour is the colour's index plus one, so that index
    // zero can be told from no brush.
    klass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    klass.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&klass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return last_error("cannot register the window class");
    return success();
}

Win32Window::Win32Window(std::string label, CorePort* core)
    : m_label(std::move(label)), m_core(core) {}

Win32Window::~Win32Window() {
    if (m_view)
        m_view->close();
    if (m_window && !m_destroyed) {
        // Torn down with the application: the core hears nothing more of this window.
        m_quiet = true;
        // Detached before the window is destroyed, so WM_DESTROY goes to the default procedure and
        // not to on_destroy, whose shared_from_this would throw on an object already being
        // destructed.
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        DestroyWindow(m_window);
    }
}

// Goes from native window to frame, size, web view and first navigation; each step needs the ones
// before it. A failure after the window exists destroys it again and returns the error, so the
// caller gets either a complete window or none.
Result<std::shared_ptr<Win32Window>> Win32Window::build(const WindowConfig& config, CorePort* core,
                                                        WebViewFactory& views, PostToMain post) {
    // Held by a shared_ptr from the start, because on_destroy calls shared_from_this and can
    // already run on the failure paths below.
    std::shared_ptr<Win32Window> self(new Win32Window(config.label, core));
    self->m_decorated = config.decorations;
    self->m_min_size = config.min_inner_size;

    // Every caption style, also without decorations: the frameless look comes from the client
    // area covering the frame, not from taking the styles away.
    const DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
    // The object travels as the creation parameter. window_procedure stores it and sets m_window
    // during this call, so handlers already run before the handle is returned here.
    HWND window = CreateWindowExW(0, kWindowClass, to_wide(config.title).c_str(), style,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), self.get());
    if (!window)
        return last_error("cannot create the window");
    self->apply_frame();

    // The size in logical pixels is known only now, once the window knows its monitor's scaling.
    UINT dpi = self->dpi();
    // A size that rounds to zero or below becomes 1; a negative one would otherwise wrap to a huge
    // unsigned number.
    SIZE outer = self->outer_size_for(
        {static_cast<uint32_t>(std::max(1, to_physical(config.inner_size.width, dpi))),
         static_cast<uint32_t>(std::max(1, to_physical(config.inner_size.height, dpi)))});
    SetWindowPos(window, nullptr, 0, 0, outer.cx, outer.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);

    WebViewSpec spec{config.label, config.initialization_scripts, std::move(post)};
    auto view = views.create(window, spec, *self);
    if (!view) {
        // Runs on_destroy before it returns, which sets m_destroyed, so the destructor does not
        // destroy the window a second time.
        DestroyWindow(window);
        return view.take_error();
    }
    self->m_view = std::move(*view);
    // The WM_SIZE messages so far found no view to resize, so it gets its first bounds here.
    RECT client{};
    GetClientRect(window, &client);
    self->m_view->set_bounds(client);
    if (auto navigated = self->m_view->navigate(config.url); !navigated) {
        self->m_view->close();
        DestroyWindow(window);
        return navigated.error();
    }
    // From here on report passes events to the core, and on_destroy tells it when the window goes.
    self->m_quiet = false;
    return self;
}

// The entry point for all windows of the class. It ties the object to the window at WM_NCCREATE,
// the first message that carries the creation parameter, and then forwards messages to that
// object.
LRESULT CALLBACK Win32Window::window_procedure(HWND window, UINT message, WPARAM wparam,
                                               LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        auto* self = static_cast<Win32Window*>(create->lpCreateParams);
        self->m_window = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        // Scaled caption and borders when the monitor's scaling changes (per-monitor v1).
        EnableNonClientDpiScaling(window);
    }
    // Null for the messages that come before WM_NCCREATE, and again after on_destroy or the
    // destructor has cleared it.
    auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self)
        return DefWindowProcW(window, message, wparam, lparam);
    LRESULT result = 0;
    bool handled = false;
    // An exception must not travel through the system's call into this procedure. `handled` is set
    // only when handle_message returns normally; otherwise the message gets the default treatment.
    guarded("window message", [&] {
        result = self->handle_message(message, wparam, lparam);
        handled = true;
    });
    return handled ? result : DefWindowProcW(window, message, wparam, lparam);
}

// A case that returns has dealt with the message completely; one that breaks leaves it to
// DefWindowProcW at the end.
LRESULT Win32Window::handle_message(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_NCCALCSIZE:
        // With wparam set, rgrc[0] holds the proposed window rectangle on entry and the client
        // rectangle on return, so leaving it alone and returning 0 makes the two equal.
        if (wparam && !framed()) {
            // The client area takes the whole window. Maximized, the window hangs over the
            // monitor's edges by its frame, which must not take any of the page.
            auto* params = reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam);
            // With a frame of 8 pixels, a maximized window reaching from -8 to 1928 gets a client
            // area from 0 to 1920. Fullscreen is excluded because a window maximized beforehand
            // keeps its maximized style there while it covers the monitor exactly, and would lose
            // a strip at each edge.
            if (IsZoomed(m_window) && !m_fullscreen) {
                SIZE frame = frame_thickness();
                RECT& rect = params->rgrc[0];
                rect.left += frame.cx;
                rect.right -= frame.cx;
                rect.top += frame.cy;
                rect.bottom -= frame.cy;
            }
            return 0;
        }
        break;
    case WM_NCACTIVATE:
        // Without a frame there is nothing to repaint, and the default would paint a caption.
        if (!framed())
            return DefWindowProcW(m_window, message, wparam, -1);
        break;
    case WM_NCHITTEST:
        // The coordinates are signed 16-bit values: left of the primary monitor x may arrive as
        // 65526, which the cast to short turns back into -10.
        if (!framed())
            return hit_test(
                {static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))});
        break;
    case WM_GETMINMAXINFO:
        // The system wants the outer size in physical pixels. It is worked out afresh for each
        // message, so the minimum follows the window to a monitor with other scaling.
        if (m_min_size) {
            UINT scale = dpi();
            SIZE outer =
                outer_size_for({static_cast<uint32_t>(to_physical(m_min_size->width, scale)),
                                static_cast<uint32_t>(to_physical(m_min_size->height, scale))});
            auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
            info->ptMinTrackSize = {outer.cx, outer.cy};
            return 0;
        }
        break;
    case WM_DPICHANGED: {
        // The system's suggestion keeps the logical size and the pointer's place in the window.
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        // Sends WM_SIZE and WM_MOVE before it returns if size or place changes, so the core hears
        // Resized and Moved ahead of ScaleFactorChanged.
        SetWindowPos(m_window, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        WindowEvent event{WindowEventKind::ScaleFactorChanged};
        // The high word is the new dpi: 192 gives a factor of 2.0.
        event.scale_factor = static_cast<double>(HIWORD(wparam)) / kBaseDpi;
        report(event);
        return 0;
    }
    case WM_SIZE:
        on_size(wparam);
        return 0;
    case WM_MOVE:
        if (m_view)
            m_view->parent_moved();
        // A minimized window sits far outside every monitor: that is no place to remember.
        if (!IsIconic(m_window)) {
            RECT rect{};
            // WM_MOVE itself carries the client area's corner. The outer corner is reported
            // instead, matching outer_position and what set_position takes.
            GetWindowRect(m_window, &rect);
            report(WindowEvent{WindowEventKind::Moved, {}, {rect.left, rect.top}});
        }
        return 0;
    case WM_ACTIVATE: {
        WindowEvent event{WindowEventKind::Focused};
        event.focused = LOWORD(wparam) != WA_INACTIVE;
        // The high word is non-zero for a minimized window, whose page should not take the
        // keyboard. Returning 0 below also skips the default handling, which would give the focus
        // to this window instead of the view.
        if (event.focused && m_view && !HIWORD(wparam))
            m_view->focus();
        else if (!event.focused && m_view)
            m_view->window_deactivated();
        report(event);
        return 0;
    }
    case WM_CLOSE:
        // The system's close (Alt+F4, the caption button, the task bar): this window only.
        report(WindowEvent{WindowEventKind::CloseRequested});
        // Checked after the report because a handler may already have closed the window. The event
        // is a notice only: unless that happened, the window is destroyed here whatever the
        // handler did.
        if (m_window && !m_destroyed) {
            if (m_view)
                m_view->close();
            DestroyWindow(m_window);
        }
        return 0;
    case WM_DESTROY:
        on_destroy();
        return 0;
    case WM_QUERYENDSESSION:
        // Logoff, restart or shutdown: the session can end without the orderly exit, so what
        // must outlive this run (the placements) is written now. The session may end.
        if (m_core && !m_destroyed)
            m_core->persist_state();
        return TRUE;
    case WM_ENDSESSION:
        // The session does end: the process may be ended at any moment once this returns, so
        // what changed since the question is written too.
        if (wparam && m_core && !m_destroyed)
            m_core->persist_state();
        return 0;
    default:
        break;
    }
    return DefWindowProcW(m_window, message, wparam, lparam);
}

// The single gate for window events: they are dropped while m_quiet is set, after destruction and
// without a core.
void Win32Window::report(const WindowEvent& event) {
    if (!m_quiet && !m_destroyed && m_core)
        m_core->handle_window_event(m_label, event);
}

// Adjusts the view first, then tells the core. Restoring a minimized window reports Resized and
// then StateChanged; minimizing it reports StateChanged alone, since an empty client area is no
// size to pass on.
void Win32Window::on_size(WPARAM kind) {
    SizeState state = kind == SIZE_MAXIMIZED   ? SizeState::Maximized
                      : kind == SIZE_MINIMIZED ? SizeState::Minimized
                                               : SizeState::Normal;
    if (m_view) {
        RECT client{};
        GetClientRect(m_window, &client);
        // A minimized window has no client area to fit, so the view keeps its last bounds and is
        // only hidden.
        if (state != SizeState::Minimized)
            m_view->set_bounds(client);
        m_view->set_visible(state != SizeState::Minimized);
    }
    bool state_changed = state != m_size_state;
    m_size_state = state;
    // Keep our copy before reporting: a handler may resize the window again.
    if (state != SizeState::Minimized) {
        RECT client{};
        GetClientRect(m_window, &client);
        report(WindowEvent{WindowEventKind::Resized,
                           {static_cast<uint32_t>(client.right - client.left),
                            static_cast<uint32_t>(client.bottom - client.top)}});
    }
    if (state_changed)
        report(WindowEvent{WindowEventKind::StateChanged});
}

void Win32Window::on_destroy() {
    // Closed while the parent window still exists. After close or WM_CLOSE this is a repeated
    // call, so a view's close must tolerate that.
    if (m_view)
        m_view->close();
    // Set before the core is called, so anything it asks of this window in response gets the error
    // from alive().
    m_destroyed = true;
    // The last messages (WM_NCDESTROY) go to the default procedure: this object may be gone by
    // then.
    SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
    m_window = nullptr;
    if (m_quiet || !m_core)
        return;
    // The registry may hold the last reference: keep this object alive through the call.
    auto keep = shared_from_this();
    // Called directly, because report already drops everything once m_destroyed is set.
    m_core->handle_window_destroyed(m_label);
}

// The precondition of the operations below, which check it first: a call on a closed window
// returns an error instead of reaching Win32 with a null handle.
Result<void> Win32Window::alive() const {
    if (m_destroyed || !m_window)
        return make_error("window `" + m_label + "` is closed");
    return success();
}

// Falls back to 96 without a window or when the system gives 0, so the result is never zero.
UINT Win32Window::dpi() const {
    UINT value = m_window ? GetDpiForWindow(m_window) : 0;
    return value ? value : kBaseDpi;
}

// The sizing border plus the system's extra padding, both at the window's own dpi; a border of 4
// and a padding of 4 make 8. The one padding metric serves both axes.
SIZE Win32Window::frame_thickness() const {
    UINT scale = dpi();
    int padding = GetSystemMetricsForDpi(SM_CXPADDEDBORDER, scale);
    return {GetSystemMetricsForDpi(SM_CXFRAME, scale) + padding,
            GetSystemMetricsForDpi(SM_CYFRAME, scale) + padding};
}

// Without a system frame, or in fullscreen, inner and outer size are the same. Otherwise the
// rectangle grows outwards from the origin: with borders of 8 and a top of 31, 800 by 600 becomes
// (-8, -31, 808, 608), which is 816 by 639.
SIZE Win32Window::outer_size_for(PhysicalSize inner) const {
    RECT rect{0, 0, static_cast<LONG>(inner.width), static_cast<LONG>(inner.height)};
    if (framed() && !m_fullscreen && m_window) {
        auto style = static_cast<DWORD>(GetWindowLongPtrW(m_window, GWL_STYLE));
        auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(m_window, GWL_EXSTYLE));
        AdjustWindowRectExForDpi(&rect, style, FALSE, ex_style, dpi());
    }
    return {rect.right - rect.left, rect.bottom - rect.top};
}

// Gives a frameless window the resize borders a system frame would provide, by naming the edge
// under the pointer. A maximized or fullscreen window has no edge to drag, so all of it counts as
// client area.
LRESULT Win32Window::hit_test(POINT screen) const {
    if (IsZoomed(m_window) || m_fullscreen)
        return HTCLIENT;
    RECT rect{};
    GetWindowRect(m_window, &rect);
    SIZE frame = frame_thickness();
    // Takes the pointer relative to the window's corner: at screen x 103 in a window whose left is
    // 100, x is 3.
    switch (resize_edge_at(screen.x - rect.left, screen.y - rect.top, rect.right - rect.left,
                           rect.bottom - rect.top, frame.cx, frame.cy)) {
    case ResizeEdge::None:
        return HTCLIENT;
    case ResizeEdge::North:
        return HTTOP;
    case ResizeEdge::South:
        return HTBOTTOM;
    case ResizeEdge::West:
        return HTLEFT;
    case ResizeEdge::East:
        return HTRIGHT;
    case ResizeEdge::NorthWest:
        return HTTOPLEFT;
    case ResizeEdge::NorthEast:
        return HTTOPRIGHT;
    case ResizeEdge::SouthWest:
        return HTBOTTOMLEFT;
    case ResizeEdge::SouthEast:
        return HTBOTTOMRIGHT;
    }
    return HTCLIENT;
}

// Call it after changing whatever framed() depends on: both the margins and the WM_NCCALCSIZE sent
// from here go by its answer.
void Win32Window::apply_frame() {
    // A frameless window keeps the system's shadow through a sliver of frame extended into the
    // client area; a framed one gives it back.
    MARGINS margins{};
    if (!framed())
        margins = {1, 1, 1, 1};
    DwmExtendFrameIntoClientArea(m_window, &margins);
    // Moves and resizes nothing; SWP_FRAMECHANGED makes the system send WM_NCCALCSIZE, without
    // which the old client area would stay until the next resize.
    SetWindowPos(m_window, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

Result<void> Win32Window::minimize() {
    VELMORA_TRY(alive());
    ShowWindow(m_window, SW_MINIMIZE);
    return success();
}

Result<void> Win32Window::unminimize() {
    VELMORA_TRY(alive());
    // SW_RESTORE on a window that is maximized and not minimized would undo the maximizing.
    if (IsIconic(m_window))
        ShowWindow(m_window, SW_RESTORE);
    return success();
}

Result<void> Win32Window::maximize() {
    VELMORA_TRY(alive());
    // SW_MAXIMIZE would also show a hidden window, so the wish is kept until show() carries it
    // out.
    if (!IsWindowVisible(m_window))
        m_maximize_on_show = true;
    else
        ShowWindow(m_window, SW_MAXIMIZE);
    return success();
}

Result<void> Win32Window::unmaximize() {
    VELMORA_TRY(alive());
    // Withdraws a maximize that was waiting for show(), which would otherwise still take effect.
    m_maximize_on_show = false;
    if (IsZoomed(m_window))
        ShowWindow(m_window, SW_RESTORE);
    return success();
}

Result<void> Win32Window::set_focus() {
    VELMORA_TRY(alive());
    if (!IsWindowVisible(m_window))
        VELMORA_TRY(show());
    // Windows may refuse the foreground to a process the user is not working in; the task bar
    // button flashes instead, which is the system's answer to that request.
    SetForegroundWindow(m_window);
    return success();
}

// Carries out a waiting maximize in the same step as showing, so the window does not appear at its
// normal size first. A visible window with nothing waiting is left alone.
Result<void> Win32Window::show() {
    VELMORA_TRY(alive());
    if (m_maximize_on_show) {
        m_maximize_on_show = false;
        ShowWindow(m_window, SW_SHOWMAXIMIZED);
    } else if (!IsWindowVisible(m_window)) {
        ShowWindow(m_window, SW_SHOW);
    }
    return success();
}

// The position is that of the outer top-left corner in physical screen pixels; the window is
// neither resized nor activated.
Result<void> Win32Window::set_position(PhysicalPosition position) {
    VELMORA_TRY(alive());
    if (!SetWindowPos(m_window, nullptr, position.x, position.y, 0, 0,
                      SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE))
        return last_error("cannot move the window");
    return success();
}

// Takes the client area's size, as inner_size returns it, and adds the frame where there is one.
Result<void> Win32Window::set_size(PhysicalSize inner_size) {
    VELMORA_TRY(alive());
    SIZE outer = outer_size_for(inner_size);
    if (!SetWindowPos(m_window, nullptr, 0, 0, outer.cx, outer.cy,
                      SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE))
        return last_error("cannot resize the window");
    return success();
}

Result<void> Win32Window::set_decorations(bool decorated) {
    VELMORA_TRY(alive());
    if (decorated != m_decorated) {
        // Stored before apply_frame, which reads it through framed(). The outer size stays as it
        // is, so the client area gives up or gains the room of the frame.
        m_decorated = decorated;
        apply_frame();
    }
    return success();
}

// Entering saves placement and styles and covers the whole monitor; leaving puts both back. Asking
// for the current state changes and reports nothing.
Result<void> Win32Window::set_fullscreen(bool fullscreen) {
    VELMORA_TRY(alive());
    if (fullscreen == m_fullscreen)
        return success();
    // Read before the styles are written: WS_VISIBLE is one of the style bits, so putting back the
    // saved styles can change the answer.
    const bool visible = IsWindowVisible(m_window);
    if (fullscreen) {
        MONITORINFO monitor{};
        monitor.cbSize = sizeof(monitor);
        // Done before anything is saved or changed, so a failure leaves the window as it was.
        if (!GetMonitorInfoW(MonitorFromWindow(m_window, MONITOR_DEFAULTTONEAREST), &monitor))
            return last_error("cannot find the window's monitor");
        // GetWindowPlacement requires the length to be filled in beforehand. The placement holds
        // the normal rectangle as well as the maximized state, so a maximized window returns to
        // maximized.
        m_placement_before_fullscreen.length = sizeof(WINDOWPLACEMENT);
        GetWindowPlacement(m_window, &m_placement_before_fullscreen);
        m_style_before_fullscreen = GetWindowLongPtrW(m_window, GWL_STYLE);
        // Set before the style and size calls, because the messages they send read it:
        // WM_NCCALCSIZE must not trim the client area.
        m_fullscreen = true;
        // Without the caption styles the system neither draws a frame nor keeps the task bar
        // above the window.
        SetWindowLongPtrW(m_window, GWL_STYLE, m_style_before_fullscreen & ~WS_OVERLAPPEDWINDOW);
        const RECT& area = monitor.rcMonitor;
        SetWindowPos(m_window, HWND_TOP, area.left, area.top, area.right - area.left,
                     area.bottom - area.top,
                     SWP_NOOWNERZORDER | SWP_FRAMECHANGED | (visible ? 0 : SWP_NOACTIVATE));
    } else {
        // Cleared before the calls below for the same reason: the messages they send must already
        // treat this as an ordinary window.
        m_fullscreen = false;
        SetWindowLongPtrW(m_window, GWL_STYLE, m_style_before_fullscreen);
        WINDOWPLACEMENT placement = m_placement_before_fullscreen;
        // Setting the placement must not show a window that is hidden.
        if (!visible)
            placement.showCmd = SW_HIDE;
        SetWindowPlacement(m_window, &placement);
        // Has the frame worked out again for the restored styles, which a style change alone does
        // not do.
        SetWindowPos(m_window, nullptr, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_FRAMECHANGED |
                         SWP_NOACTIVATE);
    }
    report(WindowEvent{WindowEventKind::StateChanged});
    return success();
}

// Unlike WM_CLOSE this reports no CloseRequested. DestroyWindow runs on_destroy before it returns,
// so the core has been told of the destruction by then.
Result<void> Win32Window::close() {
    VELMORA_TRY(alive());
    if (m_view)
        m_view->close();
    DestroyWindow(m_window);
    return success();
}

// Ends the view but leaves the native window open. m_view stays set, so the later closing paths
// call close on it again.
void Win32Window::release_web_view() {
    if (m_view)
        m_view->close();
}

// A hidden window waiting to be maximized by show() already counts as maximized, so the answer
// agrees with the last maximize or unmaximize call.
Result<bool> Win32Window::is_maximized() const {
    VELMORA_TRY(alive());
    return m_maximize_on_show || IsZoomed(m_window) != FALSE;
}

Result<bool> Win32Window::is_minimized() const {
    VELMORA_TRY(alive());
    return IsIconic(m_window) != FALSE;
}

Result<bool> Win32Window::is_visible() const {
    VELMORA_TRY(alive());
    return IsWindowVisible(m_window) != FALSE;
}

// The setting as configured or last set; on_title_bar_lent changes the frame without changing this
// answer.
Result<bool> Win32Window::is_decorated() const {
    VELMORA_TRY(alive());
    return m_decorated;
}

Result<bool> Win32Window::is_fullscreen() const {
    VELMORA_TRY(alive());
    return m_fullscreen;
}

Result<PhysicalSize> Win32Window::inner_size() const {
    VELMORA_TRY(alive());
    RECT client{};
    if (!GetClientRect(m_window, &client))
        return last_error("cannot read the window's size");
    return PhysicalSize{static_cast<uint32_t>(client.right - client.left),
                        static_cast<uint32_t>(client.bottom - client.top)};
}

Result<PhysicalPosition> Win32Window::outer_position() const {
    VELMORA_TRY(alive());
    RECT rect{};
    if (!GetWindowRect(m_window, &rect))
        return last_error("cannot read the window's position");
    return PhysicalPosition{rect.left, rect.top};
}

Result<double> Win32Window::scale_factor() const {
    VELMORA_TRY(alive());
    return static_cast<double>(dpi()) / kBaseDpi;
}

Result<std::optional<Monitor>> Win32Window::current_monitor() const {
    VELMORA_TRY(alive());
    // Gives the nearest monitor even when the window lies outside all of them.
    HMONITOR monitor = MonitorFromWindow(m_window, MONITOR_DEFAULTTONEAREST);
    if (!monitor)
        return std::optional<Monitor>();
    return std::optional<Monitor>(describe_monitor(monitor));
}

Result<std::vector<Monitor>> Win32Window::available_monitors() const {
    VELMORA_TRY(alive());
    std::vector<Monitor> monitors;
    // Runs collect_monitor for each monitor before it returns, so the pointer to the local vector
    // stays valid throughout.
    EnumDisplayMonitors(nullptr, nullptr, &collect_monitor, reinterpret_cast<LPARAM>(&monitors));
    return monitors;
}

// In physical pixels at the current scaling: a minimum of 400 by 300 at 144 dpi gives 600 by 450.
// Without a minimum the result is a default PhysicalSize, not an error.
Result<PhysicalSize> Win32Window::min_inner_size() const {
    VELMORA_TRY(alive());
    if (!m_min_size)
        return PhysicalSize{};
    UINT scale = dpi();
    return PhysicalSize{static_cast<uint32_t>(to_physical(m_min_size->width, scale)),
                        static_cast<uint32_t>(to_physical(m_min_size->height, scale))};
}

// An event for a window that is already destroyed, or that has no view, is dropped silently.
void Win32Window::deliver_event(uint64_t handler_id, const std::string& event,
                                const std::string& payload_json) {
    if (!m_destroyed && m_view)
        m_view->post_event(handler_id, event, payload_json);
}

// Adds the window's label and passes the call on with its responder. After destruction the call is
// dropped and the responder is not invoked here.
void Win32Window::on_page_call(const PageMessage& message, Responder responder) {
    if (m_destroyed || !m_core)
        return;
    m_core->handle_page_call(m_label, message, std::move(responder));
}

void Win32Window::on_document_changed() {
    if (!m_destroyed && m_core)
        m_core->handle_document_changed(m_label);
}

// Takes the same path as a call from the core, StateChanged report included; an error has no
// caller to go to and is discarded.
void Win32Window::on_fullscreen_requested(bool fullscreen) {
    (void)set_fullscreen(fullscreen);
}

// Stores the new state before apply_frame, which works out the frame from it. A repeated value is
// ignored, sparing the window a needless frame change.
void Win32Window::on_title_bar_lent(bool lent) {
    if (lent == m_title_bar_lent || !m_window || m_destroyed)
        return;
    m_title_bar_lent = lent;
    apply_frame();
}

// The core decides by window label and page origin; with the window destroyed or no core attached
// the answer is no.
bool Win32Window::page_may_control_window(const std::string& origin) const {
    return !m_destroyed && m_core && m_core->page_may_control_window(m_label, origin);
}

} // namespace velmora::shell::win32
