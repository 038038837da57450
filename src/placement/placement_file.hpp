#pragma once

#include "core/result.hpp"
#include "placement/window_placement.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::placement {

// Reads the file's text. Any deviation from the format fails the whole text, so that a damaged
// file never yields a half-trusted cache.
Result<PlacementCache> parse_placement_file(std::string_view text);

// The exact bytes written: two-space indented JSON, members in their fixed order, no final newline,
// "{}" for an empty cache.
std::string serialize_placement_file(const PlacementCache& cache);

// A file this large cannot come from this program (tens of thousands of windows); refusing it
// keeps a planted file from exhausting memory at start.
inline constexpr std::uintmax_t kMaxPlacementFileSize = 16 * 1024 * 1024;

// Reads and parses `folder`/.window-state.json; anything but a regular file there is refused
// without waiting on it.
Result<PlacementCache> read_placement_file(const std::filesystem::path& folder);

// Creates `folder` with its parents and replaces `folder`/.window-state.json with the cache. The
// bytes go to a temporary file beside it that is flushed to disk and then renamed over the old
// file, so a crash mid-write leaves either the old file or the new one, never a truncated one. On
// POSIX systems a symbolic link at the path is followed and its target replaced, and an existing
// file keeps its mode.
Result<void> write_placement_file(const std::filesystem::path& folder, const PlacementCache& cache);

// Finds the folder that holds the file; injected so tests never touch the real home.
using FolderResolver = std::function<Result<std::filesystem::path>()>;

} // namespace velmora::placement
