#pragma once

#include "config/app_config.hpp"
#include "config/local_content.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::host {

// What every web view of the program is, described without a toolkit: the backend builds its
// one web context and each view from this and from nothing else.
struct HostSettings {
    // The shared browser profile: $XDG_DATA_HOME/<identifier> and $XDG_CACHE_HOME/<identifier>.
    // The backend creates them with the first view, not before, so a start that ends early (a
    // second copy handing over) leaves nothing behind.
    std::filesystem::path data_folder;
    std::filesystem::path cache_folder;
    // Cookies persist only in a store of their own inside the data folder.
    std::string cookie_file = "cookies.sqlite";
    bool tracking_prevention = true;

    // The local content origin: served from memory, and a secure context, so https pages may
    // reach it without mixed-content blocking.
    std::string local_scheme;
    std::function<Result<config::LocalResponse>(std::string_view uri)> serve_local;

    // A development server's certificate (PEM), trusted for these hosts in addition to the
    // system's store; empty in a release build.
    std::string trusted_certificate_pem;
    std::vector<std::string> trusted_certificate_hosts;

    // The settings table of every view.
    struct ViewSettings {
        bool developer_tools = false;          // no inspector: no context-menu entry, no shortcut
        bool media_needs_user_gesture = false; // media with sound may start without a gesture
        bool autoplay = true;
        bool script_clipboard_access = false; // the clipboard only through the user's own actions
        bool script_opens_windows = false;
        bool swipe_navigation = false; // no back and forward by swipe
        bool page_fullscreen = true;   // a page's request takes the whole window to fullscreen
        bool javascript = true;
    } view;

    // What a view refuses, whatever the page asks.
    struct Refusals {
        // A script's window.open and a link or form with a new-window target, silently.
        bool new_windows = true;
        // A dropped file would reach the page, or navigate the view to its file:// address when
        // the page does not take it.
        bool drops = true;
        // Touchpad pinches would scale the page; pages never see them as DOM events anyway.
        bool pinch_zoom = true;
    } refuse;
};

// The program's host settings from its configuration.
Result<HostSettings> make_host_settings(const config::AppConfiguration& config);

// The user's locale names as a web engine takes them (e.g. "de_AT", "de"), most preferred first;
// `names` is the toolkit's list of the user's language names.
std::vector<std::string> preferred_languages(const std::vector<std::string>& names);

// The spelling dictionaries to check the user's text with, most preferred first, each once: for
// every one of the user's locale names (as for `preferred_languages`), the dictionary of that
// name, or, for a name without a territory ("de") that has none, the dictionaries of the same
// language for any territory ("de_DE", "de_AT", in the order of `available`) unless one of them
// is chosen already. `available` is
// what the spelling library has, named "de_DE" or "de-DE"; the result takes its spelling.
std::vector<std::string> spelling_languages(const std::vector<std::string>& names,
                                            const std::vector<std::string>& available);

} // namespace velmora::host
