#include "shell/gtk/trusted_certificate.hpp"

#include <algorithm>

namespace velmora::shell::gtk {

namespace {

constexpr const char* kTrustKey = "velmora-trusted-certificate";
// The address whose page load has been tried again after the exception was given anew.
constexpr const char* kRetriedKey = "velmora-trusted-certificate-retried";

struct Trust {
    GObjectPtr<GTlsCertificate> certificate;
    std::vector<std::string> hosts;
};

const Trust* trust_of(WebKitWebContext* context) {
    return context ? static_cast<const Trust*>(g_object_get_data(G_OBJECT(context), kTrustKey))
                   : nullptr;
}

void apply(WebKitWebContext* context, const Trust& trust) {
    for (const auto& host : trust.hosts)
        webkit_web_context_allow_tls_certificate_for_host(context, trust.certificate.get(),
                                                          host.c_str());
}

// Whether the refusal is of the trusted certificate on one of its hosts, so that the network
// process answering now is one that was never told of the exception.
bool is_trusted(const Trust& trust, const char* uri, GTlsCertificate* certificate) {
    if (!uri || !certificate || !g_tls_certificate_is_same(certificate, trust.certificate.get()))
        return false;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed)
        return false;
    const char* host = g_uri_get_host(parsed);
    bool listed =
        host && std::find(trust.hosts.begin(), trust.hosts.end(), host) != trust.hosts.end();
    g_uri_unref(parsed);
    return listed;
}

// Gives the exception again when the network process refused the trusted certificate; true if
// it did.
bool renew_if_trusted(WebKitWebView* view, const char* uri, GTlsCertificate* certificate) {
    WebKitWebContext* context = webkit_web_view_get_context(view);
    const Trust* trust = trust_of(context);
    if (!trust || !is_trusted(*trust, uri, certificate))
        return false;
    apply(context, *trust);
    return true;
}

gboolean on_load_failed_with_tls_errors(WebKitWebView* view, gchar* failing_uri,
                                        GTlsCertificate* certificate, GTlsCertificateFlags,
                                        gpointer) {
    auto* retried = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kRetriedKey));
    if (g_strcmp0(retried, failing_uri) == 0) {
        // The new exception did not help: this is a real failure for the other handlers.
        g_object_set_data(G_OBJECT(view), kRetriedKey, nullptr);
        return FALSE;
    }
    if (!renew_if_trusted(view, failing_uri, certificate))
        return FALSE;
    g_object_set_data_full(G_OBJECT(view), kRetriedKey, g_strdup(failing_uri), g_free);
    webkit_web_view_load_uri(view, failing_uri);
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer) {
    if (load_event == WEBKIT_LOAD_COMMITTED)
        g_object_set_data(G_OBJECT(view), kRetriedKey, nullptr);
}

// A page's own requests fail without any signal of the view; the next ones find the exception.
void on_resource_failed_with_tls_errors(WebKitWebResource* resource, GTlsCertificate* certificate,
                                        GTlsCertificateFlags, WebKitWebView* view) {
    renew_if_trusted(view, webkit_web_resource_get_uri(resource), certificate);
}

void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest*,
                              gpointer) {
    // The view outlives none of its resources' signals: they end with it.
    g_signal_connect_object(resource, "failed-with-tls-errors",
                            G_CALLBACK(on_resource_failed_with_tls_errors), view,
                            G_CONNECT_DEFAULT);
}

} // namespace

void trust_certificate(WebKitWebContext* context, GObjectPtr<GTlsCertificate> certificate,
                       std::vector<std::string> hosts) {
    auto* trust = new Trust{std::move(certificate), std::move(hosts)};
    g_object_set_data_full(G_OBJECT(context), kTrustKey, trust,
                           [](gpointer data) { delete static_cast<Trust*>(data); });
    apply(context, *trust);
}

void keep_certificate_trusted(WebKitWebView* view) {
    if (!trust_of(webkit_web_view_get_context(view)))
        return;
    g_signal_connect(view, "load-failed-with-tls-errors",
                     G_CALLBACK(on_load_failed_with_tls_errors), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load_started), nullptr);
}

} // namespace velmora::shell::gtk
