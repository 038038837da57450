#pragma once

#include <chrono>
#include <deque>
#include <functional>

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

} // namespace velmora::shell
