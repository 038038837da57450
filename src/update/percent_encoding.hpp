#pragma once

#include <string>
#include <string_view>

namespace velmora::update {

// Encodes control bytes, DEL, bytes of 0x80 and above, and the plus sign as %XX (upper-case
// hex). The plus sign matters: in a query a bare + would read back as a space, so the build
// metadata of 2.0.1+5 would arrive as "2.0.1 5".
std::string percent_encode_query_value(std::string_view text);

} // namespace velmora::update
