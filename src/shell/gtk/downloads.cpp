#include "shell/gtk/downloads.hpp"

#include "config/download_consent.hpp"
#include "config/download_name.hpp"
#include "shell/gtk/glib_ptr.hpp"

#include <gtk/gtk.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <unistd.h>
#include <vector>

namespace velmora::shell::gtk {

namespace {

constexpr const char* kWatcherKey = "velmora-downloads";
constexpr const char* kStateKey = "velmora-download-state";
constexpr const char* kViewKey = "velmora-view-downloads";
// The name a download held for the learner's answer was suggested under.
constexpr const char* kSuggestedKey = "velmora-download-suggested";

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kNotificationsInterface = "org.freedesktop.Notifications";
// "default" is what a server invokes when the notification itself is clicked.
constexpr const char* kDefaultAction = "default";
constexpr const char* kOpenFolderAction = "open-folder";
constexpr const char* kOpenFolderLabel = "Open Folder";
constexpr int kNotifyTimeoutMs = 5000;

constexpr const char* kStartedSummary = "Download started";
constexpr const char* kFinishedSummary = "Download finished";
constexpr const char* kFailedSummary = "Download failed";

// The question put in the window before a download that needs the learner's consent.
constexpr const char* kPromptName = "Download permission";
constexpr const char* kAllowLabel = "Allow";
constexpr const char* kBlockLabel = "Block";
constexpr const char* kNoAddressSite = "A page without an address";
// Allow answers only after this long, so that a page cannot have the learner click it by making
// the question appear under a pointer that is clicking anyway.
constexpr guint kAllowDelayMs = 600;
// How many of a view's latest navigation requests are kept to find a download's gesture.
constexpr std::size_t kRememberedActions = 16;

class Watcher;
class Prompt;

struct Notice {
    std::string summary;
    std::string body;
    const char* category;
    bool offers_folder;
};

// What the program knows of one download; lives as long as the WebKitDownload.
struct DownloadState {
    Watcher* watcher = nullptr;
    std::string name;
    std::filesystem::path folder;
    std::filesystem::path path;
    // The notification that the next one replaces, once the server has answered.
    guint32 notification = 0;
    bool awaiting_id = false;
    std::optional<Notice> queued;
    bool offers_folder = false;
    std::string failure;
    bool ended = false;
    // The question about this download that is waiting for the learner, if any.
    Prompt* prompt = nullptr;
};

// What the program keeps of one view for its downloads; lives as long as the view.
struct ViewDownloads {
    // The view's latest navigation requests and whether the learner's own input made them: a
    // download is such a request turned into a download, and says nothing of gestures itself.
    std::deque<std::pair<std::string, bool>> actions;
    std::optional<config::DownloadConsent> consent;
};

std::string escape_markup(const std::string& text) {
    GCharPtr escaped(g_markup_escape_text(text.c_str(), -1));
    return escaped.get();
}

// The user's download folder: XDG_DOWNLOAD_DIR from user-dirs.dirs, else ~/Downloads, which is
// what xdg-user-dirs would make.
std::filesystem::path download_folder() {
    if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); folder && *folder)
        return folder;
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// Creates the file exclusively, so no other download or program can have taken the name
// between the check and the write.
Result<bool> claim_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (errno == EEXIST)
        return false;
    return make_error("cannot write to the download folder " + path.parent_path().string() + ": " +
                      std::strerror(errno));
}

class Watcher {
  public:
    explicit Watcher(std::string application_id) : m_application_id(std::move(application_id)) {}

    ~Watcher() {
        if (m_bus && m_subscription)
            g_dbus_connection_signal_unsubscribe(m_bus.get(), m_subscription);
    }

    void notify(WebKitDownload* download, DownloadState& state, Notice notice);

    void set_own_origins(std::vector<std::string> origins) { m_own_origins = std::move(origins); }
    const std::vector<std::string>& own_origins() const { return m_own_origins; }

  private:
    GDBusConnection* bus();
    static void on_notify_reply(GObject* source, GAsyncResult* result, gpointer data);
    static void on_notification_signal(GDBusConnection*, const char*, const char*, const char*,
                                       const char* signal, GVariant* parameters, gpointer data);

    std::string m_application_id;
    GObjectPtr<GDBusConnection> m_bus;
    bool m_bus_tried = false;
    guint m_subscription = 0;
    // The folders that the program's notifications on show offer to open, by notification id.
    std::map<guint32, std::filesystem::path> m_folders;
    std::vector<std::string> m_own_origins;
};

GDBusConnection* Watcher::bus() {
    if (m_bus_tried)
        return m_bus.get();
    m_bus_tried = true;
    // Adopts the new reference. Without a session bus downloads go on without notifications.
    m_bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (m_bus)
        m_subscription = g_dbus_connection_signal_subscribe(
            m_bus.get(), nullptr, kNotificationsInterface, nullptr, kNotificationsPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_notification_signal, this, nullptr);
    return m_bus.get();
}

void Watcher::notify(WebKitDownload* download, DownloadState& state, Notice notice) {
    // A notice that comes before the server has numbered the previous one waits for that
    // number, so the user sees one notification change instead of two side by side.
    if (state.awaiting_id) {
        state.queued = std::move(notice);
        return;
    }
    GDBusConnection* connection = bus();
    if (!connection)
        return;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (notice.offers_folder) {
        for (const char* key : {kDefaultAction, kOpenFolderAction}) {
            g_variant_builder_add(&actions, "s", key);
            g_variant_builder_add(&actions, "s", kOpenFolderLabel);
        }
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(m_application_id.c_str()));
    g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string(notice.category));
    const char* app_name = g_get_application_name();
    // Servers that support markup read the body as markup: a file name is text.
    std::string body = escape_markup(notice.body);
    state.awaiting_id = true;
    state.offers_folder = notice.offers_folder;
    g_dbus_connection_call(
        connection, kNotificationsName, kNotificationsPath, kNotificationsInterface, "Notify",
        g_variant_new("(susssasa{sv}i)", app_name ? app_name : "velmora", state.notification,
                      m_application_id.c_str(), notice.summary.c_str(), body.c_str(), &actions,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, nullptr, on_notify_reply,
        g_object_ref(download)); // released in the reply
}

void Watcher::on_notify_reply(GObject* source, GAsyncResult* result, gpointer data) {
    GObjectPtr<WebKitDownload> download(WEBKIT_DOWNLOAD(data)); // adopts the call's reference
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    auto* state = static_cast<DownloadState*>(g_object_get_data(G_OBJECT(data), kStateKey));
    if (!state) {
        if (reply)
            g_variant_unref(reply);
        return;
    }
    state->awaiting_id = false;
    if (reply) {
        g_variant_get(reply, "(u)", &state->notification);
        g_variant_unref(reply);
        Watcher* self = state->watcher;
        if (state->offers_folder)
            self->m_folders[state->notification] = state->folder;
        else
            self->m_folders.erase(state->notification);
    }
    if (auto queued = std::move(state->queued)) {
        state->queued.reset();
        state->watcher->notify(download.get(), *state, std::move(*queued));
    }
}

void open_folder(const std::filesystem::path& folder) {
    GCharPtr uri(g_filename_to_uri(folder.c_str(), nullptr, nullptr));
    if (!uri)
        return;
    GdkDisplay* display = gdk_display_get_default();
    // Adopts the new reference. The context lets the file manager take the focus.
    GObjectPtr<GdkAppLaunchContext> context(display ? gdk_display_get_app_launch_context(display)
                                                    : nullptr);
    // Nothing to show the user when no program opens folders; the file is there all the same.
    (void)g_app_info_launch_default_for_uri(uri.get(), G_APP_LAUNCH_CONTEXT(context.get()),
                                            nullptr);
}

void Watcher::on_notification_signal(GDBusConnection*, const char*, const char*, const char*,
                                     const char* signal, GVariant* parameters, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (g_strcmp0(signal, "ActionInvoked") == 0 &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        guint32 id = 0;
        const char* key = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &key);
        auto found = self->m_folders.find(id);
        if (found != self->m_folders.end() &&
            (g_strcmp0(key, kDefaultAction) == 0 || g_strcmp0(key, kOpenFolderAction) == 0))
            open_folder(found->second);
    } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        guint32 id = 0, reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        self->m_folders.erase(id);
    }
}

DownloadState* state_of(WebKitDownload* download) {
    return static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), kStateKey));
}

Result<std::filesystem::path> choose_destination(const std::filesystem::path& folder,
                                                 const char* suggested) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return make_error("cannot create the download folder " + folder.string() + ": " +
                          error.message());
    VELMORA_TRY(auto name,
                config::claim_unique_name(config::safe_download_name(suggested ? suggested : ""),
                                          [&folder](const std::string& candidate) {
                                              return claim_file(folder / candidate);
                                          }));
    return folder / name;
}

// Chooses the file and lets the download write to it, or fails it with the reason.
void save(WebKitDownload* download, DownloadState& state, const std::string& suggested) {
    state.folder = download_folder();
    auto path = choose_destination(state.folder, suggested.c_str());
    if (!path) {
        state.name = config::safe_download_name(suggested);
        state.failure = path.error().message;
        webkit_download_cancel(download);
        return;
    }
    state.path = *path;
    state.name = path->filename().string();
    GCharPtr uri(g_filename_to_uri(path->c_str(), nullptr, nullptr));
    // The name was claimed by creating the file: the download writes into that empty file.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri.get());
    state.watcher->notify(download, state, Notice{kStartedSummary, state.name, "transfer", true});
}

// Ends a download the learner did not let through; nothing was written and nothing is told.
void refuse(WebKitDownload* download, DownloadState& state) {
    state.ended = true;
    webkit_download_cancel(download);
}

ViewDownloads& view_downloads(WebKitWebView* view) {
    auto* kept = static_cast<ViewDownloads*>(g_object_get_data(G_OBJECT(view), kViewKey));
    if (!kept) {
        kept = new ViewDownloads;
        g_object_set_data_full(G_OBJECT(view), kViewKey, kept,
                               [](gpointer data) { delete static_cast<ViewDownloads*>(data); });
    }
    return *kept;
}

// Whether the learner's own input asked for the download: the navigation request it came from
// was made by a gesture. A download that matches no request (one started by the program, or
// after a redirect) counts as one without.
bool made_by_gesture(ViewDownloads& kept, const std::string& uri) {
    for (auto action = kept.actions.rbegin(); action != kept.actions.rend(); ++action) {
        if (action->first == uri) {
            bool gesture = action->second;
            kept.actions.erase(std::next(action).base());
            return gesture;
        }
    }
    return false;
}

// How the question names a site: its host and port, as the address bar of a browser would.
std::string site_name(const std::string& origin) {
    if (origin == "null")
        return kNoAddressSite;
    auto scheme_end = origin.find("://");
    return scheme_end == std::string::npos ? origin : origin.substr(scheme_end + 3);
}

// A bar over the top of the page that asks whether a download may be saved. Owned by its widget,
// which the view's overlay holds: it ends when the learner answers, when the download ends, or
// with the window. Ending without an answer refuses the download.
class Prompt {
  public:
    static void ask(WebKitWebView* view, WebKitDownload* download, const std::string& origin,
                    const std::string& text) {
        GtkWidget* overlay = gtk_widget_get_parent(GTK_WIDGET(view));
        DownloadState* state = state_of(download);
        if (!GTK_IS_OVERLAY(overlay)) {
            // No place to ask in: the download does not happen.
            view_downloads(view).consent->withdraw();
            refuse(download, *state);
            return;
        }
        auto* prompt = new Prompt(view, download, origin);
        state->prompt = prompt;
        prompt->build(GTK_OVERLAY(overlay), text);
    }

    // The download ended while the question was open.
    static void withdraw(DownloadState& state) {
        Prompt* prompt = state.prompt;
        state.prompt = nullptr;
        if (!prompt)
            return;
        prompt->m_answered = true;
        if (auto& consent = view_downloads(prompt->m_view.get()).consent)
            consent->withdraw();
        gtk_widget_destroy(prompt->m_bar);
    }

  private:
    Prompt(WebKitWebView* view, WebKitDownload* download, std::string origin)
        : m_view(retain(view)), m_download(retain(download)), m_origin(std::move(origin)) {}

    void build(GtkOverlay* overlay, const std::string& text) {
        m_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
        gtk_style_context_add_class(gtk_widget_get_style_context(m_bar), "app-notification");
        gtk_widget_set_halign(m_bar, GTK_ALIGN_CENTER);
        gtk_widget_set_valign(m_bar, GTK_ALIGN_START);
        atk_object_set_name(gtk_widget_get_accessible(m_bar), kPromptName);

        GtkWidget* label = gtk_label_new(text.c_str());
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_box_pack_start(GTK_BOX(m_bar), label, TRUE, TRUE, 0);
        GtkWidget* block = gtk_button_new_with_label(kBlockLabel);
        GtkWidget* allow = gtk_button_new_with_label(kAllowLabel);
        gtk_box_pack_end(GTK_BOX(m_bar), allow, FALSE, FALSE, 0);
        gtk_box_pack_end(GTK_BOX(m_bar), block, FALSE, FALSE, 0);
        g_signal_connect(block, "clicked", G_CALLBACK(on_block), this);
        g_signal_connect(allow, "clicked", G_CALLBACK(on_allow), this);
        g_signal_connect(m_bar, "destroy", G_CALLBACK(on_destroy), this);

        gtk_overlay_add_overlay(overlay, m_bar);
        gtk_widget_show_all(m_bar);
        m_allow = allow;
        gtk_widget_set_sensitive(allow, FALSE);
        m_allow_timer = g_timeout_add(kAllowDelayMs, on_allow_timer, this);
    }

    static gboolean on_allow_timer(gpointer data) {
        auto* self = static_cast<Prompt*>(data);
        self->m_allow_timer = 0;
        gtk_widget_set_sensitive(self->m_allow, TRUE);
        return G_SOURCE_REMOVE;
    }

    void answer(bool allowed) {
        if (m_answered)
            return;
        m_answered = true;
        if (auto& consent = view_downloads(m_view.get()).consent)
            consent->answer(m_origin, allowed);
        DownloadState* state = state_of(m_download.get());
        if (state) {
            state->prompt = nullptr;
            if (allowed)
                save(m_download.get(), *state, suggested_name());
            else
                refuse(m_download.get(), *state);
        }
        gtk_widget_destroy(m_bar);
    }

    std::string suggested_name() const {
        const char* name =
            static_cast<const char*>(g_object_get_data(G_OBJECT(m_download.get()), kSuggestedKey));
        return name ? name : "";
    }

    static void on_allow(GtkButton*, Prompt* self) { self->answer(true); }
    static void on_block(GtkButton*, Prompt* self) { self->answer(false); }

    static void on_destroy(GtkWidget*, Prompt* self) {
        if (self->m_allow_timer)
            g_source_remove(self->m_allow_timer);
        if (!self->m_answered) {
            // The window went before the learner answered: nothing is saved.
            self->m_answered = true;
            if (DownloadState* state = state_of(self->m_download.get())) {
                state->prompt = nullptr;
                refuse(self->m_download.get(), *state);
            }
        }
        delete self;
    }

    GObjectPtr<WebKitWebView> m_view;
    GObjectPtr<WebKitDownload> m_download;
    std::string m_origin;
    GtkWidget* m_bar = nullptr;
    GtkWidget* m_allow = nullptr;
    guint m_allow_timer = 0;
    bool m_answered = false;
};

std::string question(config::DownloadConsent::Verdict verdict, const std::string& origin,
                     const std::string& suggested) {
    std::string file = config::safe_download_name(suggested);
    std::string site = site_name(origin);
    if (verdict == config::DownloadConsent::Verdict::AskManyDownloads)
        return site + " has started several downloads by itself. Save \u201c" + file +
               "\u201d in your downloads too?";
    return site + " wants to save \u201c" + file + "\u201d in your downloads.";
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer) {
    DownloadState* state = state_of(download);
    if (!state)
        return FALSE;
    std::string name = suggested ? suggested : "";
    WebKitWebView* view = webkit_download_get_web_view(download);
    if (!view) {
        // The program's own download: no page asked for it.
        save(download, *state, name);
        return TRUE;
    }
    ViewDownloads& kept = view_downloads(view);
    if (!kept.consent)
        kept.consent.emplace(state->watcher->own_origins());
    const char* file_uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    const char* page_uri = webkit_web_view_get_uri(view);
    std::string origin =
        kept.consent->accountable_origin(page_uri ? page_uri : "", file_uri ? file_uri : "");
    bool gesture = made_by_gesture(kept, file_uri ? file_uri : "");
    auto verdict = kept.consent->judge(origin, gesture, config::DownloadConsent::Clock::now());
    switch (verdict) {
    case config::DownloadConsent::Verdict::Save:
        save(download, *state, name);
        break;
    case config::DownloadConsent::Verdict::Refuse:
        refuse(download, *state);
        break;
    case config::DownloadConsent::Verdict::AskForeignSite:
    case config::DownloadConsent::Verdict::AskManyDownloads:
        // WebKit holds the download until a destination is set or it is cancelled.
        g_object_set_data_full(G_OBJECT(download), kSuggestedKey, g_strdup(name.c_str()), g_free);
        Prompt::ask(view, download, origin, question(verdict, origin, name));
        break;
    }
    return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
    DownloadState* state = state_of(download);
    if (state)
        Prompt::withdraw(*state);
    if (!state || state->ended)
        return;
    state->ended = true;
    if (state->failure.empty())
        state->failure = error ? error->message : "unknown error";
    // What was written is an unusable fragment, and an empty file holds only the claimed name.
    if (!state->path.empty()) {
        std::error_code ignored;
        std::filesystem::remove(state->path, ignored);
    }
    std::string name = state->name.empty() ? "download" : state->name;
    state->watcher->notify(
        download, *state,
        Notice{kFailedSummary, name + ": " + state->failure, "transfer.error", false});
}

void on_finished(WebKitDownload* download, gpointer) {
    DownloadState* state = state_of(download);
    if (state)
        Prompt::withdraw(*state);
    // A failure has already been told, and WebKit ends a failed download with this signal too.
    if (!state || state->ended)
        return;
    state->ended = true;
    state->watcher->notify(download, *state,
                           Notice{kFinishedSummary,
                                  state->name + " is in " + state->folder.string(),
                                  "transfer.complete", true});
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, Watcher* watcher) {
    auto* state = new DownloadState;
    state->watcher = watcher;
    g_object_set_data_full(G_OBJECT(download), kStateKey, state,
                           [](gpointer data) { delete static_cast<DownloadState*>(data); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    ViewDownloads& kept = view_downloads(view);
    kept.actions.emplace_back(uri ? uri : "", webkit_navigation_action_is_user_gesture(action));
    if (kept.actions.size() > kRememberedActions)
        kept.actions.pop_front();
    return FALSE; // only watched: the decision is left to the other handlers and to WebKit
}

} // namespace

void watch_download_gestures(WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

void watch_downloads(WebKitWebContext* context, const std::string& application_id,
                     std::vector<std::string> own_origins) {
    auto* watcher = new Watcher(application_id);
    watcher->set_own_origins(std::move(own_origins));
    g_object_set_data_full(G_OBJECT(context), kWatcherKey, watcher,
                           [](gpointer data) { delete static_cast<Watcher*>(data); });
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), watcher);
}

} // namespace velmora::shell::gtk
