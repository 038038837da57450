#include "host/host_settings.hpp"

#include "config/local_content.hpp"
#include "config/url.hpp"
#include "config/user_folders.hpp"

namespace velmora::host {

using shell::gtk::GErrorOut;
using shell::gtk::GErrorPtr;
using shell::gtk::GObjectPtr;

namespace {

// Marks a context whose profile folders and stores are in place.
constexpr const char* kProfileReadyKey = "velmora-profile-ready";

std::string host_of(const std::string& origin) {
    auto start = origin.find("://");
    if (start == std::string::npos)
        return {};
    std::string host = origin.substr(start + 3);
    if (auto port = host.rfind(':');
        port != std::string::npos && host.find(']') == std::string::npos)
        host.resize(port);
    return host;
}

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

// Answers every request on the local content origin from the embedded table.
void on_local_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto url = config::Url::parse(uri ? uri : "");
    if (!url || url->hostname() != config::kLocalHost) {
        finish_with_error(request, "no such local content");
        return;
    }
    auto answer = config::LocalContent::embedded().serve(uri);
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

// Pages may not open windows: a script's window.open and a link or form with a new-window target
// are both refused here, silently.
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

// Touchpad pinches would scale the page; pages never see them as DOM events anyway.
gboolean on_event(GtkWidget*, GdkEvent* event, gpointer) {
    return gdk_event_get_event_type(event) == GDK_TOUCHPAD_PINCH;
}

// The profile folders come into being with the first window, so a start that ends early (a second
// copy handing over) leaves nothing behind, and a deleted profile is made anew.
Result<void> prepare_profile(WebKitWebContext* context) {
    if (g_object_get_data(G_OBJECT(context), kProfileReadyKey))
        return success();
    WebKitWebsiteDataManager* data_manager = webkit_web_context_get_website_data_manager(context);
    const char* data = webkit_website_data_manager_get_base_data_directory(data_manager);
    const char* cache = webkit_website_data_manager_get_base_cache_directory(data_manager);
    for (const char* folder : {data, cache}) {
        if (!folder)
            continue;
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error)
            return make_error(std::string("cannot create the profile folder ") + folder + ": " +
                              error.message());
    }
    // Cookies persist only with a persistent store of their own.
    if (data) {
        auto cookies_file = std::filesystem::path(data) / "cookies.sqlite";
        webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                                     cookies_file.c_str(),
                                                     WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    g_object_set_data(G_OBJECT(context), kProfileReadyKey, GINT_TO_POINTER(1));
    return success();
}

} // namespace

Result<ProfilePaths> profile_paths(const std::string& identifier) {
    auto data = config::user_data_folder(identifier);
    if (!data)
        return data.take_error();
    auto cache = config::user_cache_folder(identifier);
    if (!cache)
        return cache.take_error();
    return ProfilePaths{std::move(data.value()), std::move(cache.value())};
}

std::vector<std::string> preferred_languages(const std::vector<std::string>& names) {
    std::vector<std::string> languages;
    for (const auto& name : names) {
        // Encodings and modifiers ("de_DE.UTF-8", "ca_ES@valencia") come with plain forms in the
        // same list; "C" and "POSIX" name no language.
        if (name.empty() || name == "C" || name == "POSIX" ||
            name.find_first_of(".@") != std::string::npos)
            continue;
        languages.push_back(name);
    }
    return languages;
}

Result<GObjectPtr<WebKitWebContext>> create_web_context(const config::AppConfiguration& config) {
    auto paths = profile_paths(config.identifier);
    if (!paths)
        return paths.take_error();
    // Adopts the new reference.
    GObjectPtr<WebKitWebsiteDataManager> data_manager(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", paths->data.c_str(),
                     "base-cache-directory", paths->cache.c_str(), nullptr)));
    webkit_website_data_manager_set_itp_enabled(data_manager.get(), TRUE);
    GObjectPtr<WebKitWebContext> context(
        webkit_web_context_new_with_website_data_manager(data_manager.get()));

    std::vector<std::string> names;
    for (const char* const* name = g_get_language_names(); *name; ++name)
        names.emplace_back(*name);
    auto languages = preferred_languages(names);
    if (!languages.empty()) {
        std::vector<const char*> list;
        for (const auto& language : languages)
            list.push_back(language.c_str());
        list.push_back(nullptr);
        webkit_web_context_set_preferred_languages(context.get(), list.data());
    }

    // The local content origin: served from memory, and a secure context, so https pages may
    // reach it without mixed-content blocking.
    webkit_web_context_register_uri_scheme(context.get(), config::kLocalScheme, on_local_request,
                                           nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context.get()), config::kLocalScheme);

    const auto& pem = config.deployment.dev_certificate_pem;
    if (!pem.empty()) {
        GErrorPtr tls_error;
        GObjectPtr<GTlsCertificate> certificate(g_tls_certificate_new_from_pem(
            pem.c_str(), static_cast<gssize>(pem.size()), GErrorOut(tls_error)));
        if (!certificate)
            return make_error(std::string("the built-in development certificate does not load: ") +
                              (tls_error ? tls_error->message : "unknown error"));
        for (const auto& origin : {config.deployment.site_origin, config.deployment.site_origin_www,
                                   config.deployment.hosting_origin}) {
            auto host = host_of(origin);
            if (!host.empty())
                webkit_web_context_allow_tls_certificate_for_host(context.get(), certificate.get(),
                                                                  host.c_str());
        }
    }
    return context;
}

Result<WebKitWebView*> create_web_view(WebKitWebContext* context, WebKitUserContentManager* content,
                                       const WebViewOptions& options) {
    if (auto ready = prepare_profile(context); !ready)
        return ready.take_error();

    // Adopt the new references; the view adds its own.
    GObjectPtr<WebKitWebsitePolicies> policies(
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
    GObjectPtr<WebKitSettings> settings(webkit_settings_new_with_settings(
        // No inspector: no context-menu entry, no shortcut.
        "enable-developer-extras", FALSE,
        // Media with sound may start without a gesture.
        "media-playback-requires-user-gesture", FALSE,
        // Clipboard reads and writes only through the user's own actions.
        "javascript-can-access-clipboard", FALSE, "javascript-can-open-windows-automatically",
        FALSE,
        // No back and forward by swipe.
        "enable-back-forward-navigation-gestures", FALSE,
        // The page's fullscreen request takes the whole window to fullscreen.
        "enable-fullscreen", TRUE, "enable-javascript", TRUE, nullptr));

    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
        settings.get(), "website-policies", policies.get(), "is-controlled-by-automation",
        options.controlled_by_automation ? TRUE : FALSE, nullptr));

    // A dropped file would reach the page, or navigate the view to its file:// address when the
    // page does not take it: the view accepts no drops at all.
    gtk_drag_dest_unset(GTK_WIDGET(view));
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    gtk_widget_add_events(GTK_WIDGET(view), GDK_TOUCHPAD_GESTURE_MASK);
    g_signal_connect(view, "event", G_CALLBACK(on_event), nullptr);
    return view;
}

} // namespace velmora::host
