#include "shell/gtk/permissions.hpp"

#include "config/site_permissions.hpp"
#include "config/user_folders.hpp"
#include "shell/gtk/activation.hpp"
#include "shell/gtk/glib_ptr.hpp"
#include "shell/guard.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>

namespace velmora::shell::gtk {

namespace {

using config::PermissionChoice;
using config::PermissionKind;

constexpr const char* kContextKey = "velmora-site-permissions";
constexpr const char* kViewKey = "velmora-view-permissions";
// What assistive technology, and so the tests, call the bar.
constexpr const char* kBarName = "Permission request";
constexpr int kAllowResponse = 1;
constexpr int kBlockResponse = 2;
// The bar's buttons take clicks only after this long, so a page cannot make it appear under a
// click the learner meant for the page.
constexpr guint kAnswerDelayMs = 500;

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kNotificationsInterface = "org.freedesktop.Notifications";
// "default" is what a server invokes when the notification itself is clicked.
constexpr const char* kDefaultAction = "default";
constexpr const char* kDefaultActionLabel = "Open";
// The server decides how long a notification stays.
constexpr int kNotifyTimeoutMs = -1;

struct SecurityOriginUnref {
    void operator()(WebKitSecurityOrigin* origin) const {
        if (origin)
            webkit_security_origin_unref(origin);
    }
};
using SecurityOriginPtr = std::unique_ptr<WebKitSecurityOrigin, SecurityOriginUnref>;

std::string origin_text(WebKitSecurityOrigin* origin) {
    GCharPtr text(origin ? webkit_security_origin_to_string(origin) : nullptr);
    // An opaque origin has no text; "null" is what a browser reports for it.
    return text ? text.get() : "null";
}

std::string origin_of_uri(const char* uri) {
    if (!uri || !*uri)
        return "null";
    SecurityOriginPtr origin(webkit_security_origin_new_for_uri(uri));
    return origin_text(origin.get());
}

// How the program answers one kind of request.
enum class Treatment {
    Ask,         // the learner decides, once per origin and kind
    AppOnly,     // granted to the app's pages without a question, refused to all others
    MediaLabels, // names of cameras and microphones: granted where one of them is allowed
    SharedData,  // an embedded page's own cookies: granted between the app's own sites only
    Refuse,
};

struct Classified {
    Treatment treatment = Treatment::Refuse;
    std::vector<PermissionKind> kinds;
};

Classified classify(WebKitPermissionRequest* request) {
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request))
        return {Treatment::Ask, {PermissionKind::Notifications}};
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        if (webkit_user_media_permission_is_for_display_device(media))
            return {Treatment::Ask, {PermissionKind::ScreenSharing}};
        Classified asked{Treatment::Ask, {}};
        if (webkit_user_media_permission_is_for_video_device(media))
            asked.kinds.push_back(PermissionKind::Camera);
        if (webkit_user_media_permission_is_for_audio_device(media))
            asked.kinds.push_back(PermissionKind::Microphone);
        if (asked.kinds.empty())
            asked.treatment = Treatment::Refuse;
        return asked;
    }
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request))
        return {Treatment::Ask, {PermissionKind::Geolocation}};
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
        return {Treatment::Ask, {PermissionKind::Clipboard}};
    if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request))
        return {Treatment::Ask, {PermissionKind::ProtectedMedia}};
    // Browsers lock the pointer without asking; Escape gives it back.
    if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request))
        return {Treatment::AppOnly, {}};
    if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request))
        return {Treatment::MediaLabels, {}};
    if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request))
        return {Treatment::SharedData, {}};
    // Installing media plug-ins is the system's package manager's business, and kinds that later
    // WebKit versions bring are refused until the program knows what they grant.
    return {};
}

// The kinds navigator.permissions.query() names, as far as the program decides them.
std::optional<PermissionKind> queried_kind(const char* name) {
    static const std::map<std::string, PermissionKind, std::less<>> kNames = {
        {"camera", PermissionKind::Camera},
        {"microphone", PermissionKind::Microphone},
        {"geolocation", PermissionKind::Geolocation},
        {"notifications", PermissionKind::Notifications},
        {"display-capture", PermissionKind::ScreenSharing},
        {"clipboard-read", PermissionKind::Clipboard},
    };
    auto found = name ? kNames.find(std::string_view(name)) : kNames.end();
    if (found == kNames.end())
        return std::nullopt;
    return found->second;
}

// Shows the app's notifications through the desktop's notification service and brings the
// window that sent one forward when the learner clicks it.
class Notifier {
  public:
    Notifier(std::string application, std::string desktop_entry)
        : m_application(std::move(application)), m_desktop_entry(std::move(desktop_entry)),
          m_cancellable(g_cancellable_new()) {}

    ~Notifier() {
        g_cancellable_cancel(m_cancellable.get());
        for (auto& [id, shown] : m_shown)
            g_signal_handlers_disconnect_by_data(shown->notification.get(), this);
        if (m_bus && m_subscription)
            g_dbus_connection_signal_unsubscribe(m_bus.get(), m_subscription);
    }

    void show(WebKitWebView* view, WebKitNotification* notification) {
        GDBusConnection* bus = connection();
        if (!bus)
            return;
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&actions, "s", kDefaultAction);
        g_variant_builder_add(&actions, "s", kDefaultActionLabel);
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                              g_variant_new_string(m_desktop_entry.c_str()));
        const char* title = webkit_notification_get_title(notification);
        const char* body = webkit_notification_get_body(notification);
        // Servers that read markup in the body would otherwise take the page's text for markup.
        GCharPtr escaped(g_markup_escape_text(body ? body : "", -1));

        auto* pending = new Pending{this, retain(notification), {}};
        g_weak_ref_init(&pending->view, view);
        g_dbus_connection_call(
            bus, kNotificationsName, kNotificationsPath, kNotificationsInterface, "Notify",
            g_variant_new("(susssasa{sv}i)", m_application.c_str(), 0u, m_desktop_entry.c_str(),
                          title ? title : "", escaped.get(), &actions, &hints, kNotifyTimeoutMs),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, m_cancellable.get(), on_notified,
            pending);
    }

  private:
    struct Pending {
        Notifier* self;
        GObjectPtr<WebKitNotification> notification;
        GWeakRef view;
    };
    struct Shown {
        GObjectPtr<WebKitNotification> notification;
        GWeakRef view;
        ~Shown() { g_weak_ref_clear(&view); }
    };

    GDBusConnection* connection() {
        if (m_bus)
            return m_bus.get();
        GErrorPtr error;
        m_bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, GErrorOut(error)));
        if (m_bus)
            m_subscription = g_dbus_connection_signal_subscribe(
                m_bus.get(), nullptr, kNotificationsInterface, nullptr, kNotificationsPath, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
        return m_bus.get();
    }

    static void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GErrorPtr error;
        GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, GErrorOut(error));
        GObjectPtr<WebKitWebView> view(static_cast<WebKitWebView*>(g_weak_ref_get(&pending->view)));
        g_weak_ref_clear(&pending->view);
        // Cancelled means the notifier is gone: touch nothing of it.
        if (!reply)
            return;
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        Notifier* self = pending->self;
        auto shown = std::make_unique<Shown>();
        shown->notification = std::move(pending->notification);
        g_weak_ref_init(&shown->view, view.get());
        g_signal_connect(shown->notification.get(), "closed", G_CALLBACK(on_page_closed), self);
        self->forget(id);
        self->m_shown[id] = std::move(shown);
    }

    void forget(guint32 id) {
        auto found = m_shown.find(id);
        if (found == m_shown.end())
            return;
        g_signal_handlers_disconnect_by_data(found->second->notification.get(), this);
        m_shown.erase(found);
    }

    // The page closed its notification, or WebKit did for it.
    static void on_page_closed(WebKitNotification* notification, Notifier* self) {
        for (auto& [id, shown] : self->m_shown) {
            if (shown->notification.get() != notification)
                continue;
            const guint32 closed = id;
            g_dbus_connection_call(self->m_bus.get(), kNotificationsName, kNotificationsPath,
                                   kNotificationsInterface, "CloseNotification",
                                   g_variant_new("(u)", closed), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                   -1, nullptr, nullptr, nullptr);
            self->forget(closed);
            return;
        }
    }

    static void on_signal(GDBusConnection*, const char*, const char*, const char*,
                          const char* signal, GVariant* parameters, gpointer data) {
        auto* self = static_cast<Notifier*>(data);
        guarded("notification signal", [&] { self->handle_signal(signal, parameters); });
    }

    void handle_signal(const char* signal, GVariant* parameters) {
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            guint32 id = 0;
            const char* text = nullptr;
            g_variant_get(parameters, "(u&s)", &id, &text);
            auto found = m_shown.find(id);
            if (found == m_shown.end())
                return;
            // A server sends the token that lets the clicked program take the focus just
            // before it reports the click.
            if (g_strcmp0(signal, "ActivationToken") == 0) {
                accept_activation_token(text);
                return;
            }
            if (g_strcmp0(signal, "ActionInvoked") != 0 || g_strcmp0(text, kDefaultAction) != 0)
                return;
            GObjectPtr<WebKitNotification> notification = retain(found->second->notification.get());
            GObjectPtr<WebKitWebView> view(
                static_cast<WebKitWebView*>(g_weak_ref_get(&found->second->view)));
            // The page hears the click first, as it would in a browser.
            webkit_notification_clicked(notification.get());
            GtkWidget* toplevel = view ? gtk_widget_get_toplevel(GTK_WIDGET(view.get())) : nullptr;
            if (toplevel && GTK_IS_WINDOW(toplevel) && gtk_widget_get_realized(toplevel)) {
                unminimize_window(GTK_WINDOW(toplevel));
                gtk_window_present_with_time(GTK_WINDOW(toplevel), GDK_CURRENT_TIME);
            }
        } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
                   g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            guint32 id = 0, reason = 0;
            g_variant_get(parameters, "(uu)", &id, &reason);
            auto found = m_shown.find(id);
            if (found == m_shown.end())
                return;
            GObjectPtr<WebKitNotification> notification = retain(found->second->notification.get());
            // Forgotten first, so that telling the page does not ask the server to close it again.
            forget(id);
            // The page hears that its notification went, as it would in a browser.
            webkit_notification_close(notification.get());
        }
    }

    std::string m_application;
    std::string m_desktop_entry;
    GObjectPtr<GCancellable> m_cancellable;
    GObjectPtr<GDBusConnection> m_bus;
    guint m_subscription = 0;
    std::map<guint32, std::unique_ptr<Shown>> m_shown;
};

// The context's share: the policy, the remembered choices and the notifications.
class SitePermissions {
  public:
    SitePermissions(const config::AppConfiguration& config,
                    std::optional<std::filesystem::path> folder)
        : m_policy(config.access_policy), m_site_hosts(site_hosts(config.deployment)),
          m_notifier(config.product_name, config.identifier) {
        if (folder)
            m_store.emplace(*folder, [this](const std::string& origin) {
                return config::policy_admits_origin(m_policy, origin);
            });
    }

    // Whether a page of `origin` in the window `label` may be granted anything: one of the app's
    // remote origins, in one of the app's windows.
    bool grantable(const std::string& label, const std::string& origin) const {
        return config::policy_admits_origin(m_policy, origin) &&
               !m_policy.check(config::commands::kEventListen, label, label, origin).empty();
    }

    std::optional<PermissionChoice> remembered(const std::string& origin,
                                               const std::vector<PermissionKind>& kinds) const {
        if (!m_store || kinds.empty())
            return std::nullopt;
        bool all_allowed = true;
        for (auto kind : kinds) {
            auto choice = m_store->choice(origin, kind);
            if (choice == PermissionChoice::Block)
                return PermissionChoice::Block;
            all_allowed = all_allowed && choice == PermissionChoice::Allow;
        }
        return all_allowed ? std::optional(PermissionChoice::Allow) : std::nullopt;
    }

    void remember(const std::string& origin, const std::vector<PermissionKind>& kinds,
                  PermissionChoice choice) {
        // A choice that cannot be written is still honoured now; the next start asks again.
        if (m_store)
            for (auto kind : kinds)
                (void)m_store->remember(origin, kind, choice);
    }

    void forget_all() {
        if (m_store)
            (void)m_store->forget_all();
    }

    config::PermissionChoices all_choices() const {
        return m_store ? m_store->load() : config::PermissionChoices{};
    }

    // A domain of the app's own sites: one of their hosts or a parent domain of one.
    bool is_site_domain(const char* domain) const {
        if (!domain || !*domain)
            return false;
        const std::string wanted(domain);
        for (const auto& host : m_site_hosts)
            if (host == wanted ||
                (host.size() > wanted.size() &&
                 host.compare(host.size() - wanted.size(), wanted.size(), wanted) == 0 &&
                 host[host.size() - wanted.size() - 1] == '.'))
                return true;
        return false;
    }

    Notifier& notifier() { return m_notifier; }

    static void on_initialize_notifications(WebKitWebContext* context, SitePermissions* self) {
        guarded("notification permissions", [&] { self->initialize_notifications(context); });
    }

  private:
    static std::vector<std::string> site_hosts(const config::DeploymentSettings& deployment) {
        std::vector<std::string> hosts;
        for (const auto& origin :
             {deployment.site_origin, deployment.site_origin_www, deployment.hosting_origin}) {
            SecurityOriginPtr parsed(webkit_security_origin_new_for_uri(origin.c_str()));
            if (const char* host = parsed ? webkit_security_origin_get_host(parsed.get()) : nullptr)
                hosts.emplace_back(host);
        }
        return hosts;
    }

    // Each new web process learns the remembered notification choices before any page runs, so
    // Notification.permission already tells the app what the learner chose.
    void initialize_notifications(WebKitWebContext* context) {
        GList* allowed = nullptr;
        GList* blocked = nullptr;
        for (const auto& [origin, kinds] : all_choices()) {
            auto found = kinds.find(PermissionKind::Notifications);
            if (found == kinds.end())
                continue;
            auto* security_origin = webkit_security_origin_new_for_uri(origin.c_str());
            if (found->second == PermissionChoice::Allow)
                allowed = g_list_prepend(allowed, security_origin);
            else
                blocked = g_list_prepend(blocked, security_origin);
        }
        webkit_web_context_initialize_notification_permissions(context, allowed, blocked);
        g_list_free_full(allowed, [](gpointer origin) {
            webkit_security_origin_unref(static_cast<WebKitSecurityOrigin*>(origin));
        });
        g_list_free_full(blocked, [](gpointer origin) {
            webkit_security_origin_unref(static_cast<WebKitSecurityOrigin*>(origin));
        });
    }

    config::AccessPolicy m_policy;
    std::vector<std::string> m_site_hosts;
    std::optional<config::PermissionStore> m_store;
    Notifier m_notifier;
};

// One view's requests: answered at once where the answer is known, otherwise queued and asked
// one at a time in a bar over the top of the page. Lives as long as the view.
class ViewPermissions {
  public:
    ViewPermissions(SitePermissions* site, WebKitWebView* view, std::string label)
        : m_site(site), m_view(view), m_label(std::move(label)) {}

    ~ViewPermissions() {
        // Whatever is still waiting ends refused; a browser does the same when a tab closes.
        refuse_waiting();
        cancel_answer_delay();
        if (m_bar)
            g_signal_handlers_disconnect_by_data(m_bar, this);
    }

    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                          ViewPermissions* self) {
        guarded("permission request", [&] { self->decide(request); });
        // Every request is answered here, now or once the learner has chosen.
        return TRUE;
    }

    static gboolean on_query(WebKitWebView*, WebKitPermissionStateQuery* query,
                             ViewPermissions* self) {
        bool handled = false;
        guarded("permission query", [&] { handled = self->answer_query(query); });
        return handled;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, ViewPermissions* self) {
        if (event != WEBKIT_LOAD_COMMITTED)
            return;
        // Requests of the document that went away are refused and its question taken down.
        self->m_origin = origin_of_uri(webkit_web_view_get_uri(view));
        self->refuse_waiting();
        if (self->m_bar)
            gtk_widget_destroy(self->m_bar);
    }

    static gboolean on_show_notification(WebKitWebView* view, WebKitNotification* notification,
                                         ViewPermissions* self) {
        guarded("notification", [&] { self->m_site->notifier().show(view, notification); });
        return TRUE;
    }

  private:
    struct Waiting {
        GObjectPtr<WebKitPermissionRequest> request;
        std::vector<PermissionKind> kinds;
        std::string origin;
    };

    void decide(WebKitPermissionRequest* request) {
        // The requests of this WebKit version name no origin: the page's is the committed
        // document's, which stays the asker's until the next document commits.
        const std::string origin = m_origin;
        Classified asked = classify(request);
        if (asked.treatment == Treatment::Refuse || !m_site->grantable(m_label, origin)) {
            webkit_permission_request_deny(request);
            return;
        }
        switch (asked.treatment) {
        case Treatment::AppOnly:
            webkit_permission_request_allow(request);
            return;
        case Treatment::MediaLabels:
            if (m_site->remembered(origin, {PermissionKind::Camera}) == PermissionChoice::Allow ||
                m_site->remembered(origin, {PermissionKind::Microphone}) == PermissionChoice::Allow)
                webkit_permission_request_allow(request);
            else
                webkit_permission_request_deny(request);
            return;
        case Treatment::SharedData: {
            auto* access = WEBKIT_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request);
            if (m_site->is_site_domain(
                    webkit_website_data_access_permission_request_get_requesting_domain(access)) &&
                m_site->is_site_domain(
                    webkit_website_data_access_permission_request_get_current_domain(access)))
                webkit_permission_request_allow(request);
            else
                webkit_permission_request_deny(request);
            return;
        }
        default:
            break;
        }
        if (auto choice = m_site->remembered(origin, asked.kinds)) {
            if (*choice == PermissionChoice::Allow)
                webkit_permission_request_allow(request);
            else
                webkit_permission_request_deny(request);
            return;
        }
        m_waiting.push_back(Waiting{retain(request), std::move(asked.kinds), origin});
        ask_next();
    }

    bool answer_query(WebKitPermissionStateQuery* query) {
        auto kind = queried_kind(webkit_permission_state_query_get_name(query));
        if (!kind)
            return false;
        const std::string origin =
            origin_text(webkit_permission_state_query_get_security_origin(query));
        WebKitPermissionState state = WEBKIT_PERMISSION_STATE_DENIED;
        if (m_site->grantable(m_label, origin)) {
            auto choice = m_site->remembered(origin, {*kind});
            state = !choice                              ? WEBKIT_PERMISSION_STATE_PROMPT
                    : *choice == PermissionChoice::Allow ? WEBKIT_PERMISSION_STATE_GRANTED
                                                         : WEBKIT_PERMISSION_STATE_DENIED;
        }
        webkit_permission_state_query_finish(query, state);
        return true;
    }

    void refuse_waiting() {
        auto waiting = std::move(m_waiting);
        m_waiting.clear();
        for (auto& entry : waiting)
            webkit_permission_request_deny(entry.request.get());
    }

    void ask_next() {
        while (!m_bar && !m_waiting.empty()) {
            // The bar lies over the page in the overlay that holds the view.
            GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(m_view));
            if (!parent || !GTK_IS_OVERLAY(parent)) {
                webkit_permission_request_deny(m_waiting.front().request.get());
                m_waiting.pop_front();
                continue;
            }
            show_bar(GTK_OVERLAY(parent), m_waiting.front());
        }
    }

    void show_bar(GtkOverlay* overlay, const Waiting& waiting) {
        GtkWidget* bar = gtk_info_bar_new();
        gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_QUESTION);
        gtk_info_bar_add_button(GTK_INFO_BAR(bar), "_Block", kBlockResponse);
        gtk_info_bar_add_button(GTK_INFO_BAR(bar), "_Allow", kAllowResponse);
        // Closing the bar answers "not now": refused this time, asked again next time.
        gtk_info_bar_set_show_close_button(GTK_INFO_BAR(bar), TRUE);
        const std::string text = config::permission_question(waiting.origin, waiting.kinds);
        GtkWidget* label = gtk_label_new(text.c_str());
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), label);
        gtk_widget_set_valign(bar, GTK_ALIGN_START);
        gtk_widget_set_halign(bar, GTK_ALIGN_FILL);
        atk_object_set_name(gtk_widget_get_accessible(bar), kBarName);
        g_signal_connect(bar, "response", G_CALLBACK(on_response), this);
        g_signal_connect(bar, "destroy", G_CALLBACK(on_bar_destroy), this);
        gtk_overlay_add_overlay(overlay, bar);
        gtk_widget_show_all(bar);
        m_bar = bar;
        gtk_info_bar_set_response_sensitive(GTK_INFO_BAR(bar), kAllowResponse, FALSE);
        gtk_info_bar_set_response_sensitive(GTK_INFO_BAR(bar), kBlockResponse, FALSE);
        m_answer_delay = g_timeout_add(kAnswerDelayMs, on_answer_delay_over, this);
    }

    static gboolean on_answer_delay_over(gpointer data) {
        auto* self = static_cast<ViewPermissions*>(data);
        self->m_answer_delay = 0;
        if (self->m_bar) {
            gtk_info_bar_set_response_sensitive(GTK_INFO_BAR(self->m_bar), kAllowResponse, TRUE);
            gtk_info_bar_set_response_sensitive(GTK_INFO_BAR(self->m_bar), kBlockResponse, TRUE);
        }
        return G_SOURCE_REMOVE;
    }

    void cancel_answer_delay() {
        if (m_answer_delay)
            g_source_remove(m_answer_delay);
        m_answer_delay = 0;
    }

    static void on_response(GtkInfoBar* bar, int response, ViewPermissions* self) {
        guarded("permission answer", [&] {
            if (!self->m_waiting.empty()) {
                Waiting answered = std::move(self->m_waiting.front());
                self->m_waiting.pop_front();
                if (response == kAllowResponse || response == kBlockResponse) {
                    const auto choice = response == kAllowResponse ? PermissionChoice::Allow
                                                                   : PermissionChoice::Block;
                    self->m_site->remember(answered.origin, answered.kinds, choice);
                    if (choice == PermissionChoice::Allow)
                        webkit_permission_request_allow(answered.request.get());
                    else
                        webkit_permission_request_deny(answered.request.get());
                } else {
                    // Closed without an answer.
                    webkit_permission_request_deny(answered.request.get());
                }
            }
            gtk_widget_destroy(GTK_WIDGET(bar));
        });
    }

    static void on_bar_destroy(GtkWidget*, ViewPermissions* self) {
        self->m_bar = nullptr;
        self->cancel_answer_delay();
        // The next question, unless the view itself is going.
        if (!gtk_widget_in_destruction(GTK_WIDGET(self->m_view)))
            self->ask_next();
    }

    SitePermissions* m_site;
    WebKitWebView* m_view;
    std::string m_label;
    std::string m_origin = "null";
    std::deque<Waiting> m_waiting;
    GtkWidget* m_bar = nullptr;
    guint m_answer_delay = 0;
};

} // namespace

void install_site_permissions(WebKitWebContext* context, const config::AppConfiguration& config,
                              const std::vector<std::string>& arguments) {
    auto folder = config::user_data_folder(config.identifier);
    auto* site = new SitePermissions(config, folder ? std::optional(*folder) : std::nullopt);
    g_object_set_data_full(G_OBJECT(context), kContextKey, site,
                           [](gpointer data) { delete static_cast<SitePermissions*>(data); });
    if (arguments.size() > 1 && std::find(arguments.begin() + 1, arguments.end(),
                                          kForgetPermissionsOption) != arguments.end())
        site->forget_all();
    g_signal_connect(context, "initialize-notification-permissions",
                     G_CALLBACK(SitePermissions::on_initialize_notifications), site);
}

void watch_site_permissions(WebKitWebContext* context, GtkWindow*, WebKitWebView* view,
                            const std::string& label) {
    auto* site = static_cast<SitePermissions*>(g_object_get_data(G_OBJECT(context), kContextKey));
    if (!site)
        return;
    auto* state = new ViewPermissions(site, view, label);
    // The view's own data: its signal handlers are gone before it is freed.
    g_object_set_data_full(G_OBJECT(view), kViewKey, state,
                           [](gpointer data) { delete static_cast<ViewPermissions*>(data); });
    g_signal_connect(view, "permission-request", G_CALLBACK(ViewPermissions::on_permission_request),
                     state);
    g_signal_connect(view, "query-permission-state", G_CALLBACK(ViewPermissions::on_query), state);
    g_signal_connect(view, "load-changed", G_CALLBACK(ViewPermissions::on_load_changed), state);
    g_signal_connect(view, "show-notification", G_CALLBACK(ViewPermissions::on_show_notification),
                     state);
}

} // namespace velmora::shell::gtk
