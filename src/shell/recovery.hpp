#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace velmora::shell {

// When a window tries again to reach a site that did not answer: soon after the first failure, then
// less and less often, so a long outage costs the site one request every half minute per window.
class RetryBackoff {
  public:
    static constexpr std::chrono::milliseconds kFirst{1000};
    static constexpr std::chrono::milliseconds kCap{30000};

    // The wait before the next attempt; each call doubles the one after it, up to the cap.
    std::chrono::milliseconds next();
    // Back to the first wait: the site answered, or the network changed.
    void reset() { m_next = kFirst; }

  private:
    std::chrono::milliseconds m_next = kFirst;
};

// What a window does when its web process ends. A page that keeps killing its process (a crash it
// triggers on load, a memory limit it keeps reaching) must not keep the machine busy restarting
// it, so after a few ends in a short time the window waits for the user or for a longer pause.
class CrashRule {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr int kLimit = 3;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr std::chrono::seconds kPause{60};

    enum class Action {
        Reload, // load the page again at once
        Pause,  // wait for the window's next focus or for kPause
    };

    explicit CrashRule(Now now = Clock::now) : m_now(std::move(now)) {}

    // Records one end of the web process and says what to do about it.
    Action on_terminated();

  private:
    Now m_now;
    std::deque<Clock::time_point> m_ends;
};

// The events a window's page goes through, as one state machine that every backend drives the same
// way. It keeps a window usable while the app is away:
//
// - A top-level load that fails on the way to the site (no connection, a lost connection, a
//   certificate the system refuses) shows the local offline page instead of the engine's error
//   page, and the address to come back to is tried again: at once on a network change, otherwise
//   with a growing wait, until it loads.
// - A web process that ends is restarted on the last address of the app, unless it keeps ending:
//   then the window waits for the user to come back to it (its next focus) or for a long pause.
// - A page that stops answering for a few seconds gets an offer to wait or to reload; reloading
//   ends the hung web process and loads the last address of the app.
// - A page outside the app's origins is shown as it is, and a failed load of one leads back to
//   the app rather than to the outside address.
// - While the window has no page of the app (the offline page, a pause, a hung page, a page of
//   another site), a frameless window gets the system's title bar, so the user can still move,
//   minimize, maximize and close it; the app's own bar is back with the app.
//
// How a backend drives it. It calls one `on_...` entry per engine event, on the window's thread,
// and carries out the returned actions in their order:
//
//   top-level load failed           on_load_failed(failing address, failure class)
//       GTK: load-failed, load-failed-with-tls-errors. WebView2: NavigationCompleted with
//       IsSuccess false; a WebErrorStatus of the way to the site (CannotConnect,
//       HostNameNotResolved, ConnectionAborted, ConnectionReset, Disconnected,
//       ServerUnreachable, Timeout, the certificate ones) is FailureKind::Network, the others
//       (OperationCanceled above all) FailureKind::Other. When `handled` comes back true, the
//       engine's own error page is not wanted: the backend stops it where it can.
//   new document committed          on_load_committed(address)
//       GTK: load-changed COMMITTED. WebView2: ContentLoading (its Source is the address).
//   load finished successfully      on_load_finished()
//       GTK: load-changed FINISHED. WebView2: NavigationCompleted with IsSuccess true.
//   address changed                 on_address_changed(address)
//       GTK: notify::uri. WebView2: SourceChanged. History changes by script count too.
//   web process ended               on_web_process_ended(cause, whether the window is active)
//       GTK: web-process-terminated, EndCause::Requested for TERMINATED_BY_API. WebView2:
//       ProcessFailed with RenderProcessExited (or BrowserProcessExited once the backend has
//       made a new web view), EndCause::Crashed.
//   responsiveness changed          on_responsiveness_changed(responsive)
//       GTK: notify::is-web-process-responsive. WebView2: ProcessFailed with
//       RenderProcessUnresponsive, repeated every few seconds while the page hangs, is
//       (false) each time; (true) when a script the backend runs in the page answers again.
//   the learner answered the offer  on_hang_answer(wait or reload)
//   network changed                 on_network_changed()
//       GTK: GNetworkMonitor network-changed. WebView2: the network list manager's
//       INetworkListManagerEvents::ConnectivityChanged, one subscription for every window.
//       Any change counts, a lost connection too.
//   window focus in or out          on_focus(in)
//   a timer it asked for fired      on_timer(which)
//
// Actions: show the offline page, load an address, end the web process that hosts the page (a
// hung renderer never gets to a load; on Windows, by closing the view and building a new one),
// start or stop one of two one-shot timers (a new start of the same timer replaces the old one),
// show or hide the title bar lent to the window, show or hide the offer for a hung page. Time goes
// in through the clock given at construction, so tests move it by hand.
class RecoveryMachine {
  public:
    using Clock = CrashRule::Clock;
    using Now = CrashRule::Now;
    // Whether an origin ("https://host:port", as the access policy matches pages) is the app's.
    using AppOrigin = std::function<bool(const std::string& origin)>;

    // How long a page may not answer before the learner is offered to wait or to reload, and how
    // long a choice to wait holds before the offer comes again.
    static constexpr std::chrono::milliseconds kHangGrace{3000};
    static constexpr std::chrono::milliseconds kHangWait{10000};

    enum class FailureKind {
        Network, // the way to the site: name resolution, connection, time-out, proxy, TLS
        Other,   // cancelled, a download, a policy decision, a page the engine would not show
    };
    enum class EndCause {
        Crashed,   // crashed, killed, or over its memory limit
        Requested, // the backend ended it (a reload of a hung page, the window closing)
    };
    enum class HangAnswer { Wait, Reload };
    enum class Timer { Retry, Hang };

    struct Action {
        enum class Kind {
            ShowOfflinePage,
            Load,          // `url`
            EndWebProcess, // before a Load: the hung process would never load it
            StartTimer,    // `timer` after `delay`
            StopTimer,     // `timer`
            SetTitleBar,   // `on`: lend the system's title bar, or take it back
            SetHangOffer,  // `on`: show or hide the offer to wait or to reload
        };
        Kind kind = Kind::ShowOfflinePage;
        std::string url = {};
        Timer timer = Timer::Retry;
        std::chrono::milliseconds delay{0};
        bool on = false;

        bool operator==(const Action&) const = default;
    };

    struct Decision {
        // For a failed load: the machine took care of it, the engine's error page is not wanted.
        bool handled = false;
        std::vector<Action> actions;
    };

    // `start_url` is the first page, the one to reload when the process ends before any page of
    // the app has committed. `local_origin` is the origin of the program's own content.
    RecoveryMachine(std::string start_url, AppOrigin app_origin, std::string local_origin,
                    Now now = Clock::now);

    Decision on_load_failed(const std::string& failing_url, FailureKind kind);
    Decision on_load_committed(const std::string& url);
    Decision on_load_finished();
    Decision on_address_changed(const std::string& url);
    Decision on_web_process_ended(EndCause cause, bool window_active);
    Decision on_responsiveness_changed(bool responsive);
    Decision on_hang_answer(HangAnswer answer);
    Decision on_network_changed();
    Decision on_focus(bool in);
    Decision on_timer(Timer timer);

    // The address to come back to: the last address of the app the window showed or tried.
    const std::string& app_url() const { return m_app_url; }
    // Whether the window should carry the system's title bar now, whatever its own setting.
    bool title_bar() const { return m_title_bar; }
    // Whether the page is known not to answer; a backend ends such a process with its window.
    bool unresponsive() const { return m_unresponsive; }

    // What an address is to the window; public for the backends' own checks and the tests.
    enum class Place { App, Local, Outside };
    Place place_of(const std::string& url) const;

  private:
    enum class State {
        Live,    // the app's page or another page shown as it is, or one on its way
        Offline, // the offline page, waiting for the site
        Paused,  // the web process kept ending; waiting for the user or a pause
    };

    void go_offline(std::string come_back_to, std::vector<Action>& out);
    void back_live(std::vector<Action>& out);
    void attempt(std::vector<Action>& out);
    void schedule(std::chrono::milliseconds delay, std::vector<Action>& out);
    void clear_hang(std::vector<Action>& out);
    // Appends the title bar change the state now calls for, if any.
    Decision finish(std::vector<Action> out, bool handled = false);

    AppOrigin m_app_origin;
    std::string m_local_origin;
    State m_state = State::Live;
    std::string m_app_url;
    RetryBackoff m_backoff;
    CrashRule m_crashes;
    bool m_retry_pending = false;
    bool m_attempting = false;
    bool m_committed_app = false;
    bool m_outside = false;
    bool m_focus_armed = false;
    bool m_unresponsive = false;
    bool m_hang_pending = false;
    bool m_offered = false; // the offer was shown during this hang
    bool m_offer_shown = false;
    bool m_title_bar = false;
};

// The failure class of a WebView2 top-level navigation that ended with IsSuccess false, from its
// COREWEBVIEW2_WEB_ERROR_STATUS value (the SDK's numbers, so that portable code can decide it).
// The way to the site failing is a network failure: no connection, a lost or refused one, a name
// that does not resolve, a time-out, and a certificate the system refuses, which is never one to
// accept. A cancelled navigation, a failed redirect, a server that answers wrongly, a request for
// credentials and everything the engine cannot name are not.
RecoveryMachine::FailureKind failure_kind_of_web_error_status(int status);

} // namespace velmora::shell
