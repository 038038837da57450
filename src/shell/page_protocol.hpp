#pragma once

// The terms the page side and the program share, in one place. The page scripts and the
// web-process module are given these values when they are built, so they cannot drift apart
// from the checks the program makes. Keep each on one line of the form the build reads:
// `inline constexpr <type> <name> = <value>;`

#include <cstddef>

namespace velmora::shell {

// The largest page message (command name and argument text) the program reads. Every command
// takes a few hundred bytes at most; without a cap a page, or any frame inside it, could make the
// UI thread read, parse and hold tens of megabytes before a single check ran.
inline constexpr std::size_t kMaxPageMessageBytes = 1024 * 1024;

// The longest command name the program reads. Every known name is a few ASCII words; a longer one
// is refused without echoing it back whole.
inline constexpr std::size_t kMaxCommandNameBytes = 128;

// The member that marks a window message as the answer to a page call:
// {"__velmoraReply": {"id": <the call's id>, "ok": true, "value": <result>}}, or with "ok": false,
// "error": <refusal text>.
inline constexpr const char* kPageReplyMember = "__velmoraReply";

// The member that marks a window message as a program event for a page callback:
// {"__velmoraEvent": {"handler": <callback id>, "event": <name>, "payload": <JSON text>}}.
inline constexpr const char* kPageEventMember = "__velmoraEvent";

} // namespace velmora::shell
