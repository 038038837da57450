#include "config/download_name.hpp"

namespace velmora::config {

namespace {

constexpr std::string_view kFallbackName = "download";
// Linux file systems allow 255 bytes per name. The web engine writes a download to its name
// followed by ".wkdownload" and renames it at the end, so that suffix must fit too, and so must
// the widest counter, " (9999)".
constexpr std::size_t kFileSystemNameBytes = 255;
constexpr std::size_t kPartialSuffixBytes = std::string_view(".wkdownload").size();
constexpr int kMaxCounter = 9999;
constexpr std::size_t kCounterRoom = std::string_view(" (9999)").size();
constexpr std::size_t kNameLimit = kFileSystemNameBytes - kPartialSuffixBytes - kCounterRoom;

bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Cuts `text` to at most `bytes` bytes without splitting a UTF-8 sequence.
std::string cut(std::string text, std::size_t bytes) {
    if (text.size() <= bytes)
        return text;
    std::size_t end = bytes;
    while (end > 0 && is_continuation_byte(text[end]))
        --end;
    text.resize(end);
    return text;
}

// Where the extension starts: the last dot, or the dot before "tar" for "name.tar.gz", so the
// counter lands before both. npos when there is none (a name that is all extension has none).
std::size_t extension_start(const std::string& name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return std::string::npos;
    if (dot >= 4 && name.compare(dot - 4, 4, ".tar") == 0 && dot - 4 > 0)
        return dot - 4;
    return dot;
}

} // namespace

std::string safe_download_name(std::string_view suggested) {
    // Only the last component: a suggestion must not reach outside the download folder.
    if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos)
        suggested.remove_prefix(slash + 1);
    std::string name;
    for (char c : suggested) {
        auto byte = static_cast<unsigned char>(c);
        name.push_back(byte < 0x20 || byte == 0x7F ? '_' : c);
    }
    // Leading dots would hide the file from the user; trailing dots and spaces confuse other
    // systems the file may travel to.
    auto first = name.find_first_not_of(". ");
    name.erase(0, first == std::string::npos ? name.size() : first);
    auto last = name.find_last_not_of(". ");
    name.erase(last == std::string::npos ? 0 : last + 1);
    if (name.empty())
        return std::string(kFallbackName);

    if (name.size() > kNameLimit) {
        const std::size_t limit = kNameLimit;
        std::size_t ext = extension_start(name);
        std::string extension = ext == std::string::npos ? "" : name.substr(ext);
        // An absurd extension is not worth keeping whole.
        if (extension.size() > limit / 2)
            extension.clear();
        std::string stem =
            name.substr(0, ext == std::string::npos || extension.empty() ? name.size() : ext);
        name = cut(std::move(stem), limit - extension.size()) + extension;
    }
    return name;
}

Result<std::string>
claim_unique_name(const std::string& name,
                  const std::function<Result<bool>(const std::string&)>& claim) {
    const std::size_t ext = extension_start(name);
    const std::string stem = name.substr(0, ext);
    const std::string extension = ext == std::string::npos ? "" : name.substr(ext);
    for (int counter = 0; counter <= kMaxCounter; ++counter) {
        std::string candidate =
            counter == 0 ? name : stem + " (" + std::to_string(counter) + ")" + extension;
        VELMORA_TRY(const bool claimed, claim(candidate));
        if (claimed)
            return candidate;
    }
    return make_error("no free name for " + name + " in the download folder");
}

} // namespace velmora::config
