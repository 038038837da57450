#include "config/label_pattern.hpp"

#include <fnmatch.h>

namespace velmora::config {

bool label_matches(const std::string& pattern, const std::string& label) {
    // No flags: "/" and a leading "." are ordinary characters in a label.
    return fnmatch(pattern.c_str(), label.c_str(), 0) == 0;
}

} // namespace velmora::config
