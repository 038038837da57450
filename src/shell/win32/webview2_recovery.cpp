#include "shell/win32/webview2_recovery.hpp"

#include <commctrl.h>

#include <map>
#include <utility>

namespace velmora::shell::win32 {

namespace {

using Machine = RecoveryMachine;
using Kind = RecoveryMachine::Action::Kind;

constexpr int kButtonWait = 100;
constexpr int kButtonReload = 101;

// Thread timers carry no pointer of their own: each id leads back to its recovery here. Only the
// window's thread touches the table.
struct TimerOwner {
    Webview2Recovery* recovery;
    Machine::Timer timer;
};
std::map<UINT_PTR, TimerOwner>& timer_owners() {
    static std::map<UINT_PTR, TimerOwner> owners;
    return owners;
}

} // namespace

Webview2Recovery::Webview2Recovery(Target& target, std::string start_url,
                                   RecoveryMachine::AppOrigin app_origin, std::string local_origin,
                                   std::function<void(std::function<void()>)> post)
    : m_target(target), m_local_origin(local_origin), m_post(std::move(post)),
      m_machine(std::move(start_url), std::move(app_origin), std::move(local_origin)),
      m_alive(std::make_shared<Webview2Recovery*>(this)) {}

Webview2Recovery::~Webview2Recovery() {
    *m_alive = nullptr;
    stop_timer(Machine::Timer::Retry);
    stop_timer(Machine::Timer::Hang);
    m_offer_wanted = false;
    if (m_offer_window)
        PostMessageW(m_offer_window, TDM_CLICK_BUTTON, IDCANCEL, 0);
}

void Webview2Recovery::navigation_failed(const std::string& url, int web_error_status) {
    const auto decision =
        m_machine.on_load_failed(url, failure_kind_of_web_error_status(web_error_status));
    apply(decision);
    if (!decision.handled)
        return;
    // A failed attempt to come back replaces the offline page with the engine's error page,
    // which must never be what the learner sees: the offline page comes back while the machine
    // waits for the next attempt.
    bool navigates = false;
    for (const auto& action : decision.actions)
        navigates = navigates || action.kind == Kind::ShowOfflinePage || action.kind == Kind::Load;
    if (!navigates)
        m_target.load(offline_url(m_local_origin));
}

void Webview2Recovery::content_loading(const std::string& url, bool error_page) {
    if (!error_page)
        apply(m_machine.on_load_committed(url));
    apply(m_machine.on_address_changed(url));
}

void Webview2Recovery::navigation_succeeded() {
    apply(m_machine.on_load_finished());
}

void Webview2Recovery::source_changed(const std::string& url) {
    apply(m_machine.on_address_changed(url));
}

void Webview2Recovery::web_process_ended() {
    apply(m_machine.on_web_process_ended(Machine::EndCause::Crashed, window_active()));
}

void Webview2Recovery::responsiveness_changed(bool responsive) {
    apply(m_machine.on_responsiveness_changed(responsive));
}

void Webview2Recovery::focus(bool in) {
    apply(m_machine.on_focus(in));
}

void Webview2Recovery::network_changed() {
    apply(m_machine.on_network_changed());
}

bool Webview2Recovery::window_active() const {
    const HWND owner = m_target.owner();
    return owner && GetForegroundWindow() == owner;
}

void Webview2Recovery::apply(const RecoveryMachine::Decision& decision) {
    for (const auto& action : decision.actions) {
        switch (action.kind) {
        case Kind::ShowOfflinePage:
            m_target.load(offline_url(m_local_origin));
            break;
        case Kind::Load:
            m_target.load(action.url);
            break;
        case Kind::EndWebProcess:
            m_target.end_web_process();
            break;
        case Kind::StartTimer:
            start_timer(action.timer, static_cast<UINT>(action.delay.count()));
            break;
        case Kind::StopTimer:
            stop_timer(action.timer);
            break;
        case Kind::SetTitleBar:
            m_target.lend_title_bar(action.on);
            break;
        case Kind::SetHangOffer:
            show_offer(action.on);
            break;
        }
    }
}

void Webview2Recovery::start_timer(RecoveryMachine::Timer timer, UINT delay_ms) {
    stop_timer(timer);
    const UINT_PTR id = SetTimer(nullptr, 0, delay_ms, &Webview2Recovery::on_timer);
    if (!id)
        return;
    timer_owners()[id] = TimerOwner{this, timer};
    (timer == Machine::Timer::Retry ? m_retry_timer : m_hang_timer) = id;
}

void Webview2Recovery::stop_timer(RecoveryMachine::Timer timer) {
    UINT_PTR& id = timer == Machine::Timer::Retry ? m_retry_timer : m_hang_timer;
    if (!id)
        return;
    KillTimer(nullptr, id);
    timer_owners().erase(id);
    id = 0;
}

void CALLBACK Webview2Recovery::on_timer(HWND, UINT, UINT_PTR id, DWORD) {
    // The machine's timers are one-shot; Win32's repeat until killed.
    KillTimer(nullptr, id);
    auto it = timer_owners().find(id);
    if (it == timer_owners().end())
        return;
    const TimerOwner owner = it->second;
    timer_owners().erase(it);
    UINT_PTR& slot = owner.timer == Machine::Timer::Retry ? owner.recovery->m_retry_timer
                                                          : owner.recovery->m_hang_timer;
    slot = 0;
    owner.recovery->apply(owner.recovery->m_machine.on_timer(owner.timer));
}

void Webview2Recovery::show_offer(bool on) {
    m_offer_wanted = on;
    if (!on) {
        // Taken back by the machine (the page answered, or its process ended): the dialog goes
        // without an answer.
        if (m_offer_window)
            PostMessageW(m_offer_window, TDM_CLICK_BUTTON, IDCANCEL, 0);
        return;
    }
    if (m_offer_running)
        return;
    m_offer_running = true;
    auto job = [alive = std::weak_ptr<Webview2Recovery*>(m_alive)] {
        auto self = alive.lock();
        if (self && *self)
            (*self)->run_offer();
    };
    if (m_post)
        m_post(std::move(job));
    else
        job();
}

HRESULT CALLBACK Webview2Recovery::on_offer_event(HWND dialog, UINT notification, WPARAM, LPARAM,
                                                  LONG_PTR data) {
    auto* alive = reinterpret_cast<std::shared_ptr<Webview2Recovery*>*>(data);
    Webview2Recovery* self = alive ? **alive : nullptr;
    if (notification == TDN_CREATED && self) {
        self->m_offer_window = dialog;
        // Taken back before the dialog was up.
        if (!self->m_offer_wanted)
            PostMessageW(dialog, TDM_CLICK_BUTTON, IDCANCEL, 0);
    } else if (notification == TDN_DESTROYED && self) {
        self->m_offer_window = nullptr;
    }
    return S_OK;
}

void Webview2Recovery::run_offer() {
    if (!m_offer_wanted) {
        m_offer_running = false;
        return;
    }
    const TASKDIALOG_BUTTON buttons[] = {{kButtonWait, L"&Wait"}, {kButtonReload, L"&Reload"}};
    // The dialog is a window of its own, owned by the page's window: the page's drawing has
    // stopped, and the system keeps a separate window usable whatever the view does.
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof(config);
    config.hwndParent = m_target.owner();
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
    config.pszWindowTitle = L"This page isn't responding";
    config.pszMainIcon = TD_WARNING_ICON;
    config.pszMainInstruction = L"This page isn't responding";
    config.pszContent = L"You can wait for it to answer, or reload it. Reloading loses what the "
                        L"page has not saved.";
    config.cButtons = ARRAYSIZE(buttons);
    config.pButtons = buttons;
    config.nDefaultButton = kButtonWait;
    config.pfCallback = &Webview2Recovery::on_offer_event;
    // The callback may run after this object is gone; it looks through its own copy.
    auto alive = std::make_shared<std::shared_ptr<Webview2Recovery*>>(m_alive);
    config.lpCallbackData = reinterpret_cast<LONG_PTR>(alive.get());
    int pressed = IDCANCEL;
    const HRESULT shown = TaskDialogIndirect(&config, &pressed, nullptr, nullptr);
    // Nothing of this object may be touched before the look: the window may have gone meanwhile.
    Webview2Recovery* self = **alive;
    if (!self)
        return;
    self->m_offer_running = false;
    self->m_offer_window = nullptr;
    // Closed because the machine took the offer back: no answer to give.
    if (!self->m_offer_wanted)
        return;
    // Closing the offer without an answer is waiting, as it is in browsers.
    const auto answer = SUCCEEDED(shown) && pressed == kButtonReload ? Machine::HangAnswer::Reload
                                                                     : Machine::HangAnswer::Wait;
    self->m_offer_wanted = false;
    self->apply(self->m_machine.on_hang_answer(answer));
}

} // namespace velmora::shell::win32
