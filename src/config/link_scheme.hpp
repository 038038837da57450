#pragma once

#include <string_view>

namespace velmora::config {

// What a window does with a navigation to an address of a given scheme.
enum class LinkTreatment {
    // The web view shows it: the web's own schemes and the program's local content.
    Shown,
    // Neither shown nor handed over: addresses that reach the learner's files or network shares,
    // or run script, and text that is no scheme at all.
    Dropped,
    // The page stays; with the learner's consent the desktop's handler for the scheme opens it
    // (mailto:, tel:, a class tool's own scheme).
    HandedOver,
};

// `scheme` without its colon, in any letter case.
LinkTreatment treat_link_scheme(std::string_view scheme);

} // namespace velmora::config
