#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace velmora::placement {

// One window's recorded placement. Sizes and positions are physical pixels; the position is the
// outer (frame-inclusive) top-left corner, the size the client area.
struct WindowPlacement {
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t x = 0;
    int32_t y = 0;
    // Where the window was before its most recent recorded move; a maximized window is put back
    // here, because maximizing itself moves the window.
    int32_t prev_x = 0;
    int32_t prev_y = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;

    bool operator==(const WindowPlacement&) const = default;
};

// Which aspects of a placement an operation records or applies.
namespace PlacementFlags {
inline constexpr uint32_t kSize = 1;
inline constexpr uint32_t kPosition = 2;
inline constexpr uint32_t kMaximized = 4;
inline constexpr uint32_t kVisible = 8;
inline constexpr uint32_t kDecorations = 16;
inline constexpr uint32_t kFullscreen = 32;
inline constexpr uint32_t kAll = 63;
} // namespace PlacementFlags

// Window label to placement. Ordered so that iteration survives insertions made while it runs.
using PlacementCache = std::map<std::string, WindowPlacement>;

inline constexpr const char* kPlacementFileName = ".window-state.json";

// Member names in the file, in the order they are written and in which a ten-value array lists
// them.
namespace members {
inline constexpr const char* kWidth = "width";
inline constexpr const char* kHeight = "height";
inline constexpr const char* kX = "x";
inline constexpr const char* kY = "y";
inline constexpr const char* kPrevX = "prev_x";
inline constexpr const char* kPrevY = "prev_y";
inline constexpr const char* kMaximized = "maximized";
inline constexpr const char* kVisible = "visible";
inline constexpr const char* kDecorated = "decorated";
inline constexpr const char* kFullscreen = "fullscreen";
} // namespace members

} // namespace velmora::placement
