#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velmora::shell {

// The platform's way of keeping one running copy per user session, implemented by the backend:
// the application's identifier is claimed for the session, and a later copy hands its payload to
// the copy that holds it. What the payload says and what either copy does with it is the
// program's business, not the platform's.
class InstanceChannel {
  public:
    enum class Role {
        // This copy holds the identifier and takes hand-overs.
        Primary,
        // Another copy holds it: hand over, then end.
        Secondary,
        // Nothing to claim (no session bus) or the holder did not answer: run as an ordinary
        // copy.
        Alone,
    };
    // Runs on the main thread with the bytes of each hand-over.
    using Receiver = std::function<void(std::string_view payload)>;

    virtual ~InstanceChannel() = default;

    // Main thread, once, before the event loop starts. `receiver` is kept only for Primary.
    virtual Role claim(Receiver receiver) = 0;
    // Secondary only: gives the payload to the running copy and waits until it has taken it.
    // False when the running copy could not be reached.
    virtual bool hand_over(const std::string& payload) = 0;
    // Primary only: takes no more hand-overs and frees the identifier, so the next start becomes
    // the running copy at once instead of when this process is gone.
    virtual void release() = 0;
};

} // namespace velmora::shell
