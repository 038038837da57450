#pragma once

#include "core/result.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace velmora::config {

// The name a download is saved under, made from the name the server or page suggests: one
// path component, no control characters, not hidden, and "download" when nothing usable is left.
// A long name is shortened, keeping its extension and whole UTF-8 sequences, so that with a
// " (n)" counter and the web engine's ".wkdownload" suffix for the partial file it still fits
// the file system's 255 bytes.
std::string safe_download_name(std::string_view suggested);

// Tries `name`, then "stem (1).ext", "stem (2).ext" and so on until `claim` takes one. `claim`
// answers true when it took the name (for instance by creating the file exclusively), false when
// the name is taken, or an error, which ends the search with that error. Gives up after 9999
// taken names.
Result<std::string> claim_unique_name(const std::string& name,
                                      const std::function<Result<bool>(const std::string&)>& claim);

} // namespace velmora::config
