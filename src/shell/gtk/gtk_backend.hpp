#pragma once

#include "host/web_host_settings.hpp"
#include "shell/backend.hpp"
#include "shell/core_port.hpp"
#include "shell/gtk/glib_ptr.hpp"
#include "shell/gtk/gtk_single_instance.hpp"
#include "shell/gtk/gtk_window.hpp"
#if VELMORA_AUTOMATION
#include "shell/gtk/automation.hpp"
#endif

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace velmora::shell::gtk {

class GtkWebWindow;

class GtkBackend final : public Backend {
  public:
    // The web context is shared by every window the backend builds.
    GtkBackend(GObjectPtr<GtkApplication> application, GObjectPtr<WebKitWebContext> context);
    ~GtkBackend() override;

    void attach(CorePort& core) override;
    Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
    bool on_main_thread() const override;
    void cancel_timer(TimerId id) override;
    int run(std::function<void()> on_ready) override;
    void quit(int status) override;
    InstanceChannel& instance_channel() override { return m_instance_channel; }

  protected:
    void queue_on_main(std::function<void()> job) override;
    TimerId schedule_timer(std::chrono::milliseconds delay, std::function<void()> job) override;

  private:
    static void on_activate(GApplication* application, GtkBackend* self);
    // Ends the run loop; the pages have had their time to say goodbye.
    void finish_quit();

    GObjectPtr<GtkApplication> m_application;
    GObjectPtr<WebKitWebContext> m_context;
    GtkInstanceChannel m_instance_channel;
    CorePort* m_core = nullptr;
    std::function<void()> m_on_ready;
    std::thread::id m_main_thread;
    bool m_ready = false;
    bool m_held = false;
    int m_status = 0;
    bool m_quitting = false;
    bool m_quit_done = false;
    // Pages still unloading on the way out.
    int m_leaving_pages = 0;
    // Every window built, to let their pages go when the program ends.
    std::vector<std::weak_ptr<GtkWebWindow>> m_windows;
    // GLib source ids of the timers that have neither run nor been cancelled.
    std::set<TimerId> m_timers;
    // The window whose web process the next window shares, while it is open.
    std::weak_ptr<GtkWebWindow> m_process_owner;
#if VELMORA_AUTOMATION
    // Last, so it lets go of the context's signals before the context goes.
    std::unique_ptr<Automation> m_automation;
#endif
};

} // namespace velmora::shell::gtk
