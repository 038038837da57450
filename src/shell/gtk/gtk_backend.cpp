#include "shell/gtk/gtk_backend.hpp"

#include "config/app_config.hpp"
#include "shell/gtk/desktop_identity.hpp"
#include "shell/gtk/downloads.hpp"
#include "shell/gtk/gtk_acceleration.hpp"
#include "shell/gtk/gtk_host_settings.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "shell/gtk/leftover_web_processes.hpp"
#include "shell/gtk/make_backend.hpp"
#include "shell/gtk/native_channel.hpp"
#include "shell/gtk/permissions.hpp"
#include "shell/guard.hpp"

#include <chrono>
#include <string_view>

namespace velmora::shell::gtk {

namespace {

// After the last page has gone, how long what it sent on its way out has to reach the network
// process's peers before the process, and the network process with it, ends.
constexpr std::chrono::milliseconds kSendGrace{1000};
// However the pages behave, the program ends within this time of being asked to.
constexpr std::chrono::milliseconds kExitLimit{3000};

} // namespace

extern const std::string_view icon_32_png;
extern const std::string_view icon_128_png;
extern const std::string_view icon_256_png;

Result<std::unique_ptr<Backend>> make_backend(const config::AppConfiguration& config,
                                              const host::HostSettings& settings) {
    set_program_name(config.identifier);
    decide_acceleration_before_toolkit();
    if (!gtk_init_check(nullptr, nullptr))
        return make_error("cannot open the display");
    set_window_identity(config.identifier, {icon_32_png, icon_128_png, icon_256_png});
    VELMORA_TRY(auto context, create_web_context(settings));
    load_web_extension(context.get());
    // Pages of these origins save downloads as the learner asks; others ask the learner first.
    watch_downloads(context.get(), config.identifier,
                    {config.deployment.site_origin, config.deployment.site_origin_www,
                     config.deployment.hosting_origin, config::local_origin()});
    // Non-unique until the single-copy service claims the identifier, so a program assembled
    // without that service runs as many copies as are started.
    GObjectPtr<GtkApplication> application(
        gtk_application_new(config.identifier.c_str(), G_APPLICATION_NON_UNIQUE));
    return std::unique_ptr<Backend>(
        std::make_unique<GtkBackend>(std::move(application), std::move(context)));
}

GtkBackend::GtkBackend(GObjectPtr<GtkApplication> application, GObjectPtr<WebKitWebContext> context)
    : m_application(std::move(application)), m_context(std::move(context)),
      m_instance_channel(G_APPLICATION(m_application.get())),
      m_main_thread(std::this_thread::get_id()) {
    g_signal_connect(m_application.get(), "activate", G_CALLBACK(on_activate), this);
}

GtkBackend::~GtkBackend() {
    g_signal_handlers_disconnect_by_data(m_application.get(), this);
}

void GtkBackend::attach(CorePort& core) {
    m_core = &core;
    // Before any window: the remembered choices are forgotten, when asked, before a page can ask.
    install_site_permissions(m_context.get(), core.config(), core.args());
#if VELMORA_AUTOMATION
    m_automation = std::make_unique<Automation>(m_context.get(), m_core);
#endif
}

Result<std::shared_ptr<Window>> GtkBackend::create_window(const WindowConfig& config) {
    // Windows share the first open window's web process: an experience window then opens without
    // starting a process and costs what its page needs, not a whole engine. Experience windows
    // show the app's own site, which that process already runs.
    auto owner = m_process_owner.lock();
    if (owner && !owner->live_view())
        owner.reset();
    VELMORA_TRY(auto window, GtkWebWindow::build(config, m_context.get(), m_application.get(),
                                                 m_core, owner.get()));
    if (!owner)
        m_process_owner = window;
#if VELMORA_AUTOMATION
    m_automation->adopt(*window);
#endif
    std::erase_if(m_windows, [](const auto& weak) { return weak.expired(); });
    m_windows.push_back(window);
    return std::shared_ptr<Window>(std::move(window));
}

void GtkBackend::queue_on_main(std::function<void()> job) {
    auto* owned = new std::function<void()>(std::move(job));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

Backend::TimerId GtkBackend::schedule_timer(std::chrono::milliseconds delay,
                                            std::function<void()> job) {
    struct Pending {
        GtkBackend* backend;
        std::function<void()> job;
        guint id = 0;
    };
    auto* pending = new Pending{this, std::move(job)};
    pending->id = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
            auto* self = static_cast<Pending*>(data);
            // Forgotten first: the job may start a timer that gets the same id.
            self->backend->m_timers.erase(self->id);
            self->job();
            return G_SOURCE_REMOVE;
        },
        pending, [](gpointer data) { delete static_cast<Pending*>(data); });
    m_timers.insert(pending->id);
    return pending->id;
}

void GtkBackend::cancel_timer(TimerId id) {
    // Removing a source that has already run would be a GLib critical.
    if (m_timers.erase(id))
        g_source_remove(static_cast<guint>(id));
}

bool GtkBackend::on_main_thread() const {
    return std::this_thread::get_id() == m_main_thread;
}

void GtkBackend::on_activate(GApplication* application, GtkBackend* self) {
    if (self->m_ready)
        return;
    self->m_ready = true;
    // The application ends when the program says so, not when GTK sees no window.
    g_application_hold(application);
    self->m_held = true;
    if (self->m_on_ready)
        guarded("start-up", self->m_on_ready);
}

int GtkBackend::run(std::function<void()> on_ready) {
    m_on_ready = std::move(on_ready);
    // The program reads no options of its own: GApplication sees only the program name.
    char* argv[] = {const_cast<char*>("velmora"), nullptr};
    int status = g_application_run(G_APPLICATION(m_application.get()), 1, argv);
    end_leftover_web_processes();
    return status != 0 ? status : m_status;
}

void GtkBackend::quit(int status) {
    m_status = status;
    if (m_quitting)
        return;
    m_quitting = true;
    // The services' exit work has run, so the placements are saved as the user left them. Then
    // every page unloads, as a browser's tab does when it closes, and the beacons its pagehide
    // handlers send get a moment to leave before the network process goes with this one.
    auto left = [this] {
        if (--m_leaving_pages == 0)
            start_timer(kSendGrace, [this] { finish_quit(); });
    };
    for (const auto& weak : m_windows) {
        auto window = weak.lock();
        if (window && window->leave_page(left))
            ++m_leaving_pages;
    }
    // A window the user closed has unloaded its page already, but what that page sent may still
    // be on its way; only a program that never had a window ends at once.
    if (m_windows.empty()) {
        finish_quit();
        return;
    }
    start_timer(kExitLimit, [this] { finish_quit(); });
    if (m_leaving_pages == 0)
        start_timer(kSendGrace, [this] { finish_quit(); });
}

void GtkBackend::finish_quit() {
    if (m_quit_done)
        return;
    m_quit_done = true;
    if (m_held) {
        m_held = false;
        g_application_release(G_APPLICATION(m_application.get()));
    }
    g_application_quit(G_APPLICATION(m_application.get()));
}

} // namespace velmora::shell::gtk
