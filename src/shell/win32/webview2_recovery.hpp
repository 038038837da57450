#pragma once

// Keeps a WebView2 window usable while the app is away: carries the WebView2 events of one web
// view into the portable recovery machine and its decisions back out, as Win32 timers, a task
// dialog and calls of the view that owns it.

#include "shell/recovery.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

namespace velmora::shell::win32 {

class Webview2Recovery {
  public:
    // What the recovery asks of the web view and its window.
    class Target {
      public:
        virtual ~Target() = default;
        // Starts a top-level navigation.
        virtual void load(const std::string& url) = 0;
        // Lets go of the page's web process (a hung one never gets to a load); the next load
        // may wait until the view has a process again.
        virtual void end_web_process() = 0;
        // Lends the window the system's title bar (true) or takes it back.
        virtual void lend_title_bar(bool lent) = 0;
        // The top-level window the offer for a hung page belongs to.
        virtual HWND owner() const = 0;
    };

    // `post` queues a job for the window's thread after the current event handler: the offer's
    // modal loop must not run inside one of WebView2's handlers.
    Webview2Recovery(Target& target, std::string start_url, RecoveryMachine::AppOrigin app_origin,
                     std::string local_origin, std::function<void(std::function<void()>)> post);
    ~Webview2Recovery();
    Webview2Recovery(const Webview2Recovery&) = delete;
    Webview2Recovery& operator=(const Webview2Recovery&) = delete;

    // NavigationCompleted with IsSuccess false, its COREWEBVIEW2_WEB_ERROR_STATUS and the address
    // the navigation went to.
    void navigation_failed(const std::string& url, int web_error_status);
    // ContentLoading: a new document of `url`; an error page of the engine is no document.
    void content_loading(const std::string& url, bool error_page);
    // NavigationCompleted with IsSuccess true.
    void navigation_succeeded();
    // SourceChanged.
    void source_changed(const std::string& url);
    // The page's web process ended on its own (a render process exit, or the browser process
    // taking it with it).
    void web_process_ended();
    // RenderProcessUnresponsive (false), or a sign of life from the page (true).
    void responsiveness_changed(bool responsive);
    // The window was activated (true) or deactivated.
    void focus(bool in);
    // The machine's network connectivity changed (INetworkListManagerEvents).
    void network_changed();

    bool title_bar() const { return m_machine.title_bar(); }
    static std::string offline_url(const std::string& local_origin) { return local_origin + "/"; }

  private:
    void apply(const RecoveryMachine::Decision& decision);
    void start_timer(RecoveryMachine::Timer timer, UINT delay_ms);
    void stop_timer(RecoveryMachine::Timer timer);
    void show_offer(bool on);
    void run_offer();
    static void CALLBACK on_timer(HWND, UINT, UINT_PTR id, DWORD);
    static HRESULT CALLBACK on_offer_event(HWND dialog, UINT notification, WPARAM, LPARAM,
                                           LONG_PTR data);
    bool window_active() const;

    Target& m_target;
    std::string m_local_origin;
    std::function<void(std::function<void()>)> m_post;
    RecoveryMachine m_machine;
    UINT_PTR m_retry_timer = 0;
    UINT_PTR m_hang_timer = 0;
    // The offer: wanted by the machine, and its dialog while it is open.
    bool m_offer_wanted = false;
    bool m_offer_running = false;
    HWND m_offer_window = nullptr;
    // Cleared by the destructor: the offer's modal loop may outlive this object.
    std::shared_ptr<Webview2Recovery*> m_alive;
};

} // namespace velmora::shell::win32
