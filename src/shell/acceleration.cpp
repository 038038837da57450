#include "shell/acceleration.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace velmora::shell {

namespace {

// Lower-case fragments of the renderer strings of CPU rasterizers. Drivers that forward to a
// host's GPU (virgl, VMware's SVGA3D, zink) name the host's renderer inside their own string, so a
// host that is itself software still matches.
constexpr std::array kSoftwareRenderers = {
    "llvmpipe",                      // Mesa, the usual one
    "softpipe",                      // Mesa, reference rasterizer
    "swrast",                        // Mesa's classic software driver's name
    "software rasterizer",           // Mesa's classic software driver's renderer
    "swiftshader",                   // Google's
    "microsoft basic render driver", // Windows' and WSL's D3D12 without a GPU
    "gdi generic",                   // Windows' OpenGL 1.1 fallback
    "apple software renderer",
};

std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

enum class Choice { automatic, on, off, unknown };

Choice parse_choice(const char* value) {
    if (!value || !*value)
        return Choice::automatic;
    auto text = lower(value);
    if (text == "auto")
        return Choice::automatic;
    if (text == "on")
        return Choice::on;
    if (text == "off")
        return Choice::off;
    return Choice::unknown;
}

} // namespace

bool is_software_renderer(std::optional<std::string_view> renderer) {
    if (!renderer || renderer->empty())
        return true;
    auto text = lower(*renderer);
    return std::any_of(
        kSoftwareRenderers.begin(), kSoftwareRenderers.end(),
        [&](const char* fragment) { return text.find(fragment) != std::string::npos; });
}

AccelerationDecision decide_acceleration(const AccelerationEnvironment& environment,
                                         const RendererProbe& probe) {
    const std::string variable = kAccelerationVariable;
    // WebKit reads its own variable whatever the settings say (any value but "0" turns
    // compositing off), so the program's decision follows it rather than contradict it.
    if (const char* webkit = environment.webkit_disable_compositing;
        webkit && std::string_view(webkit) != "0")
        return {false, std::string(kWebKitCompositingVariable) + " is set"};

    auto choice = parse_choice(environment.acceleration);
    if (choice == Choice::on)
        return {true, variable + "=on"};
    if (choice == Choice::off)
        return {false, variable + "=off"};

    std::string note = choice == Choice::unknown
                           ? "; " + variable + "=" + std::string(environment.acceleration) +
                                 " is not on, off or auto"
                           : "";
    if (!environment.gpu_device)
        return {false, "no GPU device" + note};
    auto renderer = probe ? probe() : std::nullopt;
    if (!renderer)
        return {false, "no usable GL renderer" + note};
    if (is_software_renderer(*renderer))
        return {false, "software GL renderer \"" + *renderer + "\"" + note};
    return {true, "GL renderer \"" + *renderer + "\"" + note};
}

std::string describe(const AccelerationDecision& decision) {
    auto line = std::string("velmora: hardware acceleration ") +
                (decision.accelerated ? "on" : "off") + " (" + decision.reason + ")";
    // A driver's string or the user's value could hold line breaks; the log line stays one.
    std::replace_if(
        line.begin(), line.end(), [](unsigned char c) { return std::iscntrl(c); }, ' ');
    return line;
}

} // namespace velmora::shell
