/*
 * Rebuilds a query value byte by byte, percent-encoding the bytes that may not pass unchanged.
 */
#include "update/percent_encoding.hpp"

namespace velmora::update {

std::string percent_encode_query_value(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, since a negative char would index kHex out of bounds.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || c == '+') {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace velmora::update
