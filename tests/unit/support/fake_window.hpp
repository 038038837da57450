/*
 * Stands in for a real window so that window code can run in tests with no display. Requests such
 * as set_size pass through request(), which notes the calling thread, logs the call, lets a
 * configured failure end it, and only then changes the fields and reports events. Queries pass
 * through query(), which logs and fails the same way but changes no window state. A test sets
 * fields, `failing` and `on_event` first, runs the code under test, then reads the logs back. One
 * mutex guards the logs alone; the state fields are read and written without it.
 */
#pragma once

#include "shell/window.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

// A window without a display: holds its state in plain fields, records every request and query
// by name, fails the operations named in `failing`, and can report its own moves and resizes at
// once through `on_event`, as a window system that answers synchronously would.
class FakeWindow final : public shell::Window {
  public:
    explicit FakeWindow(std::string label) : m_label(std::move(label)) {}

    // Setting these fields directly changes what the queries answer without logging a request or
    // emitting an event, so a test can arrange a starting state unseen.
    shell::PhysicalSize inner{800, 600};
    shell::PhysicalPosition outer{100, 100};
    bool maximized = false;
    bool minimized = false;
    bool visible = false;
    bool decorated = true;
    bool fullscreen = false;
    double scale = 1.0;
    // False for a window system that keeps positions to itself, as Wayland does.
    bool global_position = true;
    shell::PhysicalSize minimum{};
    // The first entry counts as the current monitor and is the one maximize() fills. With an empty
    // list current_monitor() succeeds with an empty optional.
    std::vector<shell::Monitor> monitors{{"primary", {0, 0}, {1920, 1080}, 1.0}};

    // Operation names ("set_position", "is_minimized", ...) that answer with an error.
    std::set<std::string> failing;
    // Runs on the calling thread, inside the request that caused the event and before that request
    // returns, so a handler may find itself nested in the caller's own code.
    std::function<void(const shell::WindowEvent&)> on_event;
    // When set, every call from another thread is counted in `foreign_thread_calls`.
    std::thread::id owner_thread{};
    // Mutable because const queries count here too, and atomic because the calls counted may come
    // from several threads at once.
    mutable std::atomic<int> foreign_thread_calls{0};

    // Requests in call order, with their arguments: "set_position(10,20)", "maximize", ...
    std::vector<std::string> requests() const {
        // Returns a copy made under the lock, so the caller can go through it while other threads
        // go on logging.
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // Queries in call order, by name.
    std::vector<std::string> queries() const {
        std::lock_guard lock(m_mutex);
        return m_queries;
    }
    // Empties the three logs only. Window state, `failing` and `foreign_thread_calls` keep their
    // values.
    void clear_calls() {
        std::lock_guard lock(m_mutex);
        m_requests.clear();
        m_queries.clear();
        m_deliveries.clear();
    }

    const std::string& label() const override { return m_label; }

    Result<void> minimize() override {
        return request("minimize", [&] { minimized = true; });
    }
    Result<void> unminimize() override {
        return request("unminimize", [&] { minimized = false; });
    }
    Result<void> maximize() override {
        return request("maximize", [&] {
            maximized = true;
            // Without monitors the window takes the position and size of a default-constructed
            // Monitor.
            const auto& screen = monitors.empty() ? shell::Monitor{} : monitors.front();
            outer = screen.position;
            inner = screen.size;
            // Both fields are already set here, so a handler that queries the window during Moved
            // sees the new size as well, before Resized arrives.
            emit({shell::WindowEventKind::Moved, {}, outer});
            emit({shell::WindowEventKind::Resized, inner, {}});
        });
    }
    Result<void> unmaximize() override {
        // Only the flag changes: `outer` and `inner` keep the values maximize() gave them, and no
        // event is emitted.
        return request("unmaximize", [&] { maximized = false; });
    }
    Result<void> set_focus() override {
        return request("set_focus", [] {});
    }
    Result<void> show() override {
        return request("show", [&] { visible = true; });
    }
    Result<void> set_position(shell::PhysicalPosition position) override {
        return request("set_position",
                       std::to_string(position.x) + "," + std::to_string(position.y), [&] {
                           // The field changes before the event goes out, so a handler that asks
                           // for outer_position() gets the position it is being told about.
                           outer = position;
                           emit({shell::WindowEventKind::Moved, {}, position});
                       });
    }
    Result<void> set_size(shell::PhysicalSize size) override {
        return request("set_size", std::to_string(size.width) + "x" + std::to_string(size.height),
                       [&] {
                           inner = size;
                           emit({shell::WindowEventKind::Resized, size, {}});
                       });
    }
    Result<void> set_decorations(bool on) override {
        return request("set_decorations", on ? "true" : "false", [&] { decorated = on; });
    }
    Result<void> set_fullscreen(bool on) override {
        return request("set_fullscreen", on ? "true" : "false", [&] { fullscreen = on; });
    }
    Result<void> close() override {
        return request("close", [] {});
    }

    Result<bool> is_maximized() const override { return query("is_maximized", maximized); }
    Result<bool> is_minimized() const override { return query("is_minimized", minimized); }
    Result<bool> is_visible() const override { return query("is_visible", visible); }
    Result<bool> is_decorated() const override { return query("is_decorated", decorated); }
    Result<bool> is_fullscreen() const override { return query("is_fullscreen", fullscreen); }
    Result<shell::PhysicalSize> inner_size() const override { return query("inner_size", inner); }
    Result<shell::PhysicalPosition> outer_position() const override {
        return query("outer_position", outer);
    }
    Result<double> scale_factor() const override { return query("scale_factor", scale); }
    Result<std::optional<shell::Monitor>> current_monitor() const override {
        std::optional<shell::Monitor> first;
        if (!monitors.empty())
            first = monitors.front();
        // The lookup in `failing` happens in query(), so a missing monitor (success, empty
        // optional) and a failed query (error) stay distinct answers.
        return query("current_monitor", first);
    }
    Result<std::vector<shell::Monitor>> available_monitors() const override {
        return query("available_monitors", monitors);
    }

    bool has_global_position() const override { return global_position; }
    Result<shell::PhysicalSize> min_inner_size() const override {
        return query("min_inner_size", minimum);
    }

    // Goes straight to the log: naming it in `failing` has no effect, and the calling thread is
    // not checked. The handler number is dropped; deliver_event_to() is what keeps it.
    void deliver_event(uint64_t, const std::string& event, const std::string& payload) override {
        std::lock_guard lock(m_mutex);
        m_requests.push_back("deliver_event(" + event + "," + payload + ")");
    }
    // Records where each event went as "document/frame/handler:event", beside the request list.
    void deliver_event_to(const shell::EventTarget& target, uint64_t handler,
                          const std::string& event, const std::string& payload) override {
        {
            // The inner block ends the lock before deliver_event() takes the same mutex.
            // std::mutex is not recursive, so holding it across that call would deadlock.
            std::lock_guard lock(m_mutex);
            m_deliveries.push_back(target.document + "/" + std::to_string(target.frame) + "/" +
                                   std::to_string(handler) + ":" + event);
        }
        deliver_event(handler, event, payload);
    }
    std::vector<std::string> deliveries() const {
        std::lock_guard lock(m_mutex);
        return m_deliveries;
    }

  private:
    template <class Apply> Result<void> request(const std::string& name, Apply apply) {
        return request(name, "", apply);
    }
    // An empty `args` logs the bare name, as in "maximize"; otherwise set_size with 800 by 600
    // logs "set_size(800x600)".
    template <class Apply>
    Result<void> request(const std::string& name, const std::string& args, Apply apply) {
        note_thread();
        {
            // The lock covers the logging alone. apply() may run `on_event`, whose handler may
            // call this window again and need the mutex.
            std::lock_guard lock(m_mutex);
            m_requests.push_back(args.empty() ? name : name + "(" + args + ")");
        }
        // A failing request is already in the log by now, but it leaves the state as it was and
        // emits nothing.
        if (failing.count(name))
            return make_error(name + " failed");
        apply();
        return success();
    }
    // The value is copied in by the caller before the call is logged, so the answer is the state
    // at the moment of asking.
    template <class T> Result<T> query(const std::string& name, T value) const {
        note_thread();
        {
            std::lock_guard lock(m_mutex);
            m_queries.push_back(name);
        }
        if (failing.count(name))
            return make_error(name + " failed");
        return value;
    }
    void emit(const shell::WindowEvent& event) {
        if (on_event)
            on_event(event);
    }
    void note_thread() const {
        // A default-constructed id stands for no thread, which keeps the check off until a test
        // names an owner.
        if (owner_thread != std::thread::id{} && std::this_thread::get_id() != owner_thread)
            ++foreign_thread_calls;
    }

    std::string m_label;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::vector<std::string> m_deliveries;
    mutable std::vector<std::string> m_queries;
};

} // namespace velmora::testing
