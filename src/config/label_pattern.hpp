#pragma once

#include <string>

namespace velmora::config {

// Shell-style wildcards (*, ?, [list]) over the whole label, case-sensitive.
bool label_matches(const std::string& pattern, const std::string& label);

} // namespace velmora::config
