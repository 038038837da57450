#include "update/update_loop.hpp"

#include "shell/app.hpp"
#include "update/checker.hpp"
#include "update/install_flow.hpp"

#include <future>
#include <system_error>
#include <thread>

namespace velmora::update {
namespace {

void run_one_cycle(const UpdateLoopHooks& hooks) {
    // Failures of a periodic check are dropped: the next cycle asks again.
    auto found = hooks.check();
    if (!found || !*found)
        return;
    hooks.emit(kUpdateAvailableEvent, nlohmann::json{{"version", (*found)->version}});
    hooks.install();
}

void schedule_next_cycle(std::shared_ptr<const UpdateLoopHooks> hooks,
                         std::chrono::milliseconds period) {
    auto channel = std::make_shared<std::promise<void>>();
    std::shared_future<void> message = channel->get_future().share();
    try {
        std::thread([channel, period] {
            std::this_thread::sleep_for(period);
            channel->set_value();
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread of its own the wait moves onto the blocking pool; it still keeps
        // the workers free, and the task goes on instead of stopping for good.
        hooks->spawn_blocking([hooks, period] {
            std::this_thread::sleep_for(period);
            hooks->spawn([hooks, period] { run_update_cycles(hooks, period); });
        });
        return;
    }
    hooks->spawn_blocking([hooks, period, message] {
        message.wait();
        hooks->spawn([hooks, period] { run_update_cycles(hooks, period); });
    });
}

} // namespace

void run_update_cycles(std::shared_ptr<const UpdateLoopHooks> hooks,
                       std::chrono::milliseconds period) {
    try {
        run_one_cycle(*hooks);
    } catch (...) {
        // Nothing may escape onto a worker thread; the cycle simply ends.
    }
    schedule_next_cycle(std::move(hooks), period);
}

void run_update_loop(shell::AppHandle app, std::chrono::milliseconds period) {
    auto hooks = std::make_shared<UpdateLoopHooks>();
    hooks->check = [app]() -> Result<std::optional<AvailableUpdate>> {
        VELMORA_TRY(auto checker, UpdateChecker::create(app));
        return check_for_update(checker);
    };
    hooks->emit = [app](const std::string& event, const nlohmann::json& payload) {
        app.emit(event, payload);
    };
    hooks->install = [app] { install_available_update(app); };
    hooks->spawn = [app](std::function<void()> task) { app.spawn(std::move(task)); };
    hooks->spawn_blocking = [app](std::function<void()> job) {
        app.spawn_blocking(std::move(job));
    };
    run_update_cycles(std::move(hooks), period);
}

} // namespace velmora::update
