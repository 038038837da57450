#include "shell/gtk/downloads.hpp"

#include "config/download_name.hpp"
#include "shell/gtk/glib_ptr.hpp"

#include <gtk/gtk.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <unistd.h>

namespace velmora::shell::gtk {

namespace {

constexpr const char* kWatcherKey = "velmora-downloads";
constexpr const char* kStateKey = "velmora-download-state";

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

class Watcher;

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
    auto name = config::claim_unique_name(
        config::safe_download_name(suggested ? suggested : ""),
        [&folder](const std::string& candidate) { return claim_file(folder / candidate); });
    if (!name)
        return name.take_error();
    return folder / *name;
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer) {
    DownloadState* state = state_of(download);
    if (!state)
        return FALSE;
    state->folder = download_folder();
    auto path = choose_destination(state->folder, suggested);
    if (!path) {
        state->name = config::safe_download_name(suggested ? suggested : "");
        state->failure = path.error().message;
        webkit_download_cancel(download);
        return TRUE;
    }
    state->path = *path;
    state->name = path->filename().string();
    GCharPtr uri(g_filename_to_uri(path->c_str(), nullptr, nullptr));
    // The name was claimed by creating the file: the download writes into that empty file.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri.get());
    state->watcher->notify(download, *state,
                           Notice{kStartedSummary, state->name, "transfer", true});
    return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
    DownloadState* state = state_of(download);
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

} // namespace

void watch_downloads(WebKitWebContext* context, const std::string& application_id) {
    auto* watcher = new Watcher(application_id);
    g_object_set_data_full(G_OBJECT(context), kWatcherKey, watcher,
                           [](gpointer data) { delete static_cast<Watcher*>(data); });
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), watcher);
}

} // namespace velmora::shell::gtk
