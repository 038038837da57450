// Feeds arbitrary bytes to the update manifest reader as a response body, then runs the
// decision on whatever it accepts. Nothing may crash, leak or hang.

#include "update/manifest.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::update;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto value = parse_manifest_body(body);
    if (!value)
        return 0;
    auto manifest = read_release_manifest(*value);
    if (!manifest)
        return 0;
    static const SemVer current = *SemVer::parse("2.0.1");
    for (const auto& params : {CheckParameters{"2.0.1", "linux", "x86_64", "unknown"},
                               CheckParameters{"2.0.1", "windows", "x86_64", "nsis"}}) {
        UpdaterSettings settings;
        for (const bool downgrades : {false, true}) {
            settings.allow_downgrades = downgrades;
            auto decided = decide_update(*value, *manifest, current, params, settings);
            if (decided && *decided) {
                // The announced version must survive a round trip through its text.
                auto again = SemVer::parse((*decided)->version);
                if (!again || *again != manifest->version)
                    __builtin_trap();
            }
        }
    }
    return 0;
}
