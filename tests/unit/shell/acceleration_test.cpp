/*
 * Tests how a GL renderer string is classed as software or GPU, how the environment, GPU device
 * and renderer together decide acceleration, and how that decision is worded for the log. The
 * decision cases run from a table: each row supplies the inputs and the expected state, reason and
 * probe use. A counting fake stands in for the real renderer query, so the tests need no GL and
 * can also check that the query is skipped when its answer can't matter.
 */
#include "shell/acceleration.hpp"

#include <gtest/gtest.h>

namespace velmora::shell {
namespace {

struct RendererCase {
    const char* renderer;
    bool software;
};

// GL_RENDERER strings as the drivers report them.
constexpr RendererCase kRenderers[] = {
    // CPU rasterizers.
    {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
    {"llvmpipe (LLVM 11.0.1, 128 bits)", true},
    {"softpipe", true},
    {"Software Rasterizer", true},
    {"Mesa X11 (swrast)", true},
    {"Google SwiftShader", true},
    {"ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)",
     true},
    {"D3D12 (Microsoft Basic Render Driver)", true},
    {"GDI Generic", true},
    {"Apple Software Renderer", true},
    // Forwarding drivers whose host is itself a CPU rasterizer.
    {"virgl (LLVMPIPE (LLVM 15.0.6, 256 bits))", true},
    {"zink Vulkan 1.3(llvmpipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))", true},
    // GPUs, some with "LLVM" in the string for their shader compiler.
    {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
    {"Mesa Intel(R) Xe Graphics (TGL GT2)", false},
    {"Mesa DRI Intel(R) HD Graphics 4000 (IVB GT2)", false},
    {"AMD Radeon RX 6700 XT (navi22, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
    {"AMD Radeon Graphics (renoir, LLVM 15.0.7, DRM 3.54, 6.5.0-1-amd64)", false},
    {"Radeon RX 580 Series (POLARIS10, DRM 3.42.0, 5.15.0-58-generic, LLVM 12.0.0)", false},
    {"NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", false},
    {"NVIDIA GeForce RTX 3070/PCIe/SSE2", false},
    {"NV134", false},
    {"Apple M1", false},
    {"Apple M2 (G14G B0)", false},
    {"virgl (Mesa Intel(R) UHD Graphics 630 (CFL GT2))", false},
    {"virgl", false},
    {"SVGA3D; build: RELEASE;  LLVM;", false},
    {"D3D12 (NVIDIA GeForce RTX 2060)", false},
    {"Mali-G52 (Panfrost)", false},
    {"V3D 4.2", false},
    {"Adreno (TM) 618", false},
};

// Matching "LLVM" alone would fail here: "SVGA3D; build: RELEASE;  LLVM;" is a GPU row, while
// "virgl (LLVMPIPE (LLVM 15.0.6, 256 bits))" is software, which also shows that case must not
// matter. A string with no known software marker, such as "NV134", counts as a GPU.
TEST(SoftwareRenderer, tells_cpu_rasterizers_from_gpus) {
    for (const auto& entry : kRenderers)
        EXPECT_EQ(is_software_renderer(entry.renderer), entry.software) << entry.renderer;
}

TEST(SoftwareRenderer, counts_no_renderer_as_software) {
    EXPECT_TRUE(is_software_renderer(std::nullopt));
    EXPECT_TRUE(is_software_renderer(""));
}

// A probe that reports what it was given and counts its calls.
struct Probe {
    // nullopt plays a query that found no usable renderer.
    std::optional<std::string> renderer;
    int calls = 0;
    // The returned callable captures this, so the Probe must outlive it and stay in place; calls
    // is then counted on the object the test inspects.
    RendererProbe function() {
        return [this] {
            ++calls;
            return renderer;
        };
    }
};

struct DecisionCase {
    const char* name;
    const char* acceleration;
    const char* webkit_disable_compositing;
    std::optional<std::string> renderer;
    bool accelerated;
    // Whether the renderer query is expected to run, once if true and not at all if false.
    bool probes;
    const char* reason;
    // Last and defaulted, so that only rows without a GPU device need to spell it out.
    bool gpu_device = true;
};

// The rows fix an order of precedence: the WebKit variable, then a forced on or off, then a
// missing GPU device, then the renderer. For example, "webkit_variable_wins" sets "on" with an
// Apple M1 and still expects off, while "no_gpu_device_forced_on" expects on without a device. An
// unrecognized value such as "fast" decides nothing, but is appended to the reason after a
// semicolon.
const DecisionCase kDecisions[] = {
    {"gpu", nullptr, nullptr, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", true, true,
     "GL renderer \"Mesa Intel(R) UHD Graphics 620 (KBL GT2)\""},
    {"software", nullptr, nullptr, "llvmpipe (LLVM 15.0.6, 256 bits)", false, true,
     "software GL renderer \"llvmpipe (LLVM 15.0.6, 256 bits)\""},
    {"no_gl", nullptr, nullptr, std::nullopt, false, true, "no usable GL renderer"},
    {"auto_probes", "auto", nullptr, "NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", true, true,
     "GL renderer \"NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2\""},
    {"empty_is_auto", "", nullptr, "softpipe", false, true, "software GL renderer \"softpipe\""},
    {"case_ignored", "OFF", nullptr, "Apple M1", false, false, "VELMORA_HARDWARE_ACCELERATION=off"},
    {"forced_on_over_software", "on", nullptr, "llvmpipe (LLVM 15.0.6, 256 bits)", true, false,
     "VELMORA_HARDWARE_ACCELERATION=on"},
    {"forced_off_over_gpu", "off", nullptr, "Apple M1", false, false,
     "VELMORA_HARDWARE_ACCELERATION=off"},
    {"unknown_value_falls_back_to_probe", "fast", nullptr, "Apple M1", true, true,
     "GL renderer \"Apple M1\"; VELMORA_HARDWARE_ACCELERATION=fast is not on, off or auto"},
    {"webkit_variable_wins", "on", "1", "Apple M1", false, false,
     "WEBKIT_DISABLE_COMPOSITING_MODE is set"},
    {"webkit_variable_empty_counts_as_set", nullptr, "", "Apple M1", false, false,
     "WEBKIT_DISABLE_COMPOSITING_MODE is set"},
    {"webkit_variable_zero_is_unset", nullptr, "0", "Apple M1", true, true,
     "GL renderer \"Apple M1\""},
    // Without a GPU device only a CPU rasterizer could answer: no probe.
    {"no_gpu_device", nullptr, nullptr, "llvmpipe (LLVM 15.0.6, 256 bits)", false, false,
     "no GPU device", false},
    {"no_gpu_device_forced_on", "on", nullptr, "llvmpipe (LLVM 15.0.6, 256 bits)", true, false,
     "VELMORA_HARDWARE_ACCELERATION=on", false},
    {"no_gpu_device_unknown_value", "fast", nullptr, "llvmpipe (LLVM 15.0.6, 256 bits)", false,
     false, "no GPU device; VELMORA_HARDWARE_ACCELERATION=fast is not on, off or auto", false},
};

class Decision : public testing::TestWithParam<DecisionCase> {};

// The count is read after the decision, so a query made for a forced result fails the test even
// when the state and reason are right.
TEST_P(Decision, follows_environment_then_renderer) {
    const auto& entry = GetParam();
    Probe probe{entry.renderer};
    auto decision = decide_acceleration(
        {entry.acceleration, entry.webkit_disable_compositing, entry.gpu_device}, probe.function());
    EXPECT_EQ(decision.accelerated, entry.accelerated);
    EXPECT_EQ(decision.reason, entry.reason);
    // Forcing either way must cost no GL start-up at all.
    EXPECT_EQ(probe.calls, entry.probes ? 1 : 0);
}

// The row's name becomes the test's suffix, as in
// Cases/Decision.follows_environment_then_renderer/no_gl. GoogleTest needs these names to be
// unique and made of letters, digits or underscores, so a new row can't use spaces or hyphens.
INSTANTIATE_TEST_SUITE_P(Cases, Decision, testing::ValuesIn(kDecisions),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(AccelerationLog, is_one_line_naming_state_and_reason) {
    EXPECT_EQ(describe({false, "software GL renderer \"softpipe\""}),
              "velmora: hardware acceleration off (software GL renderer \"softpipe\")");
    EXPECT_EQ(describe({true, "VELMORA_HARDWARE_ACCELERATION=on"}),
              "velmora: hardware acceleration on (VELMORA_HARDWARE_ACCELERATION=on)");
}

// Runs the decision and its description together, so it holds whichever of the two deals with the
// line break.
TEST(AccelerationLog, keeps_a_renderer_with_line_breaks_on_one_line) {
    Probe probe{std::string("odd\nrenderer")};
    auto line = describe(decide_acceleration({}, probe.function()));
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

} // namespace
} // namespace velmora::shell
