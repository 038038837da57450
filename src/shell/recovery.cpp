#include "shell/recovery.hpp"

#include "config/url.hpp"

#include <algorithm>

namespace velmora::shell {

std::chrono::milliseconds RetryBackoff::next() {
    auto wait = m_next;
    m_next = std::min(m_next * 2, kCap);
    return wait;
}

CrashRule::Action CrashRule::on_terminated() {
    const auto now = m_now();
    // Ends older than the window no longer count: a page that crashed twice an hour ago and once
    // now is reloaded like a first crash.
    while (!m_ends.empty() && now - m_ends.front() >= kWindow)
        m_ends.pop_front();
    m_ends.push_back(now);
    return static_cast<int>(m_ends.size()) >= kLimit ? Action::Pause : Action::Reload;
}

} // namespace velmora::shell

namespace velmora::shell {

namespace {

using Action = RecoveryMachine::Action;
using Kind = RecoveryMachine::Action::Kind;

Action load(std::string url) {
    return Action{Kind::Load, std::move(url)};
}

Action start_timer(RecoveryMachine::Timer timer, std::chrono::milliseconds delay) {
    return Action{Kind::StartTimer, {}, timer, delay};
}

Action stop_timer(RecoveryMachine::Timer timer) {
    return Action{Kind::StopTimer, {}, timer};
}

Action switch_action(Kind kind, bool on) {
    Action action{kind};
    action.on = on;
    return action;
}

} // namespace

RecoveryMachine::RecoveryMachine(std::string start_url, AppOrigin app_origin,
                                 std::string local_origin, Now now)
    : m_app_origin(std::move(app_origin)), m_local_origin(std::move(local_origin)),
      m_app_url(std::move(start_url)), m_crashes(std::move(now)) {}

RecoveryMachine::Place RecoveryMachine::place_of(const std::string& url) const {
    auto parsed = config::Url::parse(url);
    if (!parsed)
        return Place::Outside;
    // Only the web's own schemes carry the app; a data: or about: document has an opaque origin
    // and is never the app's, whatever made it. The program's own scheme has no origin in the
    // URL standard's sense, so it is told by its scheme and host.
    const std::string& scheme = parsed->scheme();
    if (scheme != "https" && scheme != "http")
        return parsed->host().empty() || scheme + "://" + parsed->host() != m_local_origin
                   ? Place::Outside
                   : Place::Local;
    const std::string origin = parsed->origin();
    if (origin == m_local_origin)
        return Place::Local;
    return m_app_origin && m_app_origin(origin) ? Place::App : Place::Outside;
}

RecoveryMachine::Decision RecoveryMachine::on_load_failed(const std::string& failing_url,
                                                          FailureKind kind) {
    std::vector<Action> out;
    m_committed_app = false;
    if (m_state == State::Offline && m_attempting) {
        // Whatever stopped the attempt, the offline page stays and the next one is planned.
        m_attempting = false;
        schedule(m_backoff.next(), out);
        return finish(std::move(out), true);
    }
    m_attempting = false;
    if (kind != FailureKind::Network)
        return finish(std::move(out));
    switch (place_of(failing_url)) {
    case Place::Local:
        return finish(std::move(out));
    case Place::App:
        go_offline(failing_url, out);
        break;
    case Place::Outside:
        // Another site that cannot be reached is not worth waiting for: the way back leads to
        // the app's last page, which the offline page tries as it would after any outage.
        go_offline(m_app_url, out);
        break;
    }
    return finish(std::move(out), true);
}

RecoveryMachine::Decision RecoveryMachine::on_load_committed(const std::string& url) {
    const Place place = place_of(url);
    m_committed_app = place == Place::App;
    m_outside = place == Place::Outside;
    return finish({});
}

RecoveryMachine::Decision RecoveryMachine::on_load_finished() {
    std::vector<Action> out;
    // A failed load finishes too; on_load_failed has cleared the mark for it.
    if (m_committed_app)
        back_live(out);
    m_committed_app = false;
    return finish(std::move(out));
}

RecoveryMachine::Decision RecoveryMachine::on_address_changed(const std::string& url) {
    // Follows the app's own navigations, history changes by script included, so a learner deep
    // in the app comes back to the same page.
    if (m_state == State::Live && place_of(url) == Place::App)
        m_app_url = url;
    return finish({});
}

RecoveryMachine::Decision RecoveryMachine::on_web_process_ended(EndCause cause,
                                                                bool window_active) {
    std::vector<Action> out;
    clear_hang(out);
    if (cause == EndCause::Requested)
        return finish(std::move(out));
    if (m_retry_pending) {
        out.push_back(stop_timer(Timer::Retry));
        m_retry_pending = false;
    }
    m_attempting = false;
    m_committed_app = false;
    if (m_crashes.on_terminated() == CrashRule::Action::Reload) {
        if (m_state == State::Offline) {
            // The offline page's process went: put the page back and keep to the schedule.
            out.push_back(Action{Kind::ShowOfflinePage});
            schedule(m_backoff.next(), out);
        } else {
            attempt(out);
        }
        return finish(std::move(out));
    }
    m_state = State::Paused;
    // The focus the window has now is not the user coming back to it.
    m_focus_armed = !window_active;
    schedule(std::chrono::duration_cast<std::chrono::milliseconds>(CrashRule::kPause), out);
    return finish(std::move(out));
}

RecoveryMachine::Decision RecoveryMachine::on_responsiveness_changed(bool responsive) {
    std::vector<Action> out;
    if (responsive) {
        clear_hang(out);
    } else if (!m_unresponsive) {
        m_unresponsive = true;
        m_hang_pending = true;
        out.push_back(start_timer(Timer::Hang, kHangGrace));
    }
    return finish(std::move(out));
}

RecoveryMachine::Decision RecoveryMachine::on_hang_answer(HangAnswer answer) {
    std::vector<Action> out;
    if (!m_offer_shown)
        return finish(std::move(out));
    m_offer_shown = false;
    out.push_back(switch_action(Kind::SetHangOffer, false));
    if (answer == HangAnswer::Wait) {
        // The title bar stays while the page does not answer; the offer comes back if it still
        // does not after a while.
        if (m_unresponsive) {
            m_hang_pending = true;
            out.push_back(start_timer(Timer::Hang, kHangWait));
        }
        return finish(std::move(out));
    }
    clear_hang(out);
    if (m_retry_pending) {
        out.push_back(stop_timer(Timer::Retry));
        m_retry_pending = false;
    }
    out.push_back(Action{Kind::EndWebProcess});
    attempt(out);
    return finish(std::move(out));
}

RecoveryMachine::Decision RecoveryMachine::on_network_changed() {
    std::vector<Action> out;
    if (m_state != State::Offline)
        return finish(std::move(out));
    m_backoff.reset();
    // An attempt under way plans the next one, now from the first wait, when it fails.
    if (m_attempting)
        return finish(std::move(out));
    if (m_retry_pending) {
        out.push_back(stop_timer(Timer::Retry));
        m_retry_pending = false;
    }
    attempt(out);
    return finish(std::move(out));
}

RecoveryMachine::Decision RecoveryMachine::on_focus(bool in) {
    std::vector<Action> out;
    if (!in) {
        m_focus_armed = true;
        return finish(std::move(out));
    }
    if (m_state == State::Paused && m_focus_armed && !m_attempting) {
        if (m_retry_pending) {
            out.push_back(stop_timer(Timer::Retry));
            m_retry_pending = false;
        }
        attempt(out);
    }
    return finish(std::move(out));
}

RecoveryMachine::Decision RecoveryMachine::on_timer(Timer timer) {
    std::vector<Action> out;
    if (timer == Timer::Retry) {
        if (m_retry_pending) {
            m_retry_pending = false;
            attempt(out);
        }
        return finish(std::move(out));
    }
    if (m_hang_pending) {
        m_hang_pending = false;
        if (m_unresponsive && !m_offer_shown) {
            m_offered = true;
            m_offer_shown = true;
            out.push_back(switch_action(Kind::SetHangOffer, true));
        }
    }
    return finish(std::move(out));
}

void RecoveryMachine::go_offline(std::string come_back_to, std::vector<Action>& out) {
    m_app_url = std::move(come_back_to);
    if (m_state != State::Offline) {
        m_state = State::Offline;
        m_backoff.reset();
        out.push_back(Action{Kind::ShowOfflinePage});
    }
    schedule(m_backoff.next(), out);
}

void RecoveryMachine::back_live(std::vector<Action>& out) {
    if (m_retry_pending) {
        out.push_back(stop_timer(Timer::Retry));
        m_retry_pending = false;
    }
    m_attempting = false;
    m_backoff.reset();
    m_state = State::Live;
}

void RecoveryMachine::attempt(std::vector<Action>& out) {
    m_attempting = true;
    out.push_back(load(m_app_url));
}

void RecoveryMachine::schedule(std::chrono::milliseconds delay, std::vector<Action>& out) {
    m_retry_pending = true;
    out.push_back(start_timer(Timer::Retry, delay));
}

void RecoveryMachine::clear_hang(std::vector<Action>& out) {
    if (m_hang_pending)
        out.push_back(stop_timer(Timer::Hang));
    if (m_offer_shown)
        out.push_back(switch_action(Kind::SetHangOffer, false));
    m_unresponsive = false;
    m_hang_pending = false;
    m_offered = false;
    m_offer_shown = false;
}

RecoveryMachine::Decision RecoveryMachine::finish(std::vector<Action> out, bool handled) {
    const bool wanted = m_state != State::Live || m_outside || m_offered;
    if (wanted != m_title_bar) {
        m_title_bar = wanted;
        out.push_back(switch_action(Kind::SetTitleBar, wanted));
    }
    return Decision{handled, std::move(out)};
}

RecoveryMachine::FailureKind failure_kind_of_web_error_status(int status) {
    // COREWEBVIEW2_WEB_ERROR_STATUS, as WebView2.h numbers it.
    enum : int {
        kCertificateCommonNameIsIncorrect = 1,
        kCertificateExpired = 2,
        kClientCertificateContainsErrors = 3,
        kCertificateRevoked = 4,
        kCertificateIsInvalid = 5,
        kServerUnreachable = 6,
        kTimeout = 7,
        kConnectionAborted = 9,
        kConnectionReset = 10,
        kDisconnected = 11,
        kCannotConnect = 12,
        kHostNameNotResolved = 13,
    };
    switch (status) {
    case kCertificateCommonNameIsIncorrect:
    case kCertificateExpired:
    case kClientCertificateContainsErrors:
    case kCertificateRevoked:
    case kCertificateIsInvalid:
    case kServerUnreachable:
    case kTimeout:
    case kConnectionAborted:
    case kConnectionReset:
    case kDisconnected:
    case kCannotConnect:
    case kHostNameNotResolved:
        return RecoveryMachine::FailureKind::Network;
    default:
        return RecoveryMachine::FailureKind::Other;
    }
}

} // namespace velmora::shell
