// Loaded by WebKit into every web process of the program. It gives the top frame of each page a
// direct channel to the program: one message from the web process to the window's view and one
// reply, as fast as a script message, where a relay through a second script world takes two
// more hops inside the page. The channel is bound to the document it was made for, so the
// program learns the caller's origin from here, never from the page.
#include "shell/page_protocol.hpp"

#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

namespace {

constexpr const char* kNativeChannel = "__velmoraNative";
constexpr const char* kCallMessage = "velmora-call";
// The program's cap on a page message (command name and argument text): text over it is not
// sent at all, and the program refuses the call without reading it.
constexpr gsize kMessageCap = velmora::shell::kMaxPageMessageBytes;

WebKitWebExtension* g_extension = nullptr;

struct Channel {
    guint64 page_id;
    std::string origin;
};

struct PendingCall {
    JSCValue* resolve; // owned
    JSCValue* reject;  // owned
};

GBytes* string_bytes(JSCValue* value) {
    if (!jsc_value_is_string(value))
        return g_bytes_new(nullptr, 0);
    return jsc_value_to_string_as_bytes(value);
}

GVariant* byte_array(const void* data, gsize size) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, size, 1);
}

JSCValue* string_value(JSCContext* context, GVariant* bytes) {
    gsize size = 0;
    const void* data = g_variant_get_fixed_array(bytes, &size, 1);
    GBytes* text = g_bytes_new(data, size);
    JSCValue* value = jsc_value_new_string_from_bytes(context, text);
    g_bytes_unref(text);
    return value;
}

void settle(PendingCall* call, GVariant* reply) {
    JSCContext* context = jsc_value_get_context(call->resolve);
    gboolean ok = FALSE;
    GVariant* payload = nullptr;
    JSCValue* result = nullptr;
    if (reply && g_variant_is_of_type(reply, G_VARIANT_TYPE("(bay)"))) {
        g_variant_get(reply, "(b@ay)", &ok, &payload);
        if (ok) {
            gsize size = 0;
            const char* json =
                static_cast<const char*>(g_variant_get_fixed_array(payload, &size, 1));
            std::string text(json ? json : "", size);
            result = jsc_value_new_from_json(context, text.c_str());
            if (!result)
                result = jsc_value_new_null(context);
        } else {
            result = string_value(context, payload);
        }
        g_variant_unref(payload);
    } else {
        result = jsc_value_new_string(context, "the program did not answer");
    }
    JSCValue* ignored = jsc_value_function_call(ok ? call->resolve : call->reject, JSC_TYPE_VALUE,
                                                result, G_TYPE_NONE);
    if (ignored)
        g_object_unref(ignored);
    g_object_unref(result);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<PendingCall*>(data);
    WebKitUserMessage* reply =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
    settle(call, reply ? webkit_user_message_get_parameters(reply) : nullptr);
    if (reply)
        g_object_unref(reply);
    g_object_unref(call->resolve);
    g_object_unref(call->reject);
    delete call;
}

std::size_t units_of(JSCValue* value) {
    const double units = jsc_value_is_number(value) ? jsc_value_to_double(value) : 0;
    return units > 0 && units <= static_cast<double>(kMessageCap) ? static_cast<std::size_t>(units)
                                                                  : 0;
}

// __velmoraNative(command, commandUnits, args, argsUnits, document, resolve, reject): the shell's
// script passes the command name and the argument text with their lengths in UTF-16 units, the
// token its document drew, and its promise's two functions.
void send_call(JSCValue* command, JSCValue* command_units, JSCValue* args, JSCValue* args_units,
               JSCValue* document, JSCValue* resolve, JSCValue* reject, Channel* channel) {
    if (!jsc_value_is_function(resolve) || !jsc_value_is_function(reject))
        return;
    WebKitWebPage* page =
        g_extension ? webkit_web_extension_get_page(g_extension, channel->page_id) : nullptr;
    if (!page)
        return;
    GBytes* name = string_bytes(command);
    GBytes* text = string_bytes(args);
    gsize name_size = 0, text_size = 0;
    const void* name_data = g_bytes_get_data(name, &name_size);
    const void* text_data = g_bytes_get_data(text, &text_size);
    const bool over_cap = name_size + text_size > kMessageCap;
    const bool name_over_cap = name_size > kMessageCap;
    char* token = jsc_value_is_string(document) ? jsc_value_to_string(document) : nullptr;
    GVariant* parameters = g_variant_new(
        "(@ay@aysbtts)", name_over_cap ? byte_array(nullptr, 0) : byte_array(name_data, name_size),
        over_cap ? byte_array(nullptr, 0) : byte_array(text_data, text_size),
        channel->origin.c_str(), over_cap,
        static_cast<guint64>(name_over_cap ? 0 : units_of(command_units)),
        static_cast<guint64>(over_cap ? 0 : units_of(args_units)), token ? token : "");
    g_free(token);
    g_bytes_unref(name);
    g_bytes_unref(text);
    auto* call = new PendingCall{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(kCallMessage, parameters),
                                         nullptr, on_reply, call);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
    // Frames reach the program only through the relay, which names their origin itself.
    if (!webkit_frame_is_main_frame(frame))
        return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    // A new document has just been given its window and none of its scripts has run yet, so
    // the origin read here is the document's own; the channel made here lives and dies with
    // this window object.
    JSCValue* origin = jsc_context_evaluate(context, "self.origin", -1);
    char* origin_text =
        origin && jsc_value_is_string(origin) ? jsc_value_to_string(origin) : nullptr;
    if (origin)
        g_object_unref(origin);
    // Only the site's pages use the program: its own local pages and documents without an
    // origin of their own (sandboxed, opaque) get no channel, and their calls take the relay.
    if (!origin_text ||
        !(g_str_has_prefix(origin_text, "https://") || g_str_has_prefix(origin_text, "http://"))) {
        g_free(origin_text);
        g_object_unref(context);
        return;
    }
    auto* channel = new Channel{webkit_web_page_get_id(page), origin_text};
    g_free(origin_text);
    JSCValue* function = jsc_value_new_function(
        context, kNativeChannel, G_CALLBACK(send_call), channel,
        [](gpointer data) { delete static_cast<Channel*>(data); }, G_TYPE_NONE, 7, JSC_TYPE_VALUE,
        JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE,
        JSC_TYPE_VALUE);
    // Configurable, so the shell's script can take it out of the page's sight.
    JSCValue* global = jsc_context_get_global_object(context);
    jsc_value_object_define_property_data(global, kNativeChannel, JSC_VALUE_PROPERTY_CONFIGURABLE,
                                          function);
    g_object_unref(global);
    g_object_unref(function);
    g_object_unref(context);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_extension = extension;
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
