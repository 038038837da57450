/*
 * Places a package as a Windows installer and starts it through the shell. prepare_installer lets
 * place_windows_installer rename or extract the package, has windows_installer_launch build the
 * program and parameter string, and stores both for start_installer. Text is UTF-8 while the
 * command is built and is converted to UTF-16 for the system calls.
 */
#include "update/installer.hpp"

#include "core/win32_support.hpp"
#include "update/zip_extract.hpp"

#include <objbase.h>
#include <shellapi.h>

#include <cstdlib>
#include <system_error>

namespace velmora::update {
namespace {

// Goes through the wide form because path.string() would use the active code page, which may lack
// some of the characters.
std::string path_text(const std::filesystem::path& path) {
    return velmora::win32::to_utf8(path.wstring());
}

// The verified package under the installer's own name, or the installer an archive holds.
Result<std::pair<std::filesystem::path, PackageKind>>
place_windows_installer(const InstallerRequest& request) {
    if (request.kind == PackageKind::Zip) {
        VELMORA_TRY(auto extracted, extract_zip(request.package, request.extract_folder));
        auto found = find_windows_installer_entry(extracted.top_level_files);
        if (!found)
            return make_error(kInstallerNotInArchive);
        // The kind comes from the entry found, not from the request: a Zip request yields Nsis or
        // Msi here, and the command line is built from that.
        return std::pair{request.extract_folder / velmora::win32::to_wide(found->first),
                         found->second};
    }
    if (request.kind != PackageKind::Nsis && request.kind != PackageKind::Msi)
        return make_error(kInvalidBinaryFormat);
    const auto installer =
        request.package.parent_path() / velmora::win32::to_wide(windows_installer_file_name(
                                            request.product, request.version, request.kind));
    // Without the replace flag the move would fail when a file of this name is already there, for
    // instance from an earlier attempt.
    if (!::MoveFileExW(request.package.c_str(), installer.c_str(), MOVEFILE_REPLACE_EXISTING))
        return make_error(velmora::win32::last_error_text());
    return std::pair{installer, request.kind};
}

std::string system_root() {
    const wchar_t* value = ::_wgetenv(L"SYSTEMROOT");
    return value ? velmora::win32::to_utf8(value) : std::string();
}

} // namespace

Result<PackageKind> installable_package_kind(std::span<const std::uint8_t> head) {
    return windows_package_kind(head);
}

InstallerTarget InstallerTarget::current() {
    InstallerTarget target;
    std::wstring buffer(32768, L'\0');
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // The call returns 0 on failure and the full buffer size when the path was cut; both end as an
    // empty string instead of a partial path. A path of 40 units gives 40 < 32768, and the buffer
    // shrinks to 40.
    buffer.resize(length < buffer.size() ? length : 0);
    target.executable = velmora::win32::to_utf8(buffer);
    target.pid = static_cast<pid_t>(::GetCurrentProcessId());
    return target;
}

bool can_replace_installation(const InstallerTarget&) {
    return true;
}

Result<InstallerLaunch> prepare_installer(const InstallerRequest& request) {
    VELMORA_TRY(const auto placed, place_windows_installer(request));
    const auto& [installer, kind] = placed;
    // Held in a variable so that the pointer passed below stays valid during the call; an empty
    // value is passed as null, which stands for an unset variable.
    const std::string root = system_root();
    const WindowsLaunch windows = windows_installer_launch(
        path_text(installer), kind, request.mode, request.relaunch, request.passed_args,
        request.installer_args, root.empty() ? nullptr : root.c_str());
    InstallerLaunch launch;
    launch.program = std::filesystem::path(velmora::win32::to_wide(windows.program));
    launch.parameters = windows.parameters;
    // For an MSI package this differs from `program`, which is then msiexec.
    launch.installer_file = installer;
    return launch;
}

Result<pid_t> start_installer(const InstallerLaunch& launch) {
    // The shell may hand the start to extensions that need COM on this thread.
    const HRESULT com =
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const std::wstring program = launch.program.wstring();
    const std::wstring parameters = velmora::win32::to_wide(launch.parameters);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // NOASYNC: the process ends right after a successful start, which must not cut the start
    // short. FLAG_NO_UI: a failure is reported to the page, not in a dialog of the shell's own.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.hwnd = nullptr;
    info.lpVerb = L"open";
    info.lpFile = program.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_SHOW;
    const BOOL started = ::ShellExecuteExW(&info);
    // Read before anything else can change it; a declined elevation prompt gives
    // ERROR_CANCELLED (1223).
    const DWORD error = started ? ERROR_SUCCESS : ::GetLastError();
    // Only a successful initialization, S_FALSE included, may be balanced. If the thread already
    // uses another COM model the call fails, and uninitializing would release a reference this
    // function does not hold.
    if (SUCCEEDED(com))
        ::CoUninitialize();
    if (!started)
        return make_error(velmora::win32::error_text_with_number(error));
    pid_t pid = 0;
    // The shell can succeed without giving a process handle, and the result is then 0. A handle
    // that is given belongs to this code because of SEE_MASK_NOCLOSEPROCESS; closing it does not
    // end the installer.
    if (info.hProcess) {
        pid = static_cast<pid_t>(::GetProcessId(info.hProcess));
        ::CloseHandle(info.hProcess);
    }
    return pid;
}

} // namespace velmora::update
