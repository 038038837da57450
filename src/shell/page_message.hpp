#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::shell {

// The largest page message (command name and argument text) the program reads. Every command
// takes a few hundred bytes at most; without a cap a page, or any frame inside it, could make the
// UI thread read, parse and hold tens of megabytes before a single check ran.
inline constexpr std::size_t kMaxPageMessageBytes = 1024 * 1024;

// The deepest nesting of arrays and objects the program reads from a page. Commands take flat
// objects; a JSON value is copied, written out and compared by recursion, so a text nested
// hundreds of thousands of levels deep would overflow the UI thread's stack.
inline constexpr std::size_t kMaxPageMessageDepth = 64;

// One call as the calling frame sent it. The arguments stay text until the access policy has
// admitted the call.
struct PageMessage {
    std::string command;
    // The calling frame's origin, as the browser reported it with the message.
    std::string origin;
    std::string args;
    // The relay did not send text that was already over the cap.
    bool over_cap = false;
};

// Checks the message against the size and nesting caps, then parses its arguments; otherwise
// gives the rejection text.
Result<nlohmann::json> decode_page_args(const PageMessage& message);

// JSON text for a page. Never throws: bytes that are not UTF-8 (an error text from the network or
// the disk) become U+FFFD.
std::string to_page_json(const nlohmann::json& value);

} // namespace velmora::shell
