#pragma once

// The web view inside a Win32 window, seen from the window. The window owns exactly one host and
// knows nothing of the engine behind it: the WebView2 host in release builds, a test-only fake in
// builds configured with VELMORA_FAKE_WEB_VIEW (so windows can be built and driven under Wine,
// which cannot run WebView2).
//
// Threads: every call in this file, both ways, is made on the main thread. A Responder handed to
// the client is settled on the main thread too: the window passes it to the core, which carries
// an answer from another thread there before it settles it, so the host sends it as it comes.

#include "config/app_config.hpp"
#include "core/result.hpp"
#include "host/web_host_settings.hpp"
#include "shell/app.hpp"
#include "shell/page_message.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::shell::win32 {

// What the web view reports to its window. Implemented by the window.
class WebViewClient {
  public:
    virtual ~WebViewClient() = default;
    // A page-to-program call, with the origin of the frame that posted it as the engine reported
    // it. The host sends nothing it cannot attribute to a frame. `responder` answers the page; the
    // host builds it, so it knows how to carry the answer back to that document.
    virtual void on_page_call(const PageMessage& message, Responder responder) = 0;
    // A new top-level document has begun to replace the old one: its event listeners are gone.
    virtual void on_document_changed() = 0;
    // A page element entered (true) or left (false) full-screen display: the window follows.
    virtual void on_fullscreen_requested(bool fullscreen) = 0;
    // Whether a page of this origin may drive the window itself (drag regions and the like).
    virtual bool page_may_control_window(const std::string& origin) const = 0;
    // While the window shows no page of the app (the offline page, a page of another site, a
    // page that stopped answering), a frameless window carries the system's title bar, so the
    // learner can still move and close it: lent (true) or taken back (false).
    virtual void on_title_bar_lent(bool lent) = 0;
};

// One web view filling its parent window's client area.
class WebViewHost {
  public:
    virtual ~WebViewHost() = default;
    // Starts loading `url` in the top-level frame. An error only when the engine refuses the
    // address outright; load failures later are the page's business.
    virtual Result<void> navigate(const std::string& url) = 0;
    // Makes the view cover `bounds`, in the parent's client coordinates, physical pixels. Called
    // on every size change of the window, the first one before the window is shown.
    virtual void set_bounds(const RECT& bounds) = 0;
    // The window was hidden or minimized (false), or shown again (true): an invisible view may
    // stop painting and throttle its timers.
    virtual void set_visible(bool visible) = 0;
    // The parent window moved on screen (WM_MOVE, WM_MOVING): the engine repositions its popups.
    virtual void parent_moved() = 0;
    // The window was activated: keyboard focus goes into the page.
    virtual void focus() = 0;
    // The window lost activation to another window.
    virtual void window_deactivated() = 0;
    // Hands one program event to the page listener `handler_id` of the current document. The
    // values travel as data (a web message), never as script text the page would run.
    virtual void post_event(uint64_t handler_id, const std::string& event,
                            const std::string& payload_json) = 0;
    // Lets go of the engine; no call of the client follows. Called once, while the parent window
    // still exists, before the window is destroyed. Later calls of any member do nothing.
    virtual void close() = 0;
};

// What one web view is built with. The host adds, before the first navigation, the program's own
// page-side script interface and then `initialization_scripts`, each to run at the start of every
// top-level document before the page's own scripts.
struct WebViewSpec {
    std::string label;
    std::vector<std::string> initialization_scripts;
    // Queues a job for the main thread; safe from any thread.
    std::function<void(std::function<void()>)> post_to_main;
};

// Builds the web views of every window; holds what they share (the browser environment and its
// profile folder).
class WebViewFactory {
  public:
    virtual ~WebViewFactory() = default;
    // Creates the view as a child of `parent` (already created, not yet shown) and returns it
    // ready: settings applied, handlers and scripts registered, not yet navigated. May run a
    // nested message loop while the engine starts; a WM_QUIT it takes from the queue there must be
    // posted again (PostQuitMessage) so the program's loop still ends. Fails with the engine's
    // error, or after the
    // "runtime missing" dialog when there is no engine; nothing of the view remains then.
    // `client` outlives the host (the window owns both and closes the host first).
    virtual Result<std::unique_ptr<WebViewHost>> create(HWND parent, const WebViewSpec& spec,
                                                        WebViewClient& client) = 0;
};

// The program's factory: defined by the WebView2 host, or by the fake in builds configured with
// VELMORA_FAKE_WEB_VIEW (exactly one of the two is linked). Starts no engine yet; the first
// create() does.
Result<std::unique_ptr<WebViewFactory>>
make_web_view_factory(const config::AppConfiguration& config, const host::HostSettings& settings);

} // namespace velmora::shell::win32
