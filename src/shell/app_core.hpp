#pragma once

#include "config/app_config.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/core_port.hpp"
#include "shell/page_message.hpp"
#include "shell/runtime.hpp"

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::shell {

// The portable heart of the shell: window registry, services, the policy gate in front of every
// page call, event listeners and the exit sequence. Everything here but the thread-safe entry
// points named in AppHandle runs on the main thread; debug and test builds check that where the
// backend and the services come in.
class AppCore final : public std::enable_shared_from_this<AppCore>, private CorePort {
  public:
    AppCore(config::AppConfiguration config, std::vector<std::string> args,
            std::unique_ptr<Backend> backend);

    void add_service(std::unique_ptr<Service> service);
    void set_command_handler(CommandHandler handler);
    void set_setup(std::function<Result<void>(AppHandle&)> setup);

    // Initialises the services in order, then runs the event loop. Returns the exit status.
    int run();
    // Why run() ended start-up, when it did.
    const std::optional<StartupFailure>& startup_failure() const { return m_startup_failure; }

    // --- AppHandle's operations ---
    std::shared_ptr<Window> get_window(const std::string& label) const;
    Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
    bool window_starting(const std::string& label) const;
    void on_window_event(const std::string& label, AppHandle::WindowEventHandler handler);
    void emit(const std::string& event, const nlohmann::json& payload);
    void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload);
    void run_on_main(std::function<void()> job) override;
    void spawn(std::function<void()> task) { m_runtime.spawn(std::move(task)); }
    void spawn_blocking(std::function<void()> job) { m_runtime.spawn_blocking(std::move(job)); }
    void exit(int status);
    void cleanup_before_exit();
    void persist_state() override;
    Backend::TimerId start_timer(std::chrono::milliseconds delay, std::function<void()> job);
    void cancel_timer(Backend::TimerId id);
    InstanceChannel& instance_channel() { return m_backend->instance_channel(); }

    const config::AppConfiguration& config() const override { return m_config; }
    const std::vector<std::string>& args() const override { return m_args; }
    StateStore& state() { return m_state; }
    std::size_t window_count() const { return m_windows.size(); }

  private:
    // What the backend reports (main thread): see CorePort.
    void handle_page_call(const std::string& window_label, const PageMessage& message,
                          Responder responder) override;
    bool page_may_control_window(const std::string& window_label,
                                 const std::string& page_origin) const override;
    void handle_window_event(const std::string& label, const WindowEvent& event) override;
    void handle_window_destroyed(const std::string& label) override;
    void handle_document_changed(const std::string& label) override;
    void handle_document_shown(const std::string& label, const std::string& document) override;
    void handle_document_gone(const std::string& label, const std::string& document) override;

    struct Listener {
        uint64_t id;
        uint64_t handler;
        // The frame of the document that subscribed; 0 for the document itself.
        uint64_t frame;
    };
    // The listeners one document (and the frames inside it) made, by event name, so that an
    // event looks only at its own listeners.
    struct DocumentListeners {
        std::string document;
        std::map<std::string, std::vector<Listener>> by_event;
        std::size_t count = 0;
    };
    // A window's documents, the one most recently shown first: pages in the back/forward cache
    // keep theirs until they come back or are pushed out.
    struct WindowListeners {
        std::list<DocumentListeners> documents;
        // Whether documents.front() is the document on screen.
        bool front_shown = false;
    };

    AppHandle handle() { return AppHandle(shared_from_this()); }
    // The page's responder, settled only while the window still holds the calling document.
    Responder for_this_document(const std::string& window_label, Responder responder);
    void serve_page_call(const std::string& window_label, const PageMessage& message,
                         const Responder& responder);
    // Ends the program when `entry` is called off the main thread (debug and test builds).
    void expect_main_thread(const char* entry) const;
    void handle_event_command(const std::string& window_label, const PageMessage& message,
                              const nlohmann::json& args, const Responder& responder);
    void deliver(const std::string& label, const std::string& event,
                 const std::string& payload_json);
    // The entry of `document` in the window's list, moved to the front and taken as the one on
    // screen; made when there is none, dropping the oldest beyond the cap.
    DocumentListeners& show_document(const std::string& label, const std::string& document);
    DocumentListeners* find_document(const std::string& label, const std::string& document);
    void run_exit_hooks();
    // Runs `job` on the main thread; from another thread, waits until it has run there.
    void run_on_main_and_wait(const std::function<void()>& job);

    config::AppConfiguration m_config;
    std::vector<std::string> m_args;
    std::unique_ptr<Backend> m_backend;
    std::vector<std::unique_ptr<Service>> m_services;
    CommandHandler m_command_handler;
    std::function<Result<void>(AppHandle&)> m_setup;
    std::map<std::string, std::shared_ptr<Window>> m_windows;
    // Labels whose window the backend is building right now.
    std::set<std::string> m_windows_starting;
    // Each window's present document, numbered when it begins (main thread only).
    std::map<std::string, uint64_t> m_documents;
    uint64_t m_document_count = 0;
    std::map<std::string, std::vector<AppHandle::WindowEventHandler>> m_window_handlers;
    std::map<std::string, WindowListeners> m_listeners;
    uint64_t m_next_listener = 1;
    StateStore m_state;
    Runtime m_runtime;
    std::atomic<bool> m_exiting = false;
    bool m_exit_hooks_ran = false;
    std::size_t m_initialised = 0;
    int m_setup_status = 0;
    std::optional<StartupFailure> m_startup_failure;
};

// The longest event name a page may use. The program's own are under 20 bytes; a name is kept
// with every listener and compared on every event.
inline constexpr std::size_t kMaxEventNameBytes = 64;

// How many listeners one document (with its frames) may hold at once. The bridge takes one per
// subscription; delivering an event costs one call into the page per listener, so the cap is
// what keeps a page from stalling the main loop with its subscriptions.
inline constexpr std::size_t kMaxListenersPerDocument = 256;

// Event names a page may use: at most kMaxEventNameBytes of letters, digits, "-", "/", ":" and
// "_".
bool is_valid_event_name(const std::string& name);

// A document's token as its page-side script draws it: lower-case hexadecimal digits, or empty
// where the backend names no documents.
bool is_valid_document_token(const std::string& document);

// How many documents of one window keep their listeners: the one on screen and those the
// back/forward cache may bring back.
inline constexpr std::size_t kMaxDocumentsPerWindow = 8;

} // namespace velmora::shell
