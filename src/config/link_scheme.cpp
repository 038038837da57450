/*
 * Sorts a link's scheme into shown, dropped or handed over to the desktop. The text is checked for
 * scheme syntax, lower-cased and then looked up, so the lists must hold lower-case names.
 */
#include "config/link_scheme.hpp"

#include "config/app_config.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace velmora::config {

namespace {

// WebKit's internal viewer of PDF documents comes from a scheme of its own.
constexpr std::array<std::string_view, 6> kShown = {"http", "https", "about",
                                                    "data", "blob",  "webkit-pdfjs-viewer"};
constexpr std::array<std::string_view, 11> kDropped = {
    "file", "javascript", "vbscript", "filesystem", "view-source", "resource",
    "jar",  "smb",        "nfs",      "afp",        "ghelp"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view scheme) {
    return std::find(list.begin(), list.end(), scheme) != list.end();
}

// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), as URLs write schemes.
bool is_scheme(std::string_view text) {
    // The empty test comes first because front() on an empty view is undefined.
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front())))
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

} // namespace

LinkTreatment treat_link_scheme(std::string_view scheme) {
    if (!is_scheme(scheme))
        return LinkTreatment::Dropped;
    std::string lower(scheme);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Where kLocalScheme is `velmora`, neither list holds it, and without this comparison local
    // content would be handed over.
    if (lower == kLocalScheme || listed(kShown, lower))
        return LinkTreatment::Shown;
    if (listed(kDropped, lower))
        return LinkTreatment::Dropped;
    // Any other well-formed scheme ends here, such as `mailto`; one to be kept from the desktop
    // needs an entry in kDropped.
    return LinkTreatment::HandedOver;
}

} // namespace velmora::config
