#include "shell/gtk/gtk_host_settings.hpp"

#include "shell/gtk/downloads.hpp"
#include "shell/gtk/gtk_acceleration.hpp"
#include "shell/gtk/trusted_certificate.hpp"
#include "shell/gtk/web_process_sandbox.hpp"
#include "shell/guard.hpp"

#include <enchant.h>

namespace velmora::shell::gtk {

namespace {

// Marks a context whose profile folders and stores are in place.
constexpr const char* kProfileReadyKey = "velmora-profile-ready";
// The host settings a context was built from, for the views built from it.
constexpr const char* kHostSettingsKey = "velmora-host-settings";

const host::HostSettings& settings_of(WebKitWebContext* context) {
    return *static_cast<const host::HostSettings*>(
        g_object_get_data(G_OBJECT(context), kHostSettingsKey));
}

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

// Answers every request on the local content origin.
void serve_local_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* settings = static_cast<const host::HostSettings*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto answer = settings->serve_local(uri ? uri : "");
    if (!answer) {
        finish_with_error(request, answer.error().message);
        return;
    }
    // The bytes move into GBytes; the stream and the response hold them from there.
    auto* body = new std::string(std::move(answer->body));
    const auto length = static_cast<gint64>(body->size());
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
        body);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer->status),
                                          nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), answer->content_type.c_str());
    // Setting headers replaces all of them, the content type included: the table lists it too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer->headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_local_request(WebKitURISchemeRequest* request, gpointer data) {
    try {
        serve_local_request(request, data);
    } catch (...) {
        // No exception crosses into WebKit; the request still ends, with an error.
        report_escaped_exception("local content");
        finish_with_error(request, "the local content could not be served");
    }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE; // navigation and responses keep WebKit's own treatment
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean on_event(GtkWidget*, GdkEvent* event, gpointer) {
    return gdk_event_get_event_type(event) == GDK_TOUCHPAD_PINCH;
}

// The dictionaries the spelling library WebKit checks with can open, by their names.
std::vector<std::string> spelling_dictionaries() {
    std::vector<std::string> names;
    EnchantBroker* broker = enchant_broker_init();
    if (!broker)
        return names;
    enchant_broker_list_dicts(
        broker,
        [](const char* tag, const char*, const char*, const char*, void* data) {
            if (tag)
                static_cast<std::vector<std::string>*>(data)->emplace_back(tag);
        },
        &names);
    enchant_broker_free(broker);
    return names;
}

// Text fields underline misspelt words, as a browser's do, in the user's languages for which a
// dictionary is installed; with none, spelling is left unchecked rather than checked in a
// language the user does not write.
void enable_spell_checking(WebKitWebContext* context, const std::vector<std::string>& names) {
    auto languages = host::spelling_languages(names, spelling_dictionaries());
    if (languages.empty())
        return;
    std::vector<const char*> list;
    for (const auto& language : languages)
        list.push_back(language.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_spell_checking_languages(context, list.data());
    webkit_web_context_set_spell_checking_enabled(context, TRUE);
}

// The profile folders come into being with the first window, so a start that ends early (a second
// copy handing over) leaves nothing behind, and a deleted profile is made anew.
Result<void> prepare_profile(WebKitWebContext* context) {
    if (g_object_get_data(G_OBJECT(context), kProfileReadyKey))
        return success();
    const host::HostSettings& host_settings = settings_of(context);
    for (const auto& folder : {host_settings.data_folder, host_settings.cache_folder}) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error)
            return make_error("cannot create the profile folder " + folder.string() + ": " +
                              error.message());
    }
    auto cookies_file = host_settings.data_folder / host_settings.cookie_file;
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                                 cookies_file.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    g_object_set_data(G_OBJECT(context), kProfileReadyKey, GINT_TO_POINTER(1));
    return success();
}

} // namespace

Result<GObjectPtr<WebKitWebContext>> create_web_context(const host::HostSettings& settings) {
    // Adopts the new reference.
    GObjectPtr<WebKitWebsiteDataManager> data_manager(WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
        WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", settings.data_folder.c_str(),
        "base-cache-directory", settings.cache_folder.c_str(), nullptr)));
    webkit_website_data_manager_set_itp_enabled(data_manager.get(),
                                                settings.tracking_prevention ? TRUE : FALSE);
    GObjectPtr<WebKitWebContext> context(
        webkit_web_context_new_with_website_data_manager(data_manager.get()));
    sandbox_web_processes(context.get());
    // The copy lives as long as the context: the scheme handler and every view read it.
    auto* kept = new host::HostSettings(settings);
    g_object_set_data_full(G_OBJECT(context.get()), kHostSettingsKey, kept,
                           [](gpointer data) { delete static_cast<host::HostSettings*>(data); });

    std::vector<std::string> names;
    for (const char* const* name = g_get_language_names(); *name; ++name)
        names.emplace_back(*name);
    auto languages = host::preferred_languages(names);
    if (!languages.empty()) {
        std::vector<const char*> list;
        for (const auto& language : languages)
            list.push_back(language.c_str());
        list.push_back(nullptr);
        webkit_web_context_set_preferred_languages(context.get(), list.data());
    }
    enable_spell_checking(context.get(), names);

    webkit_web_context_register_uri_scheme(context.get(), kept->local_scheme.c_str(),
                                           on_local_request, kept, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context.get()), kept->local_scheme.c_str());

    const auto& pem = settings.trusted_certificate_pem;
    if (!pem.empty()) {
        GErrorPtr tls_error;
        GObjectPtr<GTlsCertificate> certificate(g_tls_certificate_new_from_pem(
            pem.c_str(), static_cast<gssize>(pem.size()), GErrorOut(tls_error)));
        if (!certificate)
            return make_error(std::string("the built-in development certificate does not load: ") +
                              (tls_error ? tls_error->message : "unknown error"));
        trust_certificate(context.get(), std::move(certificate),
                          settings.trusted_certificate_hosts);
    }
    return context;
}

Result<WebKitWebView*> create_web_view(WebKitWebContext* context, WebKitUserContentManager* content,
                                       const WebViewOptions& options) {
    VELMORA_TRY(prepare_profile(context));
    const host::HostSettings::ViewSettings& view_settings = settings_of(context).view;
    const host::HostSettings::Refusals& refuse = settings_of(context).refuse;

    // Adopt the new references; the view adds its own.
    GObjectPtr<WebKitWebsitePolicies> policies(webkit_website_policies_new_with_policies(
        "autoplay", view_settings.autoplay ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_DENY,
        nullptr));
    GObjectPtr<WebKitSettings> settings(webkit_settings_new_with_settings(
        "enable-developer-extras", view_settings.developer_tools,
        "media-playback-requires-user-gesture", view_settings.media_needs_user_gesture,
        "javascript-can-access-clipboard", view_settings.script_clipboard_access,
        "javascript-can-open-windows-automatically", view_settings.script_opens_windows,
        "enable-back-forward-navigation-gestures", view_settings.swipe_navigation,
        "enable-fullscreen", view_settings.page_fullscreen, "enable-javascript",
        view_settings.javascript, nullptr));
    // On a software GL renderer accelerated compositing costs memory and gains nothing.
    apply_acceleration_policy(settings.get());

    // A related view brings its own web context, which may not be named as well.
    auto* view = WEBKIT_WEB_VIEW(
        options.shares_process_with
            ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", options.shares_process_with,
                           "user-content-manager", content, "settings", settings.get(),
                           "website-policies", policies.get(), "is-controlled-by-automation",
                           options.controlled_by_automation ? TRUE : FALSE, nullptr)
            : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                           content, "settings", settings.get(), "website-policies", policies.get(),
                           "is-controlled-by-automation",
                           options.controlled_by_automation ? TRUE : FALSE, nullptr));

    keep_certificate_trusted(view);
    watch_download_gestures(view);
    composite_while_fullscreen(view);
    if (refuse.drops)
        gtk_drag_dest_unset(GTK_WIDGET(view));
    if (refuse.new_windows) {
        g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    }
    if (refuse.pinch_zoom) {
        gtk_widget_add_events(GTK_WIDGET(view), GDK_TOUCHPAD_GESTURE_MASK);
        g_signal_connect(view, "event", G_CALLBACK(on_event), nullptr);
    }
    return view;
}

} // namespace velmora::shell::gtk
