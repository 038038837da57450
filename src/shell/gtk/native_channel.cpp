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

bool js_bool_property(JSCValue* object, const char* name) {
    GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
    return value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
}

// A count the relay wrote; a missing or odd value counts as none, which no text matches but "".
std::size_t js_count_property(JSCValue* object, const char* name) {
    GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_number(value.get()))
        return 0;
    const double count = jsc_value_to_double(value.get());
    return count > 0 && count <= static_cast<double>(kMaxPageMessageBytes)
               ? static_cast<std::size_t>(count)
               : 0;
}

} // namespace

// The whole text, NULs included: a C string would end at the first NUL and let
// "window_minimize\0anything" pass for "window_minimize".
std::string js_text_property(JSCValue* object, const char* name) {
    GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_string(value.get()))
        return {};
    GBytesPtr bytes(jsc_value_to_string_as_bytes(value.get()));
    gsize size = 0;
    const auto* data =
        bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
    return data ? std::string(data, size) : std::string();
}

bool answer_native_call(CorePort* core, const std::string& label, WebKitUserMessage* message) {
    if (g_strcmp0(webkit_user_message_get_name(message), kCallMessage) != 0)
        return false;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ayaysbtts)")))
        return false;
    PageMessage call;
    GVariant* command = nullptr;
    GVariant* args = nullptr;
    const char* origin = nullptr;
    gboolean over_cap = FALSE;
    guint64 command_units = 0;
    guint64 args_units = 0;
    const char* document = nullptr;
    g_variant_get(parameters, "(@ay@ay&sbtt&s)", &command, &args, &origin, &over_cap,
                  &command_units, &args_units, &document);
    call.command = bytes_of(command);
    call.args = bytes_of(args);
    call.origin = origin;
    call.over_cap = over_cap;
    call.command_units = command_units;
    call.args_units = args_units;
    // The channel serves the top document only.
    call.document = document;
    g_variant_unref(command);
    g_variant_unref(args);

    // The reply may come later; the core settles it on the main thread.
    g_object_ref(message);
    Responder responder([message](Result<nlohmann::json> outcome) {
        // A refusal goes back as its text: the page rejects with exactly that.
        std::string payload =
            outcome ? to_page_json(outcome.value()) : std::move(outcome.error().message);
        webkit_user_message_send_reply(
            message, webkit_user_message_new(
                         kReplyMessage, g_variant_new("(b@ay)", static_cast<gboolean>(!!outcome),
                                                      byte_array(payload))));
        g_object_unref(message);
    });
    core->handle_page_call(label, call, std::move(responder));
    return true;
}

bool answer_relayed_call(CorePort* core, const std::string& label, JSCValue* message,
                         WebKitScriptMessageReply* reply) {
    if (!jsc_value_is_object(message))
        return false;
    const std::string document = js_text_property(message, "document");
    // The relay's own word that a document is on screen, or has been unloaded for good.
    const std::string state = js_text_property(message, "state");
    if (!state.empty()) {
        if (state == "shown")
            core->handle_document_shown(label, document);
        else if (state == "gone")
            core->handle_document_gone(label, document);
        GObjectPtr<JSCValue> none(jsc_value_new_null(jsc_value_get_context(message)));
        webkit_script_message_reply_return_value(reply, none.get());
        return true;
    }
    PageMessage call;
    call.document = document;
    call.frame = js_count_property(message, "frame");
    call.command = js_text_property(message, "cmd");
    call.command_units = js_count_property(message, "cmdUnits");
    call.origin = js_text_property(message, "origin");
    call.over_cap = js_bool_property(message, "overCap");
    if (!call.over_cap) {
        call.args = js_text_property(message, "args");
        call.args_units = js_count_property(message, "argsUnits");
    }

    // Adds references: the reply may come later; the core settles it on the main thread.
    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(message);
    g_object_ref(context);
    Responder responder([reply, context](Result<nlohmann::json> outcome) {
        const std::string text = to_page_json(page_outcome(outcome));
        GObjectPtr<JSCValue> value(jsc_value_new_from_json(context, text.c_str()));
        webkit_script_message_reply_return_value(reply, value.get());
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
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
