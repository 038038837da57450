#pragma once

// One window's record, as the placement file holds it and as the program reads it.

#include "placement/window_placement.hpp"

namespace velmora::testing {

inline constexpr const char* kOneWindow = R"({
  "main": {
    "width": 800,
    "height": 600,
    "x": -10,
    "y": 20,
    "prev_x": 5,
    "prev_y": -6,
    "maximized": true,
    "visible": false,
    "decorated": true,
    "fullscreen": false
  }
})";

inline placement::WindowPlacement one_window_record() {
    return placement::WindowPlacement{800, 600, -10, 20, 5, -6, true, false, true, false};
}

} // namespace velmora::testing
