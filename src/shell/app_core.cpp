/*
 * Runs the application on its main thread: services start in order, then the backend's event loop
 * takes over, and window events and page calls arrive as callbacks. A page call is tied to its
 * document, checked for name, access and arguments, and then goes to the event commands or the
 * command handler. Events travel the other way, through deliver to the listeners of the document
 * on screen. The maps of windows, handlers, listeners and documents have no lock, so methods meant
 * for workers, such as emit and exit, first move to the main thread.
 */
#include "shell/app_core.hpp"
#include "shell/guard.hpp"
#include "shell/thread_check.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velmora::shell {

namespace {
constexpr std::string_view kInternalError = "the call failed inside the program";
} // namespace

AppCore::AppCore(config::AppConfiguration config, std::vector<std::string> args,
                 std::unique_ptr<Backend> backend)
    : m_config(std::move(config)), m_args(std::move(args)), m_backend(std::move(backend)) {
    // No shared pointer owns the core yet, so shared_from_this would throw and weak_from_this is
    // empty: attach may keep the reference but must not call a method that relies on them.
    m_backend->attach(*this);
}

void AppCore::expect_main_thread(const char* entry) const {
    require_main_thread(entry, [this] { return m_backend->on_main_thread(); });
}

// Registration order is also the order of window hooks and exit hooks. Add services before run,
// which makes a single pass over the list: a later one would get window hooks without having been
// initialised.
void AppCore::add_service(std::unique_ptr<Service> service) {
    m_services.push_back(std::move(service));
}

void AppCore::set_command_handler(CommandHandler handler) {
    m_command_handler = std::move(handler);
}

void AppCore::set_setup(std::function<Result<void>(AppHandle&)> setup) {
    m_setup = std::move(setup);
}

int AppCore::run() {
    expect_main_thread("run");
    auto app = handle();
    for (auto& service : m_services) {
        // Counted before the call, so that a service which calls exit from its own initialize
        // still gets its on_exit. With three services and the second one exiting, the count is 2:
        // the first two hooks run and the third is skipped.
        ++m_initialised;
        // Starts out as a failure: if initialize throws, the assignment inside the guard never
        // happens and this error is what gets reported.
        Result<void> initialised = make_error("its start threw");
        guarded("service start", [&] { initialised = service->initialize(app); });
        if (!initialised) {
            m_startup_failure =
                StartupFailure{StartupFailure::Stage::build,
                               make_error(service->name() + ": " + initialised.error().message)};
            return 1;
        }
        // A service may end start-up early (a second copy handing over to the first).
        if (m_exiting)
            return m_setup_status;
    }
    int status = m_backend->run([this] {
        if (!m_setup)
            return;
        auto ready_app = handle();
        Result<void> done = make_error("the setup step threw");
        guarded("setup", [&] { done = m_setup(ready_app); });
        if (!done) {
            m_startup_failure = StartupFailure{StartupFailure::Stage::setup, done.take_error()};
            m_setup_status = 1;
            // Both flags go up before quit, so a later exit call returns at once and the services'
            // exit hooks do not run after a failed setup.
            m_exiting = true;
            m_exit_hooks_ran = true;
            m_backend->quit(1);
        }
    });
    return m_setup_status != 0 ? m_setup_status : status;
}

namespace {
// Gives nullopt for a missing key, a negative number or a fraction: 7 gives 7, while -1, 7.5 and
// the string "7" give nothing. The sign is tested before the conversion to unsigned, which would
// turn -1 into a huge id.
std::optional<uint64_t> read_id(const nlohmann::json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_integer() || *it < 0)
        return std::nullopt;
    return it->get<uint64_t>();
}
} // namespace

bool is_valid_event_name(const std::string& name) {
    return !name.empty() && name.size() <= kMaxEventNameBytes &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) {
               // The lambda takes unsigned char because isalnum is undefined for negative values,
               // which bytes above 127 would be in a signed char. "app:ready/1" passes; "app
               // ready" and "app.ready" do not.
               return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
           });
}

bool is_valid_document_token(const std::string& document) {
    // An empty token passes, since all_of is true for an empty range; it marks a document without
    // a name, whose listeners handle_document_changed drops. Capital hex digits are refused: "3fa"
    // passes, "3FA" does not.
    return document.size() <= 64 && std::all_of(document.begin(), document.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool AppCore::page_may_control_window(const std::string& window_label,
                                      const std::string& page_origin) const {
    expect_main_thread("page_may_control_window");
    return !m_config.access_policy
                .check(config::commands::kWindowToggleMaximize, window_label, window_label,
                       page_origin)
                .empty();
}

Responder AppCore::for_this_document(const std::string& window_label, Responder responder) {
    // An answer belongs to the document that asked. Once the window holds another one (its page
    // navigated or reloaded), a late answer must not settle a call of the new page, whatever
    // numbers that page's calls carry; it is checked where it is delivered, on the main thread,
    // so no change of document can slip in between.
    const uint64_t document = m_documents[window_label];
    // Both closures hold the core weakly, so a pending answer does not keep the application alive;
    // once the core is gone the answer is dropped. Example: a call made in document 3 carries 3, a
    // reload sets the window to 4, and the late answer fails the comparison.
    auto deliver = [self = weak_from_this(), window_label, document,
                    responder](Result<nlohmann::json> outcome) {
        auto core = self.lock();
        if (core && core->m_documents[window_label] == document)
            responder.settle(std::move(outcome));
    };
    return Responder([self = weak_from_this(), deliver](Result<nlohmann::json> outcome) {
        auto core = self.lock();
        if (!core)
            return;
        if (core->m_backend->on_main_thread()) {
            deliver(std::move(outcome));
            return;
        }
        core->run_on_main(
            [deliver, outcome = std::move(outcome)]() mutable { deliver(std::move(outcome)); });
    });
}

void AppCore::handle_page_call(const std::string& window_label, const PageMessage& message,
                               Responder page_responder) {
    expect_main_thread("handle_page_call");
    Responder responder = for_this_document(window_label, std::move(page_responder));
    try {
        serve_page_call(window_label, message, responder);
    } catch (...) {
        report_escaped_exception("page call");
        // A no-op when the call had already settled.
        responder.reject(std::string(kInternalError));
    }
}

void AppCore::serve_page_call(const std::string& window_label, const PageMessage& message,
                              const Responder& responder) {
    const std::string& command = message.command;
    if (auto problem = command_name_problem(message)) {
        responder.reject(*problem);
        return;
    }
    // Every window holds one web view with the window's own label.
    if (m_config.access_policy.check(command, window_label, window_label, message.origin).empty()) {
        responder.reject(config::refusal_message(command));
        return;
    }
    // Decoded only after the access check, so the arguments of a refused command are not parsed
    // here.
    auto args = decode_page_args(message);
    if (!args) {
        responder.reject(args.error().message);
        return;
    }
    namespace cmd = config::commands;
    // The core serves these four commands itself and they do not reach the command handler; the
    // access check above has already covered them.
    if (command == cmd::kEventListen || command == cmd::kEventUnlisten ||
        command == cmd::kEventEmit || command == cmd::kEventEmitTo) {
        handle_event_command(window_label, message, *args, responder);
        return;
    }
    auto window = get_window(window_label);
    if (!window) {
        responder.reject("window not found");
        return;
    }
    CommandRequest request{command, std::move(*args), window, responder};
    auto app = handle();
    if (!m_command_handler || !m_command_handler(app, request))
        responder.reject("command " + command + " not found");
}

void AppCore::handle_event_command(const std::string& window_label, const PageMessage& message,
                                   const nlohmann::json& args, const Responder& responder) {
    namespace cmd = config::commands;
    const std::string& command = message.command;
    if (!is_valid_document_token(message.document)) {
        responder.reject("invalid document for command " + command);
        return;
    }
    if (!args.is_object()) {
        responder.reject("invalid args for command " + command + ": expected an object");
        return;
    }
    auto event_it = args.find("event");
    if (event_it == args.end() || !event_it->is_string() ||
        !is_valid_event_name(event_it->get<std::string>())) {
        responder.reject("invalid args `event` for command `" + command +
                         "`: an event name holds only letters, digits, '-', '/', ':' and '_', "
                         "at most " +
                         std::to_string(kMaxEventNameBytes) + " of them");
        return;
    }
    const std::string event = event_it->get<std::string>();
    if (command == cmd::kEventListen) {
        auto handler = read_id(args, "handler");
        if (!handler) {
            responder.reject(
                "invalid args `handler` for command `event_listen`: expected a callback id");
            return;
        }
        // A document never seen before is the newest one of its window: it is on screen, even
        // when its first call overtakes the word that it was shown.
        DocumentListeners* listeners = find_document(window_label, message.document);
        if (!listeners)
            listeners = &show_document(window_label, message.document);
        if (listeners->count >= kMaxListenersPerDocument) {
            responder.reject("this document already holds " +
                             std::to_string(kMaxListenersPerDocument) + " listeners");
            return;
        }
        // One counter serves all windows, so an id names one listener in the whole application.
        // The page gets it back and passes it as eventId to unlisten; handler is the page's own
        // callback id, used on delivery.
        uint64_t id = m_next_listener++;
        listeners->by_event[event].push_back({id, *handler, message.frame});
        ++listeners->count;
        responder.resolve(id);
    } else if (command == cmd::kEventUnlisten) {
        // Only the document and frame that subscribed can let go of a listener.
        auto id = read_id(args, "eventId");
        DocumentListeners* listeners = find_document(window_label, message.document);
        // Without a known document or a readable id, found is an empty iterator that must not be
        // compared; the condition below tests the same two things first.
        auto found = listeners && id ? listeners->by_event.find(event)
                                     : decltype(listeners->by_event.end()){};
        if (listeners && id && found != listeners->by_event.end()) {
            // erase_if returns how many it removed, which keeps count equal to the listeners held
            // across all events: 1 on a match, 0 when the id or frame differs.
            listeners->count -= std::erase_if(found->second, [&](const Listener& l) {
                return l.id == *id && l.frame == message.frame;
            });
            if (found->second.empty())
                listeners->by_event.erase(found);
        }
        responder.resolve(nullptr);
    } else if (command == cmd::kEventEmit) {
        emit(event, args.value("payload", nlohmann::json()));
        responder.resolve(nullptr);
    } else {
        auto target = args.find("target");
        std::string label;
        if (target != args.end() && target->is_object() && target->contains("label") &&
            (*target)["label"].is_string())
            label = (*target)["label"].get<std::string>();
        if (label.empty())
            emit(event, args.value("payload", nlohmann::json()));
        else
            emit_to(label, event, args.value("payload", nlohmann::json()));
        responder.resolve(nullptr);
    }
}

void AppCore::handle_window_event(const std::string& label, const WindowEvent& event) {
    expect_main_thread("handle_window_event");
    auto window = get_window(label);
    if (!window)
        return;
    auto app = handle();
    // Window events arrive through GLib callbacks: one failing hook must neither cross them nor
    // keep the others from seeing the event.
    for (auto& service : m_services)
        guarded("window event hook", [&] { service->on_window_event(app, *window, event); });
    auto handlers = m_window_handlers.find(label);
    if (handlers != m_window_handlers.end()) {
        // Copy: a handler may attach another one.
        auto list = handlers->second;
        for (auto& handler : list)
            guarded("window event handler", [&] { handler(*window, event); });
    }
}

void AppCore::handle_window_destroyed(const std::string& label) {
    expect_main_thread("handle_window_destroyed");
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return;
    auto window = it->second;
    // Sent while the label is still in the maps, because handle_window_event looks up the window
    // and its handlers there. The erasures go by label and not by the iterator, which a handler
    // that changes m_windows could have left invalid.
    handle_window_event(label, WindowEvent{WindowEventKind::Destroyed});
    m_windows.erase(label);
    m_window_handlers.erase(label);
    m_listeners.erase(label);
    if (m_windows.empty())
        exit(0);
}

void AppCore::handle_document_changed(const std::string& label) {
    expect_main_thread("handle_document_changed");
    // Numbered across all windows, so that no document ever gets the number of an earlier one:
    // answers to calls made before this load are not delivered any more.
    m_documents[label] = ++m_document_count;
    auto it = m_listeners.find(label);
    if (it == m_listeners.end())
        return;
    // Nothing counts as shown until show_document runs again, so events emitted in between are not
    // delivered to this window. Named documents stay in the list, as the page may come back to
    // them.
    it->second.front_shown = false;
    // Without names, the listeners cannot be told from those of the next document.
    it->second.documents.remove_if([](const DocumentListeners& d) { return d.document.empty(); });
}

void AppCore::handle_document_shown(const std::string& label, const std::string& document) {
    expect_main_thread("handle_document_shown");
    // A late notice for a destroyed window stops here; otherwise show_document would create a
    // listener entry for a label that has no window.
    if (!is_valid_document_token(document) || !get_window(label))
        return;
    show_document(label, document);
}

void AppCore::handle_document_gone(const std::string& label, const std::string& document) {
    expect_main_thread("handle_document_gone");
    auto it = m_listeners.find(label);
    if (it == m_listeners.end())
        return;
    auto& documents = it->second.documents;
    // The front entry is the one events go to. Once it is removed the next one moves up, and with
    // the flag still set deliver would take that hidden document for the one on screen.
    if (!documents.empty() && documents.front().document == document)
        it->second.front_shown = false;
    documents.remove_if([&](const DocumentListeners& d) { return d.document == document; });
}

// Leaves the order alone, unlike show_document, so a subscription from a known document in the
// background does not bring it to the front. The pointer is valid until the entry is dropped from
// the list.
AppCore::DocumentListeners* AppCore::find_document(const std::string& label,
                                                   const std::string& document) {
    auto it = m_listeners.find(label);
    if (it == m_listeners.end())
        return nullptr;
    for (auto& entry : it->second.documents)
        if (entry.document == document)
            return &entry;
    return nullptr;
}

AppCore::DocumentListeners& AppCore::show_document(const std::string& label,
                                                   const std::string& document) {
    auto& window = m_listeners[label];
    auto& documents = window.documents;
    auto it = std::find_if(documents.begin(), documents.end(),
                           [&](const DocumentListeners& d) { return d.document == document; });
    // Keeps the list ordered by last showing, newest first: with a, b, c held, showing c gives c,
    // a, b. splice relinks the node, so its listeners survive and pointers to it stay valid;
    // documents over the limit fall off the back with their listeners.
    if (it == documents.end())
        documents.push_front(DocumentListeners{document, {}, 0});
    else
        documents.splice(documents.begin(), documents, it);
    window.front_shown = true;
    while (documents.size() > kMaxDocumentsPerWindow)
        documents.pop_back();
    return documents.front();
}

std::shared_ptr<Window> AppCore::get_window(const std::string& label) const {
    expect_main_thread("get_window");
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second;
}

bool AppCore::window_starting(const std::string& label) const {
    expect_main_thread("window_starting");
    return m_windows_starting.count(label) > 0;
}

Result<std::shared_ptr<Window>> AppCore::create_window(const WindowConfig& config) {
    expect_main_thread("create_window");
    if (m_windows.count(config.label) || m_windows_starting.count(config.label))
        return make_error("a window with label `" + config.label + "` already exists");
    // The label is taken from here on: while a web view starts, the backend may run a message
    // loop in which another request for the same label arrives.
    m_windows_starting.insert(config.label);
    auto created = m_backend->create_window(config);
    m_windows_starting.erase(config.label);
    if (!created)
        return created;
    // Registered before the hooks, so that they can look the window up by label; show comes last,
    // and its failure does not undo the creation.
    m_windows[config.label] = *created;
    auto app = handle();
    for (auto& service : m_services)
        guarded("window creation hook", [&] { service->on_window_created(app, **created); });
    (void)(*created)->show();
    return created;
}

void AppCore::on_window_event(const std::string& label, AppHandle::WindowEventHandler handler) {
    expect_main_thread("on_window_event");
    m_window_handlers[label].push_back(std::move(handler));
}

void AppCore::deliver(const std::string& label, const std::string& event,
                      const std::string& payload_json) {
    auto window = get_window(label);
    auto it = m_listeners.find(label);
    if (!window || it == m_listeners.end() || !it->second.front_shown ||
        it->second.documents.empty())
        return;
    // Only the document on screen hears events; those in the back/forward cache hear nothing
    // while they are away.
    const DocumentListeners& shown = it->second.documents.front();
    auto listeners = shown.by_event.find(event);
    if (listeners == shown.by_event.end())
        return;
    // Copy: delivery may reach script that changes the subscriptions.
    const std::vector<Listener> targets = listeners->second;
    for (const auto& listener : targets)
        window->deliver_event_to(EventTarget{shown.document, listener.frame}, listener.handler,
                                 event, payload_json);
}

void AppCore::emit(const std::string& event, const nlohmann::json& payload) {
    if (!m_backend->on_main_thread()) {
        run_on_main([self = shared_from_this(), event, payload] { self->emit(event, payload); });
        return;
    }
    const std::string text = to_page_json(payload);
    // The labels are copied first because a delivery may add or remove entries in m_listeners;
    // deliver simply skips a label that is gone by its turn.
    std::vector<std::string> labels;
    for (const auto& [label, listeners] : m_listeners)
        labels.push_back(label);
    for (const auto& label : labels)
        deliver(label, event, text);
}

void AppCore::emit_to(const std::string& label, const std::string& event,
                      const nlohmann::json& payload) {
    if (!m_backend->on_main_thread()) {
        run_on_main([self = shared_from_this(), label, event, payload] {
            self->emit_to(label, event, payload);
        });
        return;
    }
    deliver(label, event, to_page_json(payload));
}

void AppCore::run_on_main(std::function<void()> job) {
    m_backend->post_to_main(std::move(job));
}

Backend::TimerId AppCore::start_timer(std::chrono::milliseconds delay, std::function<void()> job) {
    return m_backend->start_timer(delay, std::move(job));
}

void AppCore::cancel_timer(Backend::TimerId id) {
    m_backend->cancel_timer(id);
}

void AppCore::run_exit_hooks() {
    if (m_exit_hooks_ran)
        return;
    m_exit_hooks_ran = true;
    auto app = handle();
    // Only services that have started get to stop: a start-up ended early skips the rest.
    for (std::size_t i = 0; i < m_initialised && i < m_services.size(); ++i)
        guarded("exit hook", [&] { m_services[i]->on_exit(app); });
}

void AppCore::exit(int status) {
    if (!m_backend->on_main_thread()) {
        run_on_main([self = shared_from_this(), status] { self->exit(status); });
        return;
    }
    // The first call to get here decides the status: after exit(0), an exit(3) returns at once.
    // This also stops a hook that calls exit from recursing.
    if (m_exiting.exchange(true))
        return;
    run_exit_hooks();
    m_backend->quit(status);
}

void AppCore::run_on_main_and_wait(const std::function<void()>& job) {
    // Posting and then waiting on the main thread would block the very thread that has to run the
    // job.
    if (m_backend->on_main_thread()) {
        job();
        return;
    }
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    run_on_main([&] {
        job();
        // The notification is sent with the lock held: mutex and done_cv live on the waiting
        // thread's stack, and the waiter cannot return and destroy them until the lock is
        // released.
        std::lock_guard lock(mutex);
        done = true;
        done_cv.notify_one();
    });
    std::unique_lock lock(mutex);
    done_cv.wait(lock, [&] { return done; });
}

void AppCore::persist_state() {
    run_on_main_and_wait([this] {
        auto app = handle();
        // Inside the guard: a hook that throws would otherwise skip the others and leave the
        // waiting caller (the worker about to start an installer) without its answer.
        for (std::size_t i = 0; i < m_initialised && i < m_services.size(); ++i)
            guarded("persist hook", [&] { m_services[i]->persist(app); });
    });
}

void AppCore::cleanup_before_exit() {
    // The road that ends the process itself (an installer has started): the windows go, but no
    // exit event reaches the services.
    run_on_main_and_wait([this] {
        // Set first, so that when the last window goes, the exit(0) in handle_window_destroyed
        // does nothing and ending the process is left to the caller.
        m_exiting = true;
        m_exit_hooks_ran = true;
        // A copy, because closing a window may come back through handle_window_destroyed, which
        // erases from m_windows.
        auto windows = m_windows;
        for (auto& [label, window] : windows)
            (void)window->close();
    });
}

} // namespace velmora::shell
