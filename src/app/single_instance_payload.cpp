/*
 * Packs a working folder and arguments into one string and splits it again, passing text through
 * the same UTF-8 check or repair on both sides.
 */
#include "app/single_instance_payload.hpp"

#include "config/url.hpp"

namespace velmora::app {

namespace {

constexpr char kSeparator = '|';

// Lossy UTF-8: invalid sequences become U+FFFD.
std::string valid_utf8(std::string_view text) {
    return config::code_points_to_utf8(config::utf8_to_code_points(text));
}

// Valid text survives the round trip unchanged, so any difference means a sequence was replaced.
bool is_valid_utf8(std::string_view text) {
    return valid_utf8(text) == text;
}

} // namespace

std::string encode_hand_over(const std::optional<std::string>& working_folder,
                             const std::vector<std::string>& args) {
    std::string payload;
    // A folder is dropped rather than repaired, because a path with replaced characters would name
    // another folder.
    if (working_folder && is_valid_utf8(*working_folder))
        payload = *working_folder;
    for (const auto& arg : args) {
        payload += kSeparator;
        payload += valid_utf8(arg);
    }
    payload += '\0';
    return payload;
}

HandOver decode_hand_over(std::string_view payload) {
    if (auto end = payload.find('\0'); end != std::string_view::npos)
        payload = payload.substr(0, end);
    const std::string text = valid_utf8(payload);
    HandOver hand_over;
    std::size_t start = 0;
    bool first = true;
    // "/tmp|a||b" gives the folder "/tmp" and the arguments "a", "" and "b"; an empty payload
    // gives an empty folder and no arguments.
    while (true) {
        auto bar = text.find(kSeparator, start);
        std::string piece = text.substr(start, bar == std::string::npos ? bar : bar - start);
        if (first)
            hand_over.working_folder = std::move(piece);
        else
            hand_over.args.push_back(std::move(piece));
        first = false;
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    return hand_over;
}

} // namespace velmora::app
