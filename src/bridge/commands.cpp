/*
 * Maps command names sent by a page onto window calls, program exit, experience windows and the
 * update flow. A matched command returns true and settles its responder, at once or, for the
 * update, when its task ends. An unknown name returns false and leaves the responder untouched.
 * Argument errors travel as Result text and end as rejections.
 */
#include "bridge/bridge.hpp"
#include "config/access_policy.hpp"

namespace velmora::bridge {

namespace {

namespace cmd = config::commands;

// Names the kind of a JSON value the way the web app has always seen it in decode errors.
std::string describe_unexpected(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return "boolean `" + value.dump() + "`";
    // The JSON library keeps signed and unsigned integers as separate kinds; both read as
    // "integer" here.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    default:
        return "unexpected value";
    }
}

Result<void> toggle_maximize(shell::Window& window) {
    auto maximized = window.is_maximized();
    // A failed query counts as not maximized.
    if (maximized.ok() && *maximized)
        return window.unmaximize();
    return window.maximize();
}

// Success carries no value, so the page receives null; a failure passes on only its message.
void settle(const shell::Responder& responder, const Result<void>& outcome) {
    if (outcome)
        responder.resolve(nullptr);
    else
        responder.reject(outcome.error().message);
}

} // namespace

Result<std::string> decode_string_arg(const nlohmann::json& args, const std::string& command,
                                      const std::string& key) {
    const std::string prefix = "invalid args `" + key + "` for command `" + command + "`: ";
    // Arguments that are not an object are reported just like an object without the key.
    auto it = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || it == args.end())
        return make_error(prefix + "command " + command + " missing required key " + key);
    // A number 7 under `id` gives "invalid type: integer `7`, expected a string" after the prefix.
    // A null value also ends here, not as a missing key.
    if (!it->is_string())
        return make_error(prefix + "invalid type: " + describe_unexpected(*it) +
                          ", expected a string");
    return it->get<std::string>();
}

shell::CommandHandler make_command_handler(InstallUpdateFlow install_update) {
    return [install_update = std::move(install_update)](shell::AppHandle& app,
                                                        shell::CommandRequest& request) {
        const auto& name = request.name;
        auto& responder = request.responder;
        if (name == cmd::kWindowMinimize) {
            settle(responder, request.window->minimize());
        } else if (name == cmd::kWindowToggleMaximize) {
            settle(responder, toggle_maximize(*request.window));
        } else if (name == cmd::kWindowClose) {
            app.exit(0);
            responder.resolve(nullptr);
        } else if (name == cmd::kLaunchExperience) {
            auto id = decode_string_arg(request.args, name, "id");
            if (!id)
                responder.reject(id.error().message);
            else
                settle(responder, launch_experience(app, *id));
        } else if (name == cmd::kInstallUpdate) {
            // The task may run after this handler has returned, so it captures copies of the app
            // handle, the flow and the responder, not references into the request.
            app.spawn([app, install_update, responder]() {
                if (install_update)
                    install_update(app);
                // This tells the page only that the flow has ended, not that an update was
                // installed; with no flow set it resolves as well.
                responder.resolve(nullptr);
            });
        } else {
            return false;
        }
        return true;
    };
}

} // namespace velmora::bridge
