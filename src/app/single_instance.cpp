#include "app/single_instance.hpp"

#include "app/single_instance_payload.hpp"
#include "config/access_policy.hpp"

namespace velmora::app {

SingleInstanceService::SingleInstanceService(HandOverCallback callback)
    : m_callback(std::move(callback)) {}

Result<void> SingleInstanceService::initialize(shell::AppHandle& app) {
    shell::InstanceChannel& channel = app.instance_channel();
    switch (channel.claim([this](std::string_view payload) { on_hand_over(payload); })) {
    case shell::InstanceChannel::Role::Primary:
        m_app.emplace(app);
        break;
    case shell::InstanceChannel::Role::Alone:
        break;
    case shell::InstanceChannel::Role::Secondary:
        // Another copy runs: hand over and end here, before anything of this copy is opened.
        // Reached or not, this copy cannot become the running one.
        (void)channel.hand_over(encode_hand_over(current_working_folder(), app.args()));
        app.exit(0);
        break;
    }
    return success();
}

void SingleInstanceService::on_hand_over(std::string_view payload) {
    if (!m_app)
        return;
    HandOver hand_over = decode_hand_over(payload);
    shell::AppHandle app = *m_app;
    if (m_callback)
        m_callback(app, hand_over.args, hand_over.working_folder);
}

void SingleInstanceService::on_exit(shell::AppHandle& app) {
    if (!m_app)
        return;
    app.instance_channel().release();
    m_app.reset();
}

void bring_main_window_forward(shell::AppHandle& app, const std::vector<std::string>&,
                               const std::string&) {
    auto window = app.get_window(config::kMainWindowLabel);
    if (!window)
        return;
    // Both requests whatever the window's state; a failure of either changes nothing.
    (void)window->unminimize();
    (void)window->set_focus();
}

} // namespace velmora::app
