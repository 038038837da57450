// The WebView2 host against a fake engine: what it asks of WebView2 when a window gets its web
// view, and how it treats what pages send.

#include "config/app_config.hpp"
#include "shell/app_core.hpp"
#include "shell/win32/webview2_host.hpp"

#include "../unit/support/fake_backend.hpp"
#include "network_fakes.hpp"
#include "webview2_fakes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <filesystem>

namespace velmora::testing::webview2 {

// --- the fake engine's message-loop completions ---

namespace {
// The first message number of the range Windows leaves to applications, so it does not clash with
// the system messages the window also receives.
constexpr UINT kRunJob = WM_APP + 1;
// Jobs waiting for the message loop, oldest first. There is one posted kRunJob message for each
// entry, and no lock, so queueing and running have to happen on the same thread.
std::deque<std::function<void()>>& jobs() {
    static std::deque<std::function<void()>> queue;
    return queue;
}
LRESULT CALLBACK job_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // The messages sent while the window is being created arrive here too, and creation fails if
    // they do not get their default answer.
    if (message != kRunJob)
        return DefWindowProcW(window, message, wparam, lparam);
    // The job leaves the queue before it runs. It may queue another job or pump messages itself;
    // if it were still at the front then, a nested kRunJob would take the same entry again.
    auto job = std::move(jobs().front());
    jobs().pop_front();
    job();
    return 0;
}
HWND job_window() {
    // Registered and created once, on first use. A message window belongs to the thread that
    // creates it, so jobs run only while that thread pumps its messages.
    static HWND window = [] {
        WNDCLASSW kind{};
        kind.lpfnWndProc = job_window_proc;
        kind.hInstance = GetModuleHandleW(nullptr);
        kind.lpszClassName = L"velmora-fake-engine";
        RegisterClassW(&kind);
        // HWND_MESSAGE makes a message-only window: it is not visible, has no place on the desktop
        // and gets no broadcasts.
        return CreateWindowExW(0, kind.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               kind.hInstance, nullptr);
    }();
    return window;
}
} // namespace

void FakeWebView::post_later(std::function<void()> job) {
    // The job is queued before its message is posted, because the window procedure takes the front
    // entry without checking for an empty queue.
    jobs().push_back(std::move(job));
    PostMessageW(job_window(), kRunJob, 0, 0);
}

namespace {

using Json = nlohmann::json;
using shell::PageMessage;
using shell::Responder;
using velmora::win32::to_utf8;
using velmora::win32::to_wide;

// Gate configures this same origin as the program's site, so pages under it are the ones its
// policy admits.
constexpr const char* kSite = "https://learn.dunel.example";
constexpr const char* kBridge = "window.velmoraDesktop = {};";

// The window's side: records what the view reports, and hands page calls to `calls`.
struct Client final : shell::win32::WebViewClient {
    // Empty unless a test sets it. The message is then only recorded, and its responder is dropped
    // unanswered.
    std::function<void(const PageMessage&, Responder)> calls;
    std::vector<PageMessage> received;
    std::vector<bool> fullscreen;
    std::vector<bool> title_bar;
    int documents = 0;

    // The message is recorded before it is handed on, so `received` shows what got past the view
    // even when the policy gate later refuses it.
    void on_page_call(const PageMessage& message, Responder responder) override {
        received.push_back(message);
        if (calls)
            calls(message, std::move(responder));
    }
    void on_document_changed() override { ++documents; }
    void on_fullscreen_requested(bool value) override { fullscreen.push_back(value); }
    // Yes for any origin, so nothing in these tests is held back by the window's own answer.
    bool page_may_control_window(const std::string&) const override { return true; }
    void on_title_bar_lent(bool lent) override { title_bar.push_back(lent); }
};

// A real window, since the view sizes itself from its client area. It is created without
// WS_VISIBLE and so does not appear on screen during a run.
struct Parent {
    HWND window = CreateWindowExW(0, L"STATIC", L"parent", WS_OVERLAPPEDWINDOW, 0, 0, 640, 480,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ~Parent() { DestroyWindow(window); }
};

// Empties what an earlier run left under this name and returns the path without creating it. A
// test that then finds the folder knows that building the view made it. Hosts alive at the same
// time need different names.
std::filesystem::path scratch_folder(const char* name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    auto folder = std::filesystem::path(temp) / L"velmora-webview2-test" / to_wide(name);
    std::filesystem::remove_all(folder);
    return folder;
}

// A factory on the fake engine, with one window's view built or its failure kept.
struct Host {
    // Members are destroyed in reverse order, so the view and the factory go before the network
    // list, window, client and engine they were given. Keep the engine, client and parent declared
    // ahead of them.
    Engine engine;
    Client client;
    Parent parent;
    int dialogs = 0;
    HWND dialog_owner = nullptr;
    std::vector<std::string> served;
    // The network list manager the factory's watch subscribes to.
    ComRef<FakeNetworkList> network = ComRef<FakeNetworkList>::adopt(new FakeNetworkList);
    std::unique_ptr<shell::win32::WebViewFactory> factory;
    // Starts as an error, so a Host made with build = false has no view until the test calls
    // create().
    Result<std::unique_ptr<shell::win32::WebViewHost>> view = make_error("not built");

    // Pass build = false when the engine's results or main_queue must be set before a view is
    // created. The callbacks below capture `this`, so a Host has to stay where it was constructed.
    explicit Host(const char* name, bool build = true) {
        shell::win32::Webview2Setup setup;
        // The last path component is the program's identifier; the scratch folder above it keeps
        // tests apart from each other and from a real profile.
        setup.environment.user_data_folder = scratch_folder(name) / L"com.dunel.velmora";
        setup.environment.additional_browser_arguments = shell::win32::browser_arguments();
        setup.environment.language = L"de-AT";
        setup.create_environment = fake_creator(engine);
        // Stands in for the modal dialog, which would block the run, and keeps the count and the
        // owner for the tests to check.
        setup.show_runtime_missing = [this](HWND owner) {
            ++dialogs;
            dialog_owner = owner;
        };
        setup.local_origin = "http://offline.localhost";
        setup.serve_local = [this](std::string_view uri) -> Result<config::LocalResponse> {
            served.emplace_back(uri);
            // An address containing "broken" plays content that cannot be served, which the view
            // has to turn into a 404. Any other address gets the same small document, whatever its
            // path.
            if (uri.find("broken") != std::string_view::npos)
                return make_error("no such content");
            config::LocalResponse answer;
            answer.content_type = "text/html";
            answer.headers = {{"Content-Type", "text/html"},
                              {"Access-Control-Allow-Origin", "http://offline.localhost"}};
            answer.body = "<p>offline</p>\n";
            return answer;
        };
        setup.shell_script = "window.__velmoraShell = {};";
        setup.network_list = source_of(static_cast<IConnectionPointContainer*>(network.get()));
        // Takes the setup by move, so every option has to be filled in before this line.
        factory = shell::win32::make_webview2_factory(std::move(setup));
        if (build)
            view = create();
    }

    // Jobs the view queued for the main thread, when the test asks for a queue.
    std::optional<std::deque<std::function<void()>>> main_queue;

    // Each call builds one more view on the same factory, parent window and client. The engine
    // keeps only the newest view's handlers, so a test with two windows must copy the first one's
    // before calling this again.
    Result<std::unique_ptr<shell::win32::WebViewHost>> create() {
        shell::win32::WebViewSpec spec;
        spec.label = "main";
        spec.initialization_scripts = {kBridge};
        // Read only at creation. Without a queue a page call is served before the posting helper
        // returns, which is why most tests can check results on the next line.
        if (main_queue)
            spec.post_to_main = [this](std::function<void()> job) {
                main_queue->push_back(std::move(job));
            };
        return factory->create(parent.window, spec, client);
    }
    // Only valid once view.ok() has been checked, as each test does first.
    shell::win32::WebViewHost& host() { return *view.value(); }
};

// A page's message, as the page-side script posts it.
std::wstring call_text(int id, const std::string& command, const std::string& args = "{}") {
    // `args` travels as a string holding JSON text, not as a nested object. For example
    // call_text(7, "window_minimize") gives
    // {"args":"{}","cmd":"window_minimize","id":7,"overCap":false}.
    return to_wide(Json{{"id", id}, {"cmd", command}, {"args", args}, {"overCap", false}}.dump());
}

// Calls the handler the view registered directly, with `source` as the posting document's address.
// No message loop is involved.
void post_from_top(Engine& engine, const std::wstring& source, const std::wstring& text) {
    auto args =
        ComRef<ICoreWebView2WebMessageReceivedEventArgs>::adopt(new FakeMessageArgs(source, text));
    engine.messages->Invoke(engine.view.get(), args.get());
}

// Frames have a message handler of their own, registered when the view learns of the frame, so
// add_frame() must have announced it first.
void post_from_frame(FakeFrame& frame, const std::wstring& source, const std::wstring& text) {
    auto args =
        ComRef<ICoreWebView2WebMessageReceivedEventArgs>::adopt(new FakeMessageArgs(source, text));
    frame.messages->Invoke(&frame, args.get());
}

// A frame the engine announces as a child of the top-level document (or of `parent`).
ComRef<FakeFrame> add_frame(Engine& engine, FakeFrame* parent = nullptr) {
    // The caller keeps the returned reference: it is needed to post from the frame and to read the
    // answers sent to it.
    auto frame = ComRef<FakeFrame>::adopt(new FakeFrame);
    auto args =
        ComRef<ICoreWebView2FrameCreatedEventArgs>::adopt(new FakeFrameCreatedArgs(frame.get()));
    // A nested frame is announced through its parent's own handler, not the top-level view's, so
    // the view must be listening on every frame it is told about.
    if (parent)
        parent->children->Invoke(parent, args.get());
    else
        engine.frame_created->Invoke(engine.view.get(), args.get());
    return frame;
}

// Throws, and so fails the test, when the posted text is not JSON or is not a reply.
Json reply_of(const std::wstring& posted) {
    return Json::parse(to_utf8(posted)).at("__velmoraReply");
}

// The fake engine stores the options object it is handed, so this pins each value the program
// passes, including those that equal WebView2's defaults. A change to any option has to be made
// here as well.
TEST(Webview2Host, creates_the_environment_with_the_programs_options) {
    Host host("environment");
    ASSERT_TRUE(host.view.ok()) << host.view.error().message;
    const auto& o = host.engine.options;
    // With no browser folder given, WebView2 uses the runtime installed on the machine and not one
    // shipped with the program.
    EXPECT_FALSE(host.engine.browser_folder_given);
    EXPECT_TRUE(std::filesystem::is_directory(host.engine.user_data_folder))
        << "the profile folder is created before the engine starts";
    EXPECT_TRUE(host.engine.user_data_folder.ends_with(L"\\com.dunel.velmora"));
    EXPECT_EQ(to_utf8(o.arguments),
              "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
              "--autoplay-policy=no-user-gesture-required");
    EXPECT_EQ(o.language, L"de-AT");
    // The browser version of the SDK headers the host is compiled against, as the SDK states it.
    EXPECT_EQ(o.target_version, std::wstring(VELMORA_WEBVIEW2_TARGET_VERSION));
    EXPECT_EQ(o.single_sign_on, FALSE);
    EXPECT_EQ(o.exclusive_access, FALSE);
    EXPECT_EQ(o.crash_reporting, FALSE);
    EXPECT_EQ(o.tracking, TRUE);
    EXPECT_EQ(o.extensions, FALSE);
    // No custom scheme is registered: local content is served under an ordinary http origin,
    // through a resource filter.
    EXPECT_EQ(o.schemes, 0u);
    EXPECT_EQ(o.search_kind, COREWEBVIEW2_CHANNEL_SEARCH_KIND_MOST_STABLE);
    // Every release channel may be used. Together with the search kind above, a stable runtime is
    // preferred and canary is the last resort.
    EXPECT_EQ(o.channels,
              COREWEBVIEW2_RELEASE_CHANNELS_STABLE | COREWEBVIEW2_RELEASE_CHANNELS_BETA |
                  COREWEBVIEW2_RELEASE_CHANNELS_DEV | COREWEBVIEW2_RELEASE_CHANNELS_CANARY);
    EXPECT_EQ(o.scroll_bar_style, COREWEBVIEW2_SCROLLBAR_STYLE_DEFAULT);
}

// The Host constructor built the first view, so the second create() must add a controller but no
// environment.
TEST(Webview2Host, every_window_shares_one_environment_and_profile) {
    Host host("shared");
    ASSERT_TRUE(host.view.ok()) << host.view.error().message;
    auto second = host.create();
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(host.engine.environments_created, 1);
    EXPECT_EQ(host.engine.controllers_created, 2);
}

TEST(Webview2Host, the_environment_takes_the_users_interface_language_and_local_data_folder) {
    // The first switch, --disable-features with its three names, is 62 characters long (19 + 9 + 1
    // + 9 + 1 + 23). Finding the space at index 62 shows that the two switches are separated and
    // that no other switch stands between them.
    EXPECT_EQ(shell::win32::browser_arguments().find(L" --autoplay-policy"), 62u);
    wchar_t expected[LOCALE_NAME_MAX_LENGTH] = {};
    // Works out the expected name by another route, from the numeric language identifier. It is
    // the interface language, not the regional format, that counts; neutral names are allowed so
    // that a language without a region still converts.
    ASSERT_NE(LCIDToLocaleName(MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT), expected,
                               LOCALE_NAME_MAX_LENGTH, LOCALE_ALLOW_NEUTRAL_NAMES),
              0);
    EXPECT_EQ(shell::win32::user_interface_language(), expected);

    auto settings = shell::win32::make_environment_settings("com.dunel.velmora");
    ASSERT_TRUE(settings.ok()) << settings.error().message;
    wchar_t local[MAX_PATH] = {};
    // Zero means the variable is not set, and the comparison below would then have nothing to
    // compare with.
    ASSERT_NE(GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH), 0u);
    EXPECT_EQ(settings->user_data_folder, std::filesystem::path(local) / L"com.dunel.velmora");
}

TEST(Webview2Host, builds_the_controller_visible_over_the_window_with_a_persistent_profile) {
    Host host("controller");
    ASSERT_TRUE(host.view.ok()) << host.view.error().message;
    // The 640 by 480 of the parent is its outer size; the view must fill the smaller area inside
    // the border and caption.
    RECT client{};
    GetClientRect(host.parent.window, &client);
    EXPECT_EQ(host.engine.parent, host.parent.window);
    // The optional tells a flag set to FALSE from one that was not set at all. The program has to
    // state it, because a private profile would lose sign-ins when it closes.
    EXPECT_EQ(host.engine.private_mode, std::optional<BOOL>(FALSE));
    EXPECT_FALSE(host.engine.profile_name_set);
    EXPECT_EQ(host.engine.visible, TRUE);
    EXPECT_TRUE(EqualRect(&host.engine.bounds, &client));
    EXPECT_EQ(host.engine.allow_external_drop, FALSE) << "dropped files must not reach the page";
}

// The engine notes each setter call as text. Comparing the whole list catches a missing, an extra
// and a reordered setting, so a new setting must be added here at its place.
TEST(Webview2Host, applies_the_web_view_settings_in_order) {
    Host host("settings");
    ASSERT_TRUE(host.view.ok()) << host.view.error().message;
    const std::vector<std::string> expected = {
        "IsStatusBarEnabled=false",
        "AreDefaultContextMenusEnabled=true",
        "IsZoomControlEnabled=false",
        "AreDevToolsEnabled=false",
        "IsScriptEnabled=true",
        "IsGeneralAutofillEnabled=true",
        "IsPinchZoomEnabled=false",
        "IsSwipeNavigationEnabled=false",
        // Drag regions wait for a navigation to a page that may control the window.
        "IsNonClientRegionSupportEnabled=false",
        "IsWebMessageEnabled=true",
    };
    EXPECT_EQ(host.engine.settings, expected);
}

TEST(Webview2Host, adds_the_scripts_for_top_level_documents_before_the_first_navigation) {
    Host host("scripts");
    ASSERT_TRUE(host.view.ok()) << host.view.error().message;
    // One script from the factory's setup and one from the window's spec, in that order, so the
    // window's script can rely on the shell's.
    ASSERT_EQ(host.engine.scripts.size(), 2u);
    EXPECT_TRUE(host.engine.navigations.empty())
        << "create() leaves the first navigation to the window";
    // WebView2 runs such scripts in child frames as well, so the script itself has to check that
    // it is in the top-level document. The origin test keeps the bridge out of the offline page.
    const std::wstring guard =
        L"if (window === window.top && location.origin !== \"http://offline.localhost\") {\n";
    // The line break before the closing brace matters: without it a script ending in a line
    // comment would swallow the brace.
    EXPECT_EQ(host.engine.scripts[0], guard + L"window.__velmoraShell = {};\n}\n");
    EXPECT_EQ(host.engine.scripts[1], guard + to_wide(kBridge) + L"\n}\n");

    ASSERT_TRUE(host.host().navigate(std::string(kSite) + "/auth").ok());
    EXPECT_EQ(host.engine.navigations,
              std::vector<std::wstring>{L"https://learn.dunel.example/auth"});
}

TEST(Webview2Host, refuses_new_windows_and_registers_no_other_request_handler) {
    Host host("requests");
    ASSERT_TRUE(host.view.ok()) << host.view.error().message;
    auto args = ComRef<FakeNewWindowArgs>::adopt(new FakeNewWindowArgs);
    ASSERT_TRUE(host.engine.new_window);
    host.engine.new_window->Invoke(host.engine.view.get(), args.get());
    // Marked as handled but with no window supplied, the request ends there and the engine opens
    // no window of its own.
    EXPECT_EQ(args->handled, TRUE);
    EXPECT_FALSE(args->window_given);
    EXPECT_EQ(host.engine.download_handlers, 0);
    EXPECT_EQ(host.engine.permission_handlers, 0);
    // The one navigation handler decides drag regions; it cancels nothing.
    EXPECT_EQ(host.engine.navigation_handlers, 1);
}

TEST(Webview2Host, answers_every_request_to_the_local_content_origin_itself) {
    Host host("local");
    ASSERT_TRUE(host.view.ok()) << host.view.error().message;
    // The filter covers every path of the origin, all resource contexts and all sources:
    // 4294967295 is 0xFFFFFFFF, every source bit set. Requests made by frames therefore reach the
    // handler too.
    EXPECT_EQ(host.engine.filters, std::vector<std::wstring>{
                                       L"http://offline.localhost/* context=0 sources=4294967295"});
    struct Case {
        const wchar_t* uri;
        int status; // 0: not answered by the host
    };
    const Case cases[] = {
        {L"http://offline.localhost/", 200},
        {L"http://offline.localhost/deep/path/page?query=1#part", 200},
        {L"http://offline.localhost/broken", 404},
        {L"https://offline.localhost/", 0},
        {L"http://offline.localhost.evil.example/", 0},
    };
    for (const auto& c : cases) {
        auto args = ComRef<FakeResourceArgs>::adopt(new FakeResourceArgs(c.uri));
        // The handler is called directly, past the filter, so it must judge the address itself.
        host.engine.resources->Invoke(host.engine.view.get(), args.get());
        SCOPED_TRACE(to_utf8(c.uri));
        // Leaving the response unset lets the engine carry on with the request as usual.
        if (c.status == 0) {
            EXPECT_FALSE(args->response);
            continue;
        }
        ASSERT_TRUE(args->response);
        auto* response = static_cast<FakeResponse*>(args->response.get());
        EXPECT_EQ(response->status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(response->body, "<p>offline</p>\n");
            // Headers are passed as one text, each line ended by CR LF, in the order the content
            // source listed them.
            EXPECT_EQ(response->headers,
                      L"Content-Type: text/html\r\n"
                      L"Access-Control-Allow-Origin: http://offline.localhost\r\n");
        } else {
            EXPECT_TRUE(response->body.empty());
        }
    }
}

TEST(Webview2Host, follows_the_pages_full_screen_requests_and_new_documents) {
    Host host("fullscreen");
    ASSERT_TRUE(host.view.ok()) << host.view.error().message;
    // The event carries no arguments here, so the view has to ask the engine for the current
    // state. One event reports both entering and leaving full screen.
    host.engine.contains_fullscreen = TRUE;
    host.engine.fullscreen->Invoke(host.engine.view.get(), nullptr);
    host.engine.contains_fullscreen = FALSE;
    host.engine.fullscreen->Invoke(host.engine.view.get(), nullptr);
    EXPECT_EQ(host.client.fullscreen, (std::vector<bool>{true, false}));
    host.engine.content_loading->Invoke(host.engine.view.get(), nullptr);
    EXPECT_EQ(host.client.documents, 1);
}

TEST(Webview2Host, a_top_level_load_that_cannot_reach_the_site_shows_the_offline_page_framed) {
    struct Case {
        const char* name;
        BOOL success;
        COREWEBVIEW2_WEB_ERROR_STATUS status;
        bool offline;
    };
    // Connection, name and certificate failures all count as not reaching the site. A cancelled
    // load does not: it also happens when another navigation replaces it, and the offline page
    // would then push that one aside.
    const Case cases[] = {
        {"cannot-connect", FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT, true},
        {"name-not-resolved", FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED, true},
        {"certificate-expired", FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED, true},
        {"cancelled", FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, false},
        {"loaded", TRUE, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, false},
    };
    for (const auto& c : cases) {
        // A fresh Host for each case, because the engine's list of navigations and the client's
        // records only grow. The case name also serves as the profile folder's name.
        Host host(c.name);
        ASSERT_TRUE(host.view.ok()) << host.view.error().message;
        ASSERT_TRUE(host.host().navigate(std::string(kSite) + "/app").ok());
        ASSERT_TRUE(host.engine.navigation_completed) << c.name;
        auto args = ComRef<FakeNavigationCompletedArgs>::adopt(
            new FakeNavigationCompletedArgs(c.success, c.status));
        host.engine.navigation_completed->Invoke(host.engine.view.get(), args.get());
        std::vector<std::wstring> expected = {to_wide(std::string(kSite) + "/app")};
        // The offline page is an ordinary second navigation, so it appears in the list after the
        // address that failed.
        if (c.offline)
            expected.push_back(L"http://offline.localhost/");
        EXPECT_EQ(host.engine.navigations, expected) << c.name;
        // The offline page borrows the title bar, reported once as true. In the other cases the
        // client must hear nothing, not even false.
        EXPECT_EQ(host.client.title_bar, c.offline ? std::vector<bool>{true} : std::vector<bool>{})
            << c.name;
    }
}

// A top-level navigation of `view` that could not reach the site.
void fail_to_connect(const ComRef<ICoreWebView2NavigationCompletedEventHandler>& completed,
                     const ComRef<ICoreWebView2>& view) {
    // The handler and view are parameters because the engine holds only the newest window's, and a
    // test with two windows has to fail each one separately.
    auto args = ComRef<FakeNavigationCompletedArgs>::adopt(
        new FakeNavigationCompletedArgs(FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT));
    completed->Invoke(view.get(), args.get());
}

TEST(Webview2Host, a_network_change_tries_the_site_again_at_once_in_every_window_offline) {
    Host host("network");
    ASSERT_TRUE(host.view.ok()) << host.view.error().message;
    // Counts subscriptions to the fake network list; it must stay at 1 after the second window is
    // built.
    EXPECT_EQ(host.network->advised, 1) << "the first window starts the network watch";
    // The engine's handlers and view of each window, kept before the next one replaces them.
    const auto first_completed = host.engine.navigation_completed;
    const auto first_view = host.engine.view;
    auto second = host.create();
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(host.network->advised, 1) << "one watch for every window of the program";
    const auto second_completed = host.engine.navigation_completed;
    const auto second_view = host.engine.view;

    const std::wstring app = to_wide(std::string(kSite) + "/app");
    const std::wstring play = to_wide(std::string(kSite) + "/play/7");
    const std::wstring offline = L"http://offline.localhost/";
    ASSERT_TRUE(host.host().navigate(to_utf8(app)).ok());
    // Different addresses for the two windows, so the retries below show that each one remembers
    // its own.
    ASSERT_TRUE(second.value()->navigate(to_utf8(play)).ok());
    fail_to_connect(first_completed, first_view);
    fail_to_connect(second_completed, second_view);
    ASSERT_EQ(host.engine.navigations, (std::vector<std::wstring>{app, play, offline, offline}));

    // Both windows wait on the offline page for their next retry; the change comes first.
    host.engine.navigations.clear();
    ASSERT_TRUE(host.network->change(NLM_CONNECTIVITY_IPV4_INTERNET));
    // The retry goes to the address that failed, not to the offline page, which is the last one
    // each view was sent to.
    EXPECT_EQ(host.engine.navigations, (std::vector<std::wstring>{app, play}))
        << "each window tries its own address again at once";

    // The attempts fail: both windows are back on the offline page, waiting again.
    fail_to_connect(first_completed, first_view);
    fail_to_connect(second_completed, second_view);
    ASSERT_EQ(host.engine.navigations, (std::vector<std::wstring>{app, play, offline, offline}));

    // The watch ends with the factory; a change the manager still delivers reaches no window.
    auto events =
        host.network->sink.query<INetworkListManagerEvents>(IID_INetworkListManagerEvents);
    // Holds its own reference to the subscriber. The network list drops its reference when the
    // watch ends, and the late call below still needs an object to reach.
    ASSERT_TRUE(events);
    // Both views are still open here. Ending the watch must unsubscribe and also cut the
    // subscriber off from the windows, since a notification already under way can arrive after
    // unsubscribing.
    host.factory.reset();
    EXPECT_EQ(host.network->unadvised, 1);
    EXPECT_FALSE(host.network->sink);
    host.engine.navigations.clear();
    events->ConnectivityChanged(NLM_CONNECTIVITY_IPV4_INTERNET);
    EXPECT_TRUE(host.engine.navigations.empty());
}

TEST(Webview2Host, a_network_change_leaves_alone_a_window_that_is_not_offline_or_has_closed) {
    Host host("network-alone");
    ASSERT_TRUE(host.view.ok()) << host.view.error().message;
    const auto first_completed = host.engine.navigation_completed;
    const auto first_view = host.engine.view;
    auto second = host.create();
    ASSERT_TRUE(second.ok()) << second.error().message;
    const auto second_completed = host.engine.navigation_completed;
    const auto second_view = host.engine.view;

    // The first window is on its way to the app; the second one goes offline and then closes.
    ASSERT_TRUE(host.host().navigate(std::string(kSite) + "/app").ok());
    ASSERT_TRUE(second.value()->navigate(std::string(kSite) + "/play/7").ok());
    fail_to_connect(second_completed, second_view);
    // Closed while waiting on the offline page: the view must drop out of the retries, or the
    // change would navigate a closed view.
    second.value()->close();
    // Drops the navigations made so far (/app, /play/7 and the offline page), so whatever appears
    // next was caused by the network change.
    host.engine.navigations.clear();
    ASSERT_TRUE(host.network->change());
    EXPECT_TRUE(host.engine.navigations.empty());

    // The first window is still listening.
    fail_to_connect(first_completed, first_view);
    // Clears the move to the offline page, leaving only the retry to be counted.
    host.engine.navigations.clear();
    ASSERT_TRUE(host.network->change());
    EXPECT_EQ(host.engine.navigations,
              std::vector<std::wstring>{to_wide(std::string(kSite) + "/app")});
}

TEST(Webview2Host, a_missing_runtime_shows_the_dialog_once_and_fails_the_window) {
    // The engine can report a missing runtime in two places: as the result of the creation call
    // itself, or later through its completion handler. Both must lead to the same error and a
    // single dialog.
    for (bool at_completion : {false, true}) {
        // Not built yet, because the failure has to be set on the engine before the first
        // create().
        Host host(at_completion ? "missing-late" : "missing", false);
        (at_completion ? host.engine.completion_result : host.engine.create_result) =
            shell::win32::kRuntimeMissing;
        auto view = host.create();
        ASSERT_FALSE(view.ok());
        EXPECT_EQ(view.error().message, shell::win32::kRuntimeMissingError);
        EXPECT_EQ(host.dialogs, 1);
        EXPECT_EQ(host.dialog_owner, host.parent.window);
        EXPECT_EQ(host.engine.controllers_created, 0);
    }
}

TEST(Webview2Host, another_engine_failure_fails_the_window_without_the_dialog) {
    Host host("failure", false);
    // A failure other than the missing runtime. The dialog would mislead the user here, so only
    // the error is returned.
    host.engine.create_result = E_ACCESSDENIED;
    auto view = host.create();
    ASSERT_FALSE(view.ok());
    EXPECT_NE(view.error().message.find("did not start"), std::string::npos)
        << view.error().message;
    EXPECT_EQ(host.dialogs, 0);
}

// --- page calls through the program's gate ---

// The application core with the main window registered; page calls from the view go through its
// policy gate to a command handler that records what reaches it.
struct Gate {
    // Not owned: the core takes over the backend, and this pointer is good only as long as the
    // core lives.
    FakeBackend* backend = nullptr;
    std::shared_ptr<shell::AppCore> core;
    std::vector<std::string> handled;

    Gate() {
        config::DeploymentSettings settings;
        settings.site_origin = kSite;
        settings.site_origin_www = "https://www.learn.dunel.example";
        settings.hosting_origin = "https://host.dunel.example";
        auto owned = std::make_unique<FakeBackend>();
        backend = owned.get();
        core = std::make_shared<shell::AppCore>(
            config::make_app_configuration(settings, "2.0.1").value(),
            std::vector<std::string>{"velmora"}, std::move(owned));
        // Runs only for calls the policy has admitted, so the size of `handled` tells admitted
        // from refused. Resolving with null gives the page an answer with ok set to true.
        core->set_command_handler([this](shell::AppHandle&, shell::CommandRequest& request) {
            handled.push_back(request.name);
            request.responder.resolve(nullptr);
            return true;
        });
        shell::WindowConfig main;
        // Must be the label connect() passes with each call, so that the call belongs to a window
        // the core knows.
        main.label = "main";
        EXPECT_TRUE(core->create_window(main).ok());
    }
    // The client keeps a pointer to this Gate. Tests declare the Gate before the Host, so it
    // outlives the view and the client.
    void connect(Client& client) {
        client.calls = [this](const PageMessage& message, Responder responder) {
            backend->attached->handle_page_call("main", message, std::move(responder));
        };
    }
};

TEST(Webview2Host, judges_each_call_by_the_origin_of_the_frame_that_posted_it) {
    enum class From { Top, Frame, NestedFrame };
    struct Case {
        const char* what;
        From from;
        const wchar_t* source;
        bool admitted;
    };
    // An origin is scheme, host and port together, so port 8443 and plain http are refused
    // although the host is right. The www site is admitted because it is configured separately. A
    // frame counts by its own address, whatever page surrounds it.
    const Case cases[] = {
        {"the site's top-level page", From::Top, L"https://learn.dunel.example/auth", true},
        {"the www site", From::Top, L"https://www.learn.dunel.example/x", true},
        {"another site on top", From::Top, L"https://evil.example/", false},
        {"the site on another port", From::Top, L"https://learn.dunel.example:8443/", false},
        {"plain http of the site", From::Top, L"http://learn.dunel.example/", false},
        {"a frame of the site", From::Frame, L"https://learn.dunel.example/embed", true},
        {"a frame of another site", From::Frame, L"https://ads.example/frame", false},
        {"an about:blank frame", From::Frame, L"about:blank", false},
        {"a data: frame", From::Frame, L"data:text/html,<p>x</p>", false},
        {"a nested frame of another site", From::NestedFrame, L"https://evil.example/", false},
        {"a nested frame of the site", From::NestedFrame, L"https://learn.dunel.example/in", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Gate gate;
        Host host("gate");
        ASSERT_TRUE(host.view.ok()) << host.view.error().message;
        gate.connect(host.client);
        // Both frames exist in every case, also when the top-level page posts, so that an answer
        // sent to the wrong place would be noticed.
        auto frame = add_frame(host.engine);
        auto nested = add_frame(host.engine, frame.get());
        FakeFrame* sender = c.from == From::Frame         ? frame.get()
                            : c.from == From::NestedFrame ? nested.get()
                                                          : nullptr;
        if (sender)
            post_from_frame(*sender, c.source, call_text(7, "window_minimize"));
        else
            post_from_top(host.engine, c.source, call_text(7, "window_minimize"));

        // The answer goes to the frame that asked, and to no other.
        auto& answers = sender ? sender->posted : host.engine.posted;
        ASSERT_EQ(answers.size(), 1u);
        // One answer in all three places together, so the one found above was not also sent
        // elsewhere.
        EXPECT_EQ(host.engine.posted.size() + frame->posted.size() + nested->posted.size(), 1u);
        Json reply = reply_of(answers[0]);
        EXPECT_EQ(reply.at("id"), 7);
        EXPECT_EQ(reply.at("ok"), c.admitted) << reply.dump();
        EXPECT_EQ(gate.handled.size(), c.admitted ? 1u : 0u);
        if (!c.admitted) {
            // A refused call is still answered, with an error naming the command, so the page is
            // not left waiting.
            EXPECT_EQ(reply.at("error"), "window_minimize not allowed by the access policy");
        }
    }
}

TEST(Webview2Host, refuses_a_call_whose_frame_cannot_be_established) {
    Gate gate;
    Host host("unknown-frame");
    ASSERT_TRUE(host.view.ok()) << host.view.error().message;
    gate.connect(host.client);
    auto frame = add_frame(host.engine);
    // The frame's document is gone, but a message it queued arrives afterwards.
    frame->destroyed->Invoke(frame.get(), nullptr);
    // Nobody is left to answer, so the message is dropped without a reply. The address is the
    // site's own, which shows that a good address alone is not enough once the frame is gone.
    post_from_frame(*frame.get(), L"https://learn.dunel.example/", call_text(1, "window_minimize"));
    // A source address that gives no origin at all.
    post_from_top(host.engine, L"not an address", call_text(2, "window_minimize"));
    EXPECT_TRUE(host.client.received.empty());
    EXPECT_TRUE(gate.handled.empty());
    // The single answer is the refusal of call 2, whose sender still exists. The client received
    // neither call, so the view refused it before the policy gate was asked.
    ASSERT_EQ(host.engine.posted.size(), 1u);
    EXPECT_EQ(reply_of(host.engine.posted[0]).at("ok"), false);
    EXPECT_TRUE(frame->posted.empty());
}

TEST(Webview2Host, ignores_messages_that_are_not_calls) {
    Host host("not-calls");
    ASSERT_TRUE(host.view.ok()) << host.view.error().message;
    // The plain texts fail at different steps: parsing, being an object, a numeric id, a command
    // that is text, and a command being present at all.
    const std::optional<std::wstring> texts[] = {
        std::nullopt, // a JSON value other than a string
        L"not json",
        L"[1,2]",
        L"{\"id\":\"x\",\"cmd\":\"window_minimize\"}",
        L"{\"id\":1,\"cmd\":{\"nested\":true}}",
        L"{\"id\":1}",
        // A well-formed call, but longer than the page-side script ever sends.
        call_text(1, "window_minimize", std::string(6 * shell::kMaxPageMessageBytes + 5000, 'a')),
    };
    for (const auto& text : texts) {
        auto args = ComRef<ICoreWebView2WebMessageReceivedEventArgs>::adopt(
            new FakeMessageArgs(L"https://learn.dunel.example/", text));
        host.engine.messages->Invoke(host.engine.view.get(), args.get());
    }
    EXPECT_TRUE(host.client.received.empty());
    // Unlike a call refused by policy, these get no answer at all.
    EXPECT_TRUE(host.engine.posted.empty());
}

TEST(Webview2Host, carries_the_call_as_the_gate_expects_it) {
    Host host("call-shape");
    ASSERT_TRUE(host.view.ok()) << host.view.error().message;
    post_from_top(host.engine, L"https://learn.dunel.example/play/1?x#y",
                  call_text(3, "launch_experience", "{\"id\":\"abc\"}"));
    post_from_top(
        host.engine, L"https://learn.dunel.example/",
        to_wide(
            Json{{"id", 4}, {"cmd", "window_minimize"}, {"args", ""}, {"overCap", true}}.dump()));
    ASSERT_EQ(host.client.received.size(), 2u);
    EXPECT_EQ(host.client.received[0].command, "launch_experience");
    EXPECT_EQ(host.client.received[0].origin, "https://learn.dunel.example");
    EXPECT_EQ(host.client.received[0].args, "{\"id\":\"abc\"}");
    EXPECT_FALSE(host.client.received[0].over_cap);
    // The page-side script sent no arguments and set overCap. The view must pass the flag on
    // rather than drop the call, or the gate could not tell it from a call with empty arguments.
    EXPECT_TRUE(host.client.received[1].over_cap);
}

TEST(Webview2Host, an_answer_settled_later_reaches_the_page_unless_the_view_has_closed) {
    Host host("later");
    ASSERT_TRUE(host.view.ok()) << host.view.error().message;
    std::vector<Responder> held;
    // Keeps the responders past the handler's return, as a long-running command does.
    host.client.calls = [&](const PageMessage&, Responder responder) { held.push_back(responder); };
    post_from_top(host.engine, L"https://learn.dunel.example/", call_text(1, "install_update"));
    post_from_top(host.engine, L"https://learn.dunel.example/", call_text(2, "install_update"));
    ASSERT_EQ(held.size(), 2u);
    // Settled in the order of arrival here; the id in the reply is what ties an answer to its
    // call.
    held[0].resolve(nullptr);
    ASSERT_EQ(host.engine.posted.size(), 1u);
    EXPECT_EQ(reply_of(host.engine.posted[0]), (Json{{"id", 1}, {"ok", true}, {"value", nullptr}}));

    host.host().close();
    EXPECT_TRUE(host.engine.closed);
    // Must do nothing: the engine's view is gone by now, and the count below stays at 1.
    held[1].reject("too late");
    EXPECT_EQ(host.engine.posted.size(), 1u);
}

// WebView2 does not raise further events while one of its handlers is running, so a command that
// pumps messages inside the handler could stall the page. The view therefore queues the call
// through post_to_main.
TEST(Webview2Host, serves_a_call_only_after_the_engines_event_handler_has_returned) {
    Host host("deferred", false);
    // The queue has to exist before create(), which looks for it only while filling in the spec.
    host.main_queue.emplace();
    host.view = host.create();
    ASSERT_TRUE(host.view.ok()) << host.view.error().message;
    post_from_top(host.engine, L"https://learn.dunel.example/", call_text(1, "launch_experience"));
    EXPECT_TRUE(host.client.received.empty()) << "served inside the engine's handler";
    ASSERT_EQ(host.main_queue->size(), 1u);
    // Runs the job without removing it, so the second call's job is found at the back further
    // down.
    host.main_queue->front()();
    ASSERT_EQ(host.client.received.size(), 1u);
    EXPECT_EQ(host.client.received[0].origin, "https://learn.dunel.example");

    // A view closed meanwhile serves nothing.
    post_from_top(host.engine, L"https://learn.dunel.example/", call_text(2, "launch_experience"));
    host.host().close();
    // The job was queued before the close, so it has to notice for itself, when it runs, that the
    // view is closed.
    host.main_queue->back()();
    EXPECT_EQ(host.client.received.size(), 1u);
}

TEST(Webview2Host, posts_program_events_to_the_top_level_document_as_data) {
    Host host("events");
    ASSERT_TRUE(host.view.ok()) << host.view.error().message;
    // The payload is JSON text carried as a string: the page gets "true" in quotes, not a boolean.
    host.host().post_event(42, "window:maximized", "true");
    // The backslash and u2028 are six plain characters of the payload, not a line separator. They
    // and the script tag must arrive unchanged, which works because the event is posted as a
    // message and not pasted into a script.
    host.host().post_event(43, "update:error", "\"</script>\\u2028\"");
    ASSERT_EQ(host.engine.posted.size(), 2u);
    EXPECT_EQ(Json::parse(to_utf8(host.engine.posted[0])),
              (Json{{"__velmoraEvent",
                     {{"handler", 42}, {"event", "window:maximized"}, {"payload", "true"}}}}));
    EXPECT_EQ(Json::parse(to_utf8(host.engine.posted[1])).at("__velmoraEvent").at("payload"),
              "\"</script>\\u2028\"");
}

} // namespace
} // namespace velmora::testing::webview2
