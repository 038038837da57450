// Feeds arbitrary page messages through the whole page boundary on the fake backend: the access
// policy, the size and nesting caps, argument decoding and the command dispatch. Nothing may
// crash, throw past the boundary or leave a call unsettled, and a name the policy does not list,
// NULs included, is always refused.

#include "bridge/bridge.hpp"
#include "config/app_config.hpp"
#include "shell/app_core.hpp"
#include "shell/page_message.hpp"

#include "../tests/unit/support/fake_backend.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace velmora;

struct Boundary {
    testing::FakeBackend* backend = nullptr;
    std::shared_ptr<shell::AppCore> core;

    Boundary() {
        config::DeploymentSettings settings;
        settings.site_origin = "https://learn.dunel.example";
        settings.site_origin_www = "https://www.learn.dunel.example";
        settings.hosting_origin = "https://host.dunel.example";
        auto owned = std::make_unique<testing::FakeBackend>();
        backend = owned.get();
        core = std::make_shared<shell::AppCore>(
            config::make_app_configuration(settings, "2.0.1").value(),
            std::vector<std::string>{"velmora"}, std::move(owned));
        core->set_command_handler(bridge::make_command_handler([](shell::AppHandle) {}));
        shell::WindowConfig main;
        main.label = "main";
        (void)core->create_window(main);
    }
};

const char* const kOrigins[] = {"https://learn.dunel.example", "https://www.learn.dunel.example",
                                "https://evil.example", "http://learn.dunel.example", "null"};
const char* const kAllowed[] = {"install_update", "launch_experience", "event_emit",
                                "event_emit_to",  "event_listen",      "event_unlisten",
                                "window_close",   "window_minimize",   "window_toggle_maximize"};

} // namespace

// Input: one byte choosing the origin and whether the relay held the text back, then the command
// name (any bytes, NUL included) up to the first newline, then the argument text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Boundary boundary;
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto split = std::min(input.find('\n'), input.size());
    shell::PageMessage message;
    message.origin = kOrigins[data[0] % std::size(kOrigins)];
    message.over_cap = (data[0] & 0x80) != 0;
    message.command = std::string(input.substr(0, split));
    message.args = std::string(input.substr(std::min(split + 1, input.size())));

    auto settled = std::make_shared<testing::Settled>();
    boundary.backend->attached->handle_page_call("main", message, testing::record(settled));
    boundary.backend->drain();

    const bool listed =
        std::find(std::begin(kAllowed), std::end(kAllowed), message.command) != std::end(kAllowed);
    // A name that cannot be one the program knows (too long, or cut on the way) is refused for
    // that before the policy is asked; any other unlisted name gets the policy's refusal.
    const auto problem = shell::command_name_problem(message);
    const std::string refusal = problem ? *problem : config::refusal_message(message.command);
    if (!listed &&
        (!settled->done || settled->outcome.ok() || settled->outcome.error().message != refusal))
        __builtin_trap();
    if (message.command != "install_update" && !settled->done)
        __builtin_trap();
    if (settled->done)
        (void)shell::to_page_json(settled->outcome
                                      ? settled->outcome.value()
                                      : nlohmann::json(settled->outcome.error().message));
    // A new document each time: listeners from earlier inputs do not pile up.
    boundary.backend->attached->handle_document_changed("main");
    return 0;
}
