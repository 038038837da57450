#pragma once

#include "core/result.hpp"
#include "shell/page_protocol.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::shell {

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
    // How many UTF-16 units the page-side sender counted in the name and in the argument text.
    // The engine's conversion to UTF-8 stops at the first unpaired surrogate, so text that comes
    // out shorter than counted was cut and is not what the page wrote. Unset where the transport
    // carries text that cannot be cut (a JSON message already parsed in full).
    std::optional<std::size_t> command_units;
    std::optional<std::size_t> args_units;
    // The document that made the call, named by a token it drew when it was created, and the
    // frame inside it (0 for the document itself). Empty where the backend names no documents.
    std::string document;
    std::uint64_t frame = 0;
};

// The UTF-16 length of well-formed UTF-8 text, or nothing when it is not well-formed.
std::optional<std::size_t> utf16_length(std::string_view utf8);

// Why the message's command name cannot be one the program knows, read exactly as the page wrote
// it (too long, or cut short on the way); nothing when the name may be looked up.
std::optional<std::string> command_name_problem(const PageMessage& message);

// Checks the message against the size and nesting caps, then parses its arguments; otherwise
// gives the rejection text.
Result<nlohmann::json> decode_page_args(const PageMessage& message);

// What a page's promise for a call settles with: {"ok": true, "value": <result>}, or
// {"ok": false, "error": <refusal text>}.
nlohmann::json page_outcome(const Result<nlohmann::json>& outcome);

// The window message that answers call `id` of a page: the outcome and the id under
// kPageReplyMember.
nlohmann::json page_reply(const nlohmann::json& id, const Result<nlohmann::json>& outcome);

// The window message that hands a program event to the page callback `handler`.
nlohmann::json page_event(std::uint64_t handler, const std::string& event,
                          const std::string& payload_json);

// JSON text for a page. Never throws: bytes that are not UTF-8 (an error text from the network or
// the disk) become U+FFFD.
std::string to_page_json(const nlohmann::json& value);

} // namespace velmora::shell
