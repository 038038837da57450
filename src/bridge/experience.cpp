#include "bridge/bridge.hpp"
#include "config/app_config.hpp"

#include <algorithm>

namespace velmora::bridge {

namespace {
constexpr std::size_t kExperienceIdLength = 36;
constexpr shell::LogicalSize kExperienceSize{1280, 900};
} // namespace

bool is_valid_experience_id(const std::string& id) {
    return id.size() == kExperienceIdLength && std::all_of(id.begin(), id.end(), [](char c) {
               return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                      (c >= 'A' && c <= 'F');
           });
}

Result<void> launch_experience(shell::AppHandle& app, const std::string& id) {
    if (!is_valid_experience_id(id))
        return make_error("Invalid experience");
    const std::string label = kExperienceLabelPrefix + id;
    if (auto window = app.get_window(label)) {
        (void)window->unminimize();
        return window->set_focus();
    }
    // Its web view is still starting (a second call arrived meanwhile): the window shows and
    // takes the focus once it is ready, and there is to be only one.
    if (app.window_starting(label))
        return success();
    // The id adds only hexadecimal digits and hyphens to a valid origin, so this always parses;
    // the check stays for an origin that a deployment got wrong.
    const std::string url = app.config().deployment.site_origin + "/play/" + id;
    if (url.rfind("https://", 0) != 0)
        return make_error("Invalid URL");
    shell::WindowConfig config;
    config.label = label;
    config.url = url;
    config.title = kExperienceTitle;
    config.inner_size = kExperienceSize;
    config.decorations = true;
    VELMORA_TRY(app.create_window(config));
    return success();
}

} // namespace velmora::bridge
