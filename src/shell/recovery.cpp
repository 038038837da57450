#include "shell/recovery.hpp"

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
