// Feeds arbitrary bytes to the placement file reader. Whatever it accepts must survive a write and
// a second read unchanged, since the program rewrites the file from what it read.
#include "placement/placement_file.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmora::placement;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = parse_placement_file(text);
    if (!read)
        return 0;
    const std::string written = serialize_placement_file(*read);
    auto again = parse_placement_file(written);
    if (!again || *again != *read)
        std::abort();
    if (serialize_placement_file(*again) != written)
        std::abort();
    return 0;
}
