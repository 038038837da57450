#include "shell/gtk/native_channel.hpp"

#include "shell/gtk/glib_ptr.hpp"

#include <cstdio>
#include <string_view>

namespace velmora::shell::gtk {

namespace {

constexpr const char* kCallMessage = "velmora-call";
constexpr const char* kReplyMessage = "velmora-reply";
constexpr const char* kModuleName = "libvelmora-web.so";

std::string bytes_of(GVariant* bytes) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &size, 1));
    return data ? std::string(data, size) : std::string();
}

GVariant* byte_array(std::string_view text) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
}

} // namespace

bool answer_native_call(AppCore* core, const std::string& label, WebKitUserMessage* message) {
    if (g_strcmp0(webkit_user_message_get_name(message), kCallMessage) != 0)
        return false;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ayaysb)")))
        return false;
    PageMessage call;
    GVariant* command = nullptr;
    GVariant* args = nullptr;
    const char* origin = nullptr;
    gboolean over_cap = FALSE;
    g_variant_get(parameters, "(@ay@ay&sb)", &command, &args, &origin, &over_cap);
    call.command = bytes_of(command);
    call.args = bytes_of(args);
    call.origin = origin;
    call.over_cap = over_cap;
    g_variant_unref(command);
    g_variant_unref(args);

    // The reply may come later, from the async runtime.
    g_object_ref(message);
    Responder responder([core, message](Result<nlohmann::json> outcome) {
        // A refusal goes back as its text: the page rejects with exactly that.
        std::string payload =
            outcome ? to_page_json(outcome.value()) : std::move(outcome.error().message);
        auto send = [message, ok = static_cast<bool>(outcome), payload = std::move(payload)] {
            webkit_user_message_send_reply(
                message, webkit_user_message_new(kReplyMessage,
                                                 g_variant_new("(b@ay)", ok, byte_array(payload))));
            g_object_unref(message);
        };
        core->backend().run_or_post_to_main(std::move(send));
    });
    core->handle_page_call(label, call, std::move(responder));
    return true;
}

void load_web_extension(WebKitWebContext* context) {
    // Beside the program in a build tree and in its own version folder; under lib/velmora when
    // the program is installed in bin/.
    GCharPtr program(g_file_read_link("/proc/self/exe", nullptr));
    if (!program)
        return;
    GCharPtr folder(g_path_get_dirname(program.get()));
    GCharPtr beside(g_build_filename(folder.get(), "web-extensions", nullptr));
    GCharPtr installed(
        g_build_filename(folder.get(), "..", "lib", "velmora", "web-extensions", nullptr));
    for (const char* candidate : {beside.get(), installed.get()}) {
        GCharPtr module(g_build_filename(candidate, kModuleName, nullptr));
        if (g_file_test(module.get(), G_FILE_TEST_IS_REGULAR)) {
            webkit_web_context_set_web_extensions_directory(context, candidate);
            return;
        }
    }
}

} // namespace velmora::shell::gtk
