#include "shell/gtk/automation.hpp"

#include "shell/gtk/gtk_window.hpp"

#include <array>
#include <charconv>
#include <string>

namespace velmora::shell::gtk {

namespace {

// Windows a driver asks for carry a label that no grant of the access policy names, so their
// pages are refused every command, as pages of an unknown window should be.
constexpr const char* kDriverWindowLabelPrefix = "automation-";
constexpr LogicalSize kDriverWindowSize{1280, 900};
constexpr const char* kTokenOwner = "velmora-automation";

struct ApplicationInfoUnref {
    void operator()(WebKitApplicationInfo* info) const { webkit_application_info_unref(info); }
};
using ApplicationInfoPtr = std::unique_ptr<WebKitApplicationInfo, ApplicationInfoUnref>;

// "2.0.1", "2.0.1-beta.2" or "2.1": the numeric release parts, missing ones as zero.
std::array<guint64, 3> release_numbers(const std::string& version) {
    std::array<guint64, 3> numbers{};
    const char* cursor = version.data();
    const char* end = version.data() + version.size();
    for (auto& number : numbers) {
        auto [next, error] = std::from_chars(cursor, end, number);
        if (error != std::errc() || next == end || *next != '.')
            break;
        cursor = next + 1;
    }
    return numbers;
}

} // namespace

// The token adopts the only reference to a plain object.
Automation::Automation(WebKitWebContext* context, CorePort* core)
    : m_context(context), m_core(core), m_token(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr))) {
    g_object_set_data(m_token.get(), kTokenOwner, this);
    webkit_web_context_set_automation_allowed(m_context, TRUE);
    g_signal_connect(m_context, "automation-started", G_CALLBACK(on_automation_started), this);
}

Automation::~Automation() {
    end_session();
    g_signal_handlers_disconnect_by_data(m_context, this);
    // Disconnects every view's close request.
    m_token.reset();
}

void Automation::adopt(GtkWebWindow& window) {
    if (!m_first_window_seen) {
        m_first_window_seen = true;
        m_first_window = window.weak_from_this();
    }
    // The driver's Close Window arrives as the view's close request; honoured like the window
    // manager's close button, so the program ends exactly as it would when its last window closes.
    g_signal_connect_object(window.web_view(), "close", G_CALLBACK(on_view_close), m_token.get(),
                            GConnectFlags(0));
}

void Automation::end_session() {
    if (m_session)
        g_signal_handlers_disconnect_by_data(m_session.get(), this);
    m_session.reset();
}

void Automation::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                       Automation* self) {
    // WebKit runs one session at a time; a new one replaces whatever is left of the last.
    self->end_session();
    self->m_session = retain(session);
    self->m_first_window_offered = false;

    const auto& config = self->m_core->config();
    ApplicationInfoPtr info(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), config.product_name.c_str());
    auto [major, minor, micro] = release_numbers(config.version);
    webkit_application_info_set_version(info.get(), major, minor, micro);
    webkit_automation_session_set_application_info(session, info.get());

    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
    g_signal_connect(session, "will-close", G_CALLBACK(on_session_will_close), self);
}

WebKitWebView* Automation::on_create_web_view(WebKitAutomationSession*, Automation* self) {
    // A session starts by asking for a browsing context: it gets the main window the program
    // opened by itself, so a test begins on the sign-in page as a user does.
    if (!self->m_first_window_offered) {
        self->m_first_window_offered = true;
        if (auto first = self->m_first_window.lock(); first && first->web_view())
            return first->web_view();
    }
    return self->open_driver_window();
}

WebKitWebView* Automation::open_driver_window() {
    WindowConfig config;
    config.label = kDriverWindowLabelPrefix + std::to_string(++m_driver_windows);
    config.url = "about:blank";
    config.title = m_core->config().product_name;
    config.inner_size = kDriverWindowSize;
    config.decorations = true;
    auto created = m_core->create_window(config);
    if (!created)
        return nullptr; // the driver reports that no browsing context could be created
    auto* window = dynamic_cast<GtkWebWindow*>(created->get());
    return window ? window->web_view() : nullptr;
}

void Automation::on_session_will_close(WebKitAutomationSession*, Automation* self) {
    self->end_session();
}

void Automation::on_view_close(WebKitWebView* view, GObject* token) {
    auto* self = static_cast<Automation*>(g_object_get_data(token, kTokenOwner));
    // Outside a session a page's window.close() keeps doing nothing, as in a normal build.
    if (!self->m_session)
        return;
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GTK_IS_WINDOW(toplevel))
        gtk_window_close(GTK_WINDOW(toplevel));
}

} // namespace velmora::shell::gtk
