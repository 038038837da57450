#pragma once

#include "core/result.hpp"
#include "update/update_types.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::shell {
class AppHandle;
}

namespace velmora::update {

inline constexpr std::chrono::milliseconds kUpdateCheckPeriod = std::chrono::seconds(300);
inline constexpr const char* kUpdateAvailableEvent = "update:available";

// What the update task needs from the rest of the program; tests supply their own.
struct UpdateLoopHooks {
    // Makes a checker and runs one check.
    std::function<Result<std::optional<AvailableUpdate>>()> check;
    std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
    // The installation flow; it reports its own errors. Returns unless it installed.
    std::function<void()> install;
    std::function<void(std::function<void()>)> spawn;
    std::function<void(std::function<void()>)> spawn_blocking;
};

// Runs one cycle now (check, announce and install when newer) and arranges the next one
// `period` after this one ends. The wait holds no worker of the runtime: a fresh thread sleeps
// and then releases a job on the blocking pool, which spawns the next cycle. So the task is a
// chain of cycles rather than one call that never returns.
void run_update_cycles(std::shared_ptr<const UpdateLoopHooks> hooks,
                       std::chrono::milliseconds period);

// The program's background update task; the setup step spawns it once on the runtime.
void run_update_loop(shell::AppHandle app, std::chrono::milliseconds period = kUpdateCheckPeriod);

} // namespace velmora::update
