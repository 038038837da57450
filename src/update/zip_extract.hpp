#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::update {

struct ExtractedArchive {
    // Regular files at the archive's top level, in archive order.
    std::vector<std::string> top_level_files;
};

// Extracts a whole zip archive into `folder`, which must exist. Every entry lands inside it:
// absolute names, ".." and links whose target is absolute or climbs out are refused, and no
// entry is written through a link. Only stored (uncompressed) entries are extracted, entries
// that share bytes are refused and the total written is held to the archive's size, so what
// lands on disk is never larger than the archive that was verified.
Result<ExtractedArchive> extract_zip(const std::filesystem::path& archive,
                                     const std::filesystem::path& folder);
Result<ExtractedArchive> extract_zip(std::span<const std::uint8_t> archive,
                                     const std::filesystem::path& folder);

// The extension of a file name: the text after the last dot, none for names without a dot or
// with only a leading one (".run" has none).
std::optional<std::string_view> file_extension(std::string_view name);

// The first name whose extension is exactly `extension` (case matters).
std::optional<std::string> find_installer_entry(const std::vector<std::string>& names,
                                                std::string_view extension);

} // namespace velmora::update
