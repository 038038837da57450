#pragma once

#include "fake_window.hpp"
#include "shell/app_core.hpp"

#include <atomic>
#include <deque>
#include <map>

namespace velmora::testing {

// A single-copy channel that plays the role a test gives it and records what the program does.
class FakeInstanceChannel final : public shell::InstanceChannel {
  public:
    Role role = Role::Primary;
    Receiver receiver;
    std::vector<std::string> handed_over;
    bool reachable = true;
    int releases = 0;

    Role claim(Receiver on_payload) override {
        if (role == Role::Primary)
            receiver = std::move(on_payload);
        return role;
    }
    bool hand_over(const std::string& payload) override {
        handed_over.push_back(payload);
        return reachable;
    }
    void release() override {
        ++releases;
        receiver = nullptr;
    }
};

// A backend without a display: windows are fakes, the main loop is a queue the test drains.
class FakeBackend final : public shell::Backend {
  public:
    std::map<std::string, std::shared_ptr<FakeWindow>> built;
    std::vector<shell::WindowConfig> configs;
    std::deque<std::function<void()>> queue;
    std::optional<int> quit_status;
    bool fail_builds = false;
    // Runs inside create_window before the window exists, as the message loop does that runs
    // while a web view starts on Windows: other work, a page's call included, may run there.
    std::function<void(const shell::WindowConfig&)> during_build;
    struct Timer {
        std::chrono::milliseconds delay;
        std::function<void()> job;
    };
    // Timers started and neither run nor cancelled; fire_timers() runs them.
    std::map<TimerId, Timer> timers;
    TimerId next_timer = 1;
    // What the backend answers when asked whether the caller is on the main thread: a test sets
    // it false to stand for a worker thread.
    bool main_thread = true;
    FakeInstanceChannel channel;
    // The core as a backend sees it: what a test reports to it goes through here.
    shell::CorePort* attached = nullptr;

    void attach(shell::CorePort& core) override { attached = &core; }

    Result<std::shared_ptr<shell::Window>>
    create_window(const shell::WindowConfig& config) override {
        if (during_build)
            during_build(config);
        if (fail_builds)
            return make_error("the web view could not start");
        auto window = std::make_shared<FakeWindow>(config.label);
        built[config.label] = window;
        configs.push_back(config);
        return std::shared_ptr<shell::Window>(window);
    }
    bool on_main_thread() const override { return main_thread; }
    int run(std::function<void()> on_ready) override {
        on_ready();
        drain();
        return quit_status.value_or(0);
    }
    void quit(int status) override { quit_status = status; }
    void cancel_timer(TimerId id) override { timers.erase(id); }

    // As if the time of every pending timer had come: runs them in the order they were started.
    void fire_timers() {
        auto due = std::move(timers);
        timers.clear();
        for (auto& [id, timer] : due)
            timer.job();
    }
    shell::InstanceChannel& instance_channel() override { return channel; }

    void drain() {
        while (!queue.empty()) {
            auto job = std::move(queue.front());
            queue.pop_front();
            job();
        }
    }

  protected:
    void queue_on_main(std::function<void()> job) override { queue.push_back(std::move(job)); }
    TimerId schedule_timer(std::chrono::milliseconds delay, std::function<void()> job) override {
        timers[next_timer] = Timer{delay, std::move(job)};
        return next_timer++;
    }
};

// A page's promise, as the test sees it.
struct Settled {
    std::atomic<bool> done = false;
    Result<nlohmann::json> outcome = nlohmann::json();
};

inline shell::Responder record(std::shared_ptr<Settled> into) {
    return shell::Responder([into](Result<nlohmann::json> outcome) {
        into->outcome = std::move(outcome);
        into->done = true;
    });
}

} // namespace velmora::testing
