/*
 * Gathers the start options of the WebView2 environment and serves them to the engine as a COM
 * object. make_environment_settings collects the profile folder, the browser switches and the
 * interface language on top of the defaults in EnvironmentSettings, and passes on an error when
 * the folder cannot be found. make_environment_options then copies those settings into an
 * EnvironmentOptions object, whose getters and setters work on that copy alone. Its lifetime is
 * governed by COM reference counting. hresult_text turns a failed call's code into readable text
 * for error messages.
 */
#include "shell/win32/webview2_options.hpp"

#include <knownfolders.h>
#include <shlobj.h>

#include <system_error>

namespace velmora::shell::win32 {

namespace {

// Switches off WebView2's out-of-process UI surfaces and SmartScreen, which the web app has no
// use for, and lets media with sound start without a click.
constexpr std::wstring_view kDisabledFeatures =
    L"--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";
// The leading space separates this switch from the one before it, since browser_arguments joins
// the two strings with nothing in between.
constexpr std::wstring_view kAutoplay = L" --autoplay-policy=no-user-gesture-required";

// COM interfaces have no virtual destructor; the object ends itself in Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// One object answering every environment-options interface of the SDK. The engine queries the
// later interfaces itself; answering them all keeps each option where we put it rather than at
// whatever default a runtime version has.
class EnvironmentOptions final
    : public ComObject<EnvironmentOptions, ICoreWebView2EnvironmentOptions,
                       ICoreWebView2EnvironmentOptions2, ICoreWebView2EnvironmentOptions3,
                       ICoreWebView2EnvironmentOptions4, ICoreWebView2EnvironmentOptions5,
                       ICoreWebView2EnvironmentOptions6, ICoreWebView2EnvironmentOptions7,
                       ICoreWebView2EnvironmentOptions8> {
  public:
    explicit EnvironmentOptions(EnvironmentSettings settings) : m(std::move(settings)) {}

    // Each interface is a separate base with its own vtable pointer, so every branch has to cast
    // to exactly the interface asked for; handing out the address of another base would make the
    // caller run the wrong methods.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        // IUnknown is answered through the first interface each time: COM compares objects by
        // their IUnknown pointer, so it must be the same on every query.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions))
            *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
        else if (IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions2))
            *out = static_cast<ICoreWebView2EnvironmentOptions2*>(this);
        else if (IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions3))
            *out = static_cast<ICoreWebView2EnvironmentOptions3*>(this);
        else if (IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions4))
            *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
        else if (IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions5))
            *out = static_cast<ICoreWebView2EnvironmentOptions5*>(this);
        else if (IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions6))
            *out = static_cast<ICoreWebView2EnvironmentOptions6*>(this);
        else if (IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions7))
            *out = static_cast<ICoreWebView2EnvironmentOptions7*>(this);
        else if (IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions8))
            *out = static_cast<ICoreWebView2EnvironmentOptions8*>(this);
        else
            return E_NOINTERFACE;
        // Reached only when an interface matched: the pointer handed out is a reference of its
        // own, which the caller gives back with Release. An unknown interface leaves null in the
        // output and the count unchanged.
        AddRef();
        return S_OK;
    }

    // ICoreWebView2EnvironmentOptions
    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return co_string(m.additional_browser_arguments, value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
        // A null string is stored as an empty one, because a std::wstring cannot be assigned from
        // a null pointer.
        m.additional_browser_arguments = value ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override {
        return co_string(m.language, value);
    }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
        m.language = value ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return co_string(m.target_compatible_browser_version, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
        m.target_compatible_browser_version = value ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
        return get(m.allow_single_sign_on_using_os_primary_account, value);
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL value) override {
        // BOOL is an int, the field a bool: any nonzero value is kept as true, so a 5 written here
        // is read back as 1.
        m.allow_single_sign_on_using_os_primary_account = value;
        return S_OK;
    }
    // ICoreWebView2EnvironmentOptions2
    HRESULT STDMETHODCALLTYPE get_ExclusiveUserDataFolderAccess(BOOL* value) override {
        return get(m.exclusive_user_data_folder_access, value);
    }
    HRESULT STDMETHODCALLTYPE put_ExclusiveUserDataFolderAccess(BOOL value) override {
        m.exclusive_user_data_folder_access = value;
        return S_OK;
    }
    // ICoreWebView2EnvironmentOptions3
    HRESULT STDMETHODCALLTYPE get_IsCustomCrashReportingEnabled(BOOL* value) override {
        return get(m.custom_crash_reporting, value);
    }
    HRESULT STDMETHODCALLTYPE put_IsCustomCrashReportingEnabled(BOOL value) override {
        m.custom_crash_reporting = value;
        return S_OK;
    }
    // ICoreWebView2EnvironmentOptions4: the program registers no scheme of its own.
    HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
        UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override {
        // Both outputs are checked before either is written, so a failing call changes nothing.
        if (!count || !registrations)
            return E_POINTER;
        *count = 0;
        *registrations = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
        // Refused rather than accepted and dropped, since the getter above reports an empty list
        // whatever is passed here.
        return E_NOTIMPL;
    }
    // ICoreWebView2EnvironmentOptions5
    HRESULT STDMETHODCALLTYPE get_EnableTrackingPrevention(BOOL* value) override {
        return get(m.tracking_prevention, value);
    }
    HRESULT STDMETHODCALLTYPE put_EnableTrackingPrevention(BOOL value) override {
        m.tracking_prevention = value;
        return S_OK;
    }
    // ICoreWebView2EnvironmentOptions6
    HRESULT STDMETHODCALLTYPE get_AreBrowserExtensionsEnabled(BOOL* value) override {
        return get(m.browser_extensions, value);
    }
    HRESULT STDMETHODCALLTYPE put_AreBrowserExtensionsEnabled(BOOL value) override {
        m.browser_extensions = value;
        return S_OK;
    }
    // ICoreWebView2EnvironmentOptions7
    HRESULT STDMETHODCALLTYPE
    get_ChannelSearchKind(COREWEBVIEW2_CHANNEL_SEARCH_KIND* value) override {
        return get(m.channel_search_kind, value);
    }
    HRESULT STDMETHODCALLTYPE
    put_ChannelSearchKind(COREWEBVIEW2_CHANNEL_SEARCH_KIND value) override {
        m.channel_search_kind = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReleaseChannels(COREWEBVIEW2_RELEASE_CHANNELS* value) override {
        return get(m.release_channels, value);
    }
    HRESULT STDMETHODCALLTYPE put_ReleaseChannels(COREWEBVIEW2_RELEASE_CHANNELS value) override {
        m.release_channels = value;
        return S_OK;
    }
    // ICoreWebView2EnvironmentOptions8
    HRESULT STDMETHODCALLTYPE get_ScrollBarStyle(COREWEBVIEW2_SCROLLBAR_STYLE* value) override {
        return get(m.scroll_bar_style, value);
    }
    HRESULT STDMETHODCALLTYPE put_ScrollBarStyle(COREWEBVIEW2_SCROLLBAR_STYLE value) override {
        m.scroll_bar_style = value;
        return S_OK;
    }

  private:
    // Shared by the getters of flags and enums: T comes from the field and Out from the caller's
    // pointer. The cast turns a bool into a BOOL (true becomes 1) and leaves an enum as it is.
    template <class T, class Out> static HRESULT get(T value, Out* out) {
        if (!out)
            return E_POINTER;
        *out = static_cast<Out>(value);
        return S_OK;
    }

    EnvironmentSettings m;
};

#pragma GCC diagnostic pop

} // namespace

std::wstring browser_arguments() {
    std::wstring arguments(kDisabledFeatures);
    arguments += kAutoplay;
    return arguments;
}

std::wstring user_interface_language() {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    // A language identifier with the default sort order forms a full locale identifier: Austrian
    // German, 0x0C07, becomes 0x00000C07 and is then named "de-AT".
    const LCID language = MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT);
    // Without the neutral-names flag, a language with no region would come back as a specific
    // locale, "de-DE" instead of "de". A return of 0 means failure.
    if (LCIDToLocaleName(language, name, LOCALE_NAME_MAX_LENGTH, LOCALE_ALLOW_NEUTRAL_NAMES) == 0)
        return {};
    return name;
}

Result<std::filesystem::path> webview_user_data_folder(const std::string& identifier) {
    PWSTR raw = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &raw);
    std::wstring base = SUCCEEDED(hr) && raw ? raw : L"";
    // Freed on success and failure alike, as the shell function requires; null is allowed. The
    // text has to be copied into base before this point.
    CoTaskMemFree(raw);
    if (FAILED(hr) || base.empty())
        return make_error("the local application-data folder is unknown: " + hresult_text(hr));
    // Only puts the path together; the folder is not created here.
    return std::filesystem::path(base) / to_wide(identifier);
}

Result<EnvironmentSettings> make_environment_settings(const std::string& identifier) {
    EnvironmentSettings settings;
    // The only step that can report an error: the switches are constant, and an unknown language
    // is just an empty string.
    VELMORA_TRY(settings.user_data_folder, webview_user_data_folder(identifier));
    settings.additional_browser_arguments = browser_arguments();
    settings.language = user_interface_language();
    return settings;
}

ComRef<ICoreWebView2EnvironmentOptions>
make_environment_options(const EnvironmentSettings& settings) {
    return ComRef<ICoreWebView2EnvironmentOptions>::adopt(
        static_cast<ICoreWebView2EnvironmentOptions*>(new EnvironmentOptions(settings)));
}

// --- text helpers of webview2_com.hpp ---

std::string hresult_text(HRESULT hr) {
    // System messages may end in a full stop and a line break, which are cut off so that the code
    // can follow: "Access is denied." with 0x80070005 becomes "Access is denied (0x80070005)".
    std::string text = std::system_category().message(static_cast<int>(hr));
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    // Holds "0x", eight hex digits and the terminating null, 11 characters in all.
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    // A code without any message text is shown alone, without parentheses.
    return text.empty() ? std::string(code) : text + " (" + code + ")";
}

} // namespace velmora::shell::win32
