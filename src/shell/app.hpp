#pragma once

#include "core/result.hpp"
#include "shell/single_instance.hpp"
#include "shell/window.hpp"

#include <nlohmann/json.hpp>

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace velmora::config {
struct AppConfiguration;
class AccessPolicy;
} // namespace velmora::config

namespace velmora::shell {

class AppCore;
class AppHandle;

// Typed values that services keep for the life of the application.
class StateStore {
  public:
    template <class T> void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(m_mutex);
        m_values[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T> std::shared_ptr<T> get() const {
        std::lock_guard lock(m_mutex);
        auto it = m_values.find(std::type_index(typeid(T)));
        if (it == m_values.end())
            return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }
    template <class T> void remove() {
        std::lock_guard lock(m_mutex);
        m_values.erase(std::type_index(typeid(T)));
    }

  private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::any> m_values;
};

// Settles a page's promise exactly once, from any thread; later calls are ignored.
class Responder {
  public:
    using Settle = std::function<void(Result<nlohmann::json>)>;
    explicit Responder(Settle settle);
    void resolve(nlohmann::json value) const;
    void reject(std::string message) const;
    void settle(Result<nlohmann::json> outcome) const;

  private:
    struct State;
    std::shared_ptr<State> m_state;
};

struct CommandRequest {
    std::string name;
    nlohmann::json args;
    std::shared_ptr<Window> window; // the calling window
    Responder responder;
};

// Returns false when the handler does not serve the name.
using CommandHandler = std::function<bool(AppHandle&, CommandRequest&)>;

// Why start-up ended the program: the application could not be built (its configuration, its
// backend or one of its services did not start), or its setup step failed. The program reports
// it once, at its top.
struct StartupFailure {
    enum class Stage { build, setup };
    Stage stage = Stage::build;
    Error error;
};

class Service {
  public:
    virtual ~Service() = default;
    virtual std::string name() const = 0;
    // Runs on the main thread before the event loop starts, in registration order.
    virtual Result<void> initialize(AppHandle&) { return success(); }
    virtual void on_window_created(AppHandle&, Window&) {}
    virtual void on_window_event(AppHandle&, Window&, const WindowEvent&) {}
    // The orderly exit: runs once, on the main thread.
    virtual void on_exit(AppHandle&) {}
    // The process may be about to end without the orderly exit (an installer is starting): write
    // now what must not be lost. Main thread; may run more than once.
    virtual void persist(AppHandle&) {}
};

// The shell's shared, cheaply copied reference to the running application.
class AppHandle {
  public:
    explicit AppHandle(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}

    // Main thread only; debug and test builds end the program on a call from another thread.
    std::shared_ptr<Window> get_window(const std::string& label) const;
    Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) const;
    // Whether a window of this label is being created: its web view is still starting, and the
    // event loop may run other work meanwhile. Its label is taken already.
    bool window_starting(const std::string& label) const;
    using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;
    void on_window_event(const std::string& label, WindowEventHandler handler) const;
    using TimerId = uint64_t;
    // Runs `job` once on the main thread after `delay`, unless cancelled first or the application
    // is gone by then: a pending timer does not keep the application alive.
    TimerId start_timer(std::chrono::milliseconds delay, std::function<void(AppHandle&)> job) const;
    void cancel_timer(TimerId id) const;
    // The platform's single-copy mechanism.
    InstanceChannel& instance_channel() const;

    // Any thread.
    void emit(const std::string& event, const nlohmann::json& payload) const;
    void run_on_main(std::function<void()> job) const;
    void spawn(std::function<void()> task) const;
    void spawn_blocking(std::function<void()> job) const;
    // Asks the event loop to run the exit hooks and end with this status.
    void exit(int status) const;
    // Runs the services' exit hooks now, once; for roads that end the process themselves.
    void cleanup_before_exit() const;
    // Runs the services' persist hooks on the main thread and returns when they are done.
    void persist_state() const;

    const config::AppConfiguration& config() const;
    const std::vector<std::string>& args() const;
    StateStore& state() const;

  private:
    std::shared_ptr<AppCore> m_core;
};

} // namespace velmora::shell
