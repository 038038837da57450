#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::shell {

// The user's choice in VELMORA_HARDWARE_ACCELERATION.
inline constexpr const char* kAccelerationVariable = "VELMORA_HARDWARE_ACCELERATION";
// WebKit's own switch; WebKit honours it by itself whatever the program decides.
inline constexpr const char* kWebKitCompositingVariable = "WEBKIT_DISABLE_COMPOSITING_MODE";

// The environment the decision reads; null where a variable is unset.
struct AccelerationEnvironment {
    const char* acceleration = nullptr;
    const char* webkit_disable_compositing = nullptr;
    // Whether the machine has a device a GPU driver could render on; without one only a CPU
    // rasterizer can answer, and asking costs a GL driver's start-up for nothing.
    bool gpu_device = true;
};

// Whether the web views render with hardware acceleration, and why, in words for the log line.
struct AccelerationDecision {
    bool accelerated = true;
    std::string reason;
};

// The GL renderer string the web views would get, or nullopt when no GL context can be made.
using RendererProbe = std::function<std::optional<std::string>()>;

// True for renderers that draw on the CPU (Mesa's llvmpipe, softpipe and swrast, and the
// like), where accelerated compositing costs memory and gains nothing. No renderer at all
// counts as software.
bool is_software_renderer(std::optional<std::string_view> renderer);

// Decides once from the environment and, only when the user forces nothing and a GPU device is
// there, from the renderer `probe` reports; `probe` is not called otherwise.
AccelerationDecision decide_acceleration(const AccelerationEnvironment& environment,
                                         const RendererProbe& probe);

// The one line the program writes about the decision.
std::string describe(const AccelerationDecision& decision);

} // namespace velmora::shell
