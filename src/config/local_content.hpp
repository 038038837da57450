#pragma once

#include "core/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::config {

// One embedded file: its key (the path below the content root, with a leading "/") and its
// brotli-compressed bytes.
struct LocalContentEntry {
    std::string_view key;
    std::string_view brotli;
};

// What the local content origin answers to a request.
struct LocalResponse {
    int status = 200;
    std::string content_type;
    // Every header of the answer, the content type included.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Files compiled into the program, served on the local content origin. They stay compressed in
// memory and are decompressed anew for each request.
class LocalContent {
  public:
    explicit LocalContent(std::vector<LocalContentEntry> entries);

    // The table built from the `offline` folder.
    static const LocalContent& embedded();

    // The decompressed bytes under `key`; nothing when the key is absent or its stream is broken.
    std::optional<std::string> get(std::string_view key) const;

    // Answers a request for `uri`, an address on the local content origin. Any path falls back
    // to "/index.html"; the only failure is a table without it or a stream that does not
    // decompress.
    Result<LocalResponse> serve(std::string_view uri) const;

  private:
    const LocalContentEntry* find(std::string_view key) const;

    std::vector<LocalContentEntry> m_entries;
};

// The key a request for `uri` is looked up under first, before the fallbacks: the address's path
// without query and fragment, one trailing "/" removed, percent-decoded, and "index.html" when
// nothing is left.
std::string local_content_candidate(std::string_view uri);

// Decompresses a whole brotli stream; an error for a truncated or corrupt one.
Result<std::string> brotli_decompress(std::string_view compressed);

} // namespace velmora::config
