/*
 * Gives a page's call its one-shot answer and gives services a copyable reference to the running
 * application. Copies of a Responder share one State, so whichever copy settles first decides the
 * outcome for all of them. AppHandle holds nothing but a shared pointer to the core and forwards
 * to it; holding a handle therefore keeps the core alive, which is why a timer job carries a weak
 * pointer and makes its handle on firing.
 */
#include "shell/app_core.hpp"

#include <atomic>

namespace velmora::shell {

// --- Responder ---

struct Responder::State {
    Settle settle;
    std::atomic<bool> settled = false;
};

Responder::Responder(Settle settle) : m_state(std::make_shared<State>()) {
    m_state->settle = std::move(settle);
}

void Responder::settle(Result<nlohmann::json> outcome) const {
    // exchange returns the previous value in one atomic step: of two threads racing with resolve
    // and reject, one reads false and goes on, the other reads true and returns.
    if (m_state->settled.exchange(true))
        return;
    // Calling an empty function would throw std::bad_function_call; with none set, the answer is
    // dropped but still counts as settled.
    if (m_state->settle)
        m_state->settle(std::move(outcome));
}

void Responder::resolve(nlohmann::json value) const {
    settle(std::move(value));
}

void Responder::reject(std::string message) const {
    settle(make_error(std::move(message)));
}

// --- AppHandle ---

std::shared_ptr<Window> AppHandle::get_window(const std::string& label) const {
    return m_core->get_window(label);
}
Result<std::shared_ptr<Window>> AppHandle::create_window(const WindowConfig& config) const {
    return m_core->create_window(config);
}

bool AppHandle::window_starting(const std::string& label) const {
    return m_core->window_starting(label);
}
void AppHandle::on_window_event(const std::string& label, WindowEventHandler handler) const {
    m_core->on_window_event(label, std::move(handler));
}
AppHandle::TimerId AppHandle::start_timer(std::chrono::milliseconds delay,
                                          std::function<void(AppHandle&)> job) const {
    // The job is handed to the backend, which the core owns, so a shared pointer here could close
    // a ring of ownership while the timer waits.
    std::weak_ptr<AppCore> weak = m_core;
    return m_core->start_timer(delay, [weak, job = std::move(job)] {
        if (auto core = weak.lock()) {
            AppHandle handle(std::move(core));
            job(handle);
        }
    });
}
void AppHandle::cancel_timer(TimerId id) const {
    m_core->cancel_timer(id);
}
InstanceChannel& AppHandle::instance_channel() const {
    return m_core->instance_channel();
}
void AppHandle::emit(const std::string& event, const nlohmann::json& payload) const {
    m_core->emit(event, payload);
}
void AppHandle::run_on_main(std::function<void()> job) const {
    m_core->run_on_main(std::move(job));
}
void AppHandle::spawn(std::function<void()> task) const {
    m_core->spawn(std::move(task));
}
void AppHandle::spawn_blocking(std::function<void()> job) const {
    m_core->spawn_blocking(std::move(job));
}
void AppHandle::exit(int status) const {
    m_core->exit(status);
}
void AppHandle::cleanup_before_exit() const {
    m_core->cleanup_before_exit();
}
void AppHandle::persist_state() const {
    m_core->persist_state();
}
const config::AppConfiguration& AppHandle::config() const {
    return m_core->config();
}
const std::vector<std::string>& AppHandle::args() const {
    return m_core->args();
}
StateStore& AppHandle::state() const {
    return m_core->state();
}

} // namespace velmora::shell
