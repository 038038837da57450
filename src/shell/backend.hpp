#pragma once

#include "core/result.hpp"
#include "shell/guard.hpp"
#include "shell/single_instance.hpp"
#include "shell/window.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace velmora::shell {

class CorePort;

// The platform half of the shell. The portable AppCore does the shared work (the policy gate,
// the window registry, services) and calls these hooks for what only the toolkit can do. What
// every backend owes alike (no exception escaping into the toolkit's loop) is done here, once,
// around the toolkit's part.
class Backend {
  public:
    virtual ~Backend() = default;
    // The core the windows report to; called once, by the core itself.
    virtual void attach(CorePort& core) = 0;
    virtual Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) = 0;
    // Any thread: queues the job for the main thread.
    void post_to_main(std::function<void()> job) {
        queue_on_main([job = std::move(job)] { guarded("queued job", job); });
    }
    virtual bool on_main_thread() const = 0;
    using TimerId = uint64_t;
    // Main thread: runs `job` once on the main thread when `delay` has passed, unless cancelled.
    TimerId start_timer(std::chrono::milliseconds delay, std::function<void()> job) {
        return schedule_timer(delay, [job = std::move(job)] { guarded("timer", job); });
    }
    // Main thread: a timer that has already run or been cancelled is ignored.
    virtual void cancel_timer(TimerId id) = 0;
    // Runs the event loop; `on_ready` runs once when it has started. Returns the exit status.
    virtual int run(std::function<void()> on_ready) = 0;
    virtual void quit(int status) = 0;
    virtual InstanceChannel& instance_channel() = 0;

  protected:
    // The toolkit's part of post_to_main and start_timer; the job comes guarded.
    virtual void queue_on_main(std::function<void()> job) = 0;
    virtual TimerId schedule_timer(std::chrono::milliseconds delay, std::function<void()> job) = 0;
};

} // namespace velmora::shell
