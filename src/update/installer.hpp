#pragma once

#include "core/result.hpp"
#include "update/update_types.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::update {

inline constexpr const char* kInvalidBinaryFormat = "invalid updater binary format";
inline constexpr const char* kInstallerNotInArchive =
    "binary for the current target not found in the archive";
// The Linux installer's extension, in an archive and as the placed file's.
inline constexpr const char* kLinuxInstallerExtension = "run";
// Enough leading bytes to tell every package kind apart.
inline constexpr std::size_t kPackageHeadBytes = 8;

enum class PackageKind {
    Zip,
    Executable, // an ELF program or a "#!" script: the Linux installer
    Nsis,       // "MZ": a Windows installer executable
    Msi,        // an OLE compound file: a Windows Installer package
};

// Tells the kind from the first bytes of a package; none when it is none of them.
std::optional<PackageKind> detect_package_kind(std::span<const std::uint8_t> head);

// The kinds Linux can install: zip archives and executable installers.
Result<PackageKind> linux_package_kind(std::span<const std::uint8_t> head);
// The kinds Windows can install: zip archives, NSIS installers and MSI packages.
Result<PackageKind> windows_package_kind(std::span<const std::uint8_t> head);
// The kinds this system can install: one of the two above.
Result<PackageKind> installable_package_kind(std::span<const std::uint8_t> head);

// --- Windows command lines (built here so they can be tested on any system) ---

// Writes one argument so that CommandLineToArgvW (and the C runtime's split, which agrees with
// it on everything written here) reads it back unchanged: quoted when empty or holding a blank
// (or, with `quote_slashes`, a slash), quotes escaped with a backslash, and the backslashes right
// before a quote or the closing quote doubled.
std::string windows_quote_argument(std::string_view argument, bool quote_slashes = false);
// Escapes one passed-on argument for the relaunched program's command line (slashes quoted too).
std::string nsis_quote_argument(std::string_view argument);
// The passed-on arguments as the relaunched program's command line after its own path.
std::string windows_command_line_tail(const std::vector<std::string>& arguments);
// Upper-case hexadecimal, two digits per byte.
std::string hex_encode(std::string_view bytes);

// The installer's option that carries the relaunch arguments: it is followed by the relaunched
// program's command-line tail, UTF-8, in hexadecimal. Hexadecimal digits hold no blank, quote or
// slash, so nothing a user passed can ever be read as one of the installer's own options
// (NSIS itself scans the whole command line for /S, /NCRC and /D=, quotes or not).
inline constexpr const char* kNsisRelaunchOption = "/ARGS=";
// The installer keeps no more than this many UTF-16 units of its command line, its own path
// included (NSIS's string length, less the terminating zero).
inline constexpr std::size_t kNsisCommandLineLimit = 1023;
std::string nsis_relaunch_option(const std::vector<std::string>& passed_args);
// The NSIS installer's parameter string: mode switch, /UPDATE, the relaunch switches with the
// encoded passed-on arguments, then `installer_args`.
std::string nsis_parameters(InstallMode mode, bool relaunch,
                            const std::vector<std::string>& passed_args,
                            const std::vector<std::string>& installer_args);
// Whether the installer at `installer_path` reads `parameters` whole.
bool fits_nsis_command_line(const std::string& installer_path, const std::string& parameters);
// msiexec.exe under SYSTEMROOT, or bare when that variable is not set.
std::string msiexec_program(const char* system_root);
// The value of LAUNCHAPPARGS as msiexec is given it, outer quotes included: the relaunched
// program's command-line tail, its quotes doubled for msiexec.
std::string msi_launch_app_args(const std::vector<std::string>& passed_args);
std::string msi_parameters(const std::string& package_path, InstallMode mode, bool relaunch,
                           const std::vector<std::string>& passed_args,
                           const std::vector<std::string>& installer_args);

// "<product>-<version>-installer.exe" for an NSIS installer, ".msi" for an MSI package.
std::string windows_installer_file_name(std::string_view product, std::string_view version,
                                        PackageKind kind);
// The first name whose extension is exactly "exe" (an NSIS installer) or "msi" (an MSI package),
// with its kind.
std::optional<std::pair<std::string, PackageKind>>
find_windows_installer_entry(const std::vector<std::string>& names);

// What ShellExecuteW gets, UTF-8: the program and its one parameter string.
struct WindowsLaunch {
    std::string program;
    std::string parameters;
};
// An NSIS installer is started itself; an MSI package is handed to msiexec.exe under
// `system_root` (the SYSTEMROOT variable, null when unset). Passed-on arguments too long for the
// NSIS installer's command line are left out: the new version then starts without them.
WindowsLaunch windows_installer_launch(const std::string& installer_path, PackageKind kind,
                                       InstallMode mode, bool relaunch,
                                       const std::vector<std::string>& passed_args,
                                       const std::vector<std::string>& installer_args,
                                       const char* system_root);

// --- Linux ---

// Arguments of the Linux installer, each its own element: the mode switch, "--update", the
// relaunch switches and the passed-on arguments, then `installer_args`.
std::vector<std::string> linux_installer_arguments(InstallMode mode, bool relaunch,
                                                   const std::vector<std::string>& passed_args,
                                                   const std::vector<std::string>& installer_args);

// The running program the installer replaces, handed over in its environment.
struct InstallerTarget {
    // Path of the running executable (prefix/bin/velmora for an installed program).
    std::string executable;
    // The installer waits for this process to end before it relaunches the program.
    pid_t pid = 0;

    static InstallerTarget current();
};

inline constexpr const char* kInstallerExecutableVariable = "VELMORA_UPDATE_EXECUTABLE";
inline constexpr const char* kInstallerPidVariable = "VELMORA_UPDATE_PID";

struct InstallerLaunch {
    std::filesystem::path program;
    // POSIX: the arguments, each its own element.
    std::vector<std::string> arguments;
    // Windows: the one parameter string the program is started with.
    std::string parameters;
    // The placed installer or package (which msiexec is given); removed when the start fails.
    std::filesystem::path installer_file;
    InstallerTarget target;
};

// Starts the installer and returns its process id (0 where the system does not tell). On POSIX
// systems in a session of its own, its standard streams on /dev/null, without a shell; on Windows
// through the shell with the verb "open", which shows the elevation prompt when the installer
// asks for administrator rights. The error is the system's text and " (os error N)".
Result<pid_t> start_installer(const InstallerLaunch& launch);

// Everything needed to turn a verified package into a launch.
struct InstallerRequest {
    std::filesystem::path package;
    PackageKind kind = PackageKind::Zip;
    // Receives a zip archive's entries.
    std::filesystem::path extract_folder;
    std::string product;
    std::string version;
    InstallMode mode = InstallMode::Passive;
    bool relaunch = true;
    std::vector<std::string> passed_args;
    std::vector<std::string> installer_args;
};

// Puts the package where it can be started, under this system's installer name, and says how to
// start it. The target is left for the caller.
Result<InstallerLaunch> prepare_installer(const InstallerRequest& request);

// Whether this user can replace the program `target` names. On Windows always: the installer
// asks for the rights it needs itself.
bool can_replace_installation(const InstallerTarget& target);

// Name of the per-update temporary folder, before mkdtemp fills in the random part.
std::string updater_folder_template(std::string_view product, std::string_view version);
// "<product>-<version>-installer.run"
std::string installer_file_name(std::string_view product, std::string_view version);

// Puts a verified package where it can be started: an executable installer is renamed to its
// installer name with mode 0700; a zip archive is extracted into `extract_folder` and its first
// top-level ".run" entry is taken. Returns the installer's path.
Result<std::filesystem::path> place_installer(const std::filesystem::path& package,
                                              PackageKind kind,
                                              const std::filesystem::path& extract_folder,
                                              std::string_view product, std::string_view version);

inline constexpr const char* kInstalledForAllUsers =
    "velmora was installed for all users and cannot update itself: update it the way it was "
    "installed (for example with the system's package manager).";

// The folders an update replaces things in: PREFIX for PREFIX/bin/velmora; for a program run
// from PREFIX/lib/velmora/<version>/, PREFIX/lib/velmora (the versions) and PREFIX/bin (the entry
// point the installer switches to the new version).
std::vector<std::filesystem::path> installation_folders(const std::filesystem::path& executable);

// Whether this user may create, rename and remove entries in `folder`, as an installer that
// replaces the program must. False for a system-wide installation run by an ordinary user.
bool user_can_replace(const std::filesystem::path& folder);
bool user_can_replace(const std::vector<std::filesystem::path>& folders);

// Reads the first bytes of a file, for detect_package_kind.
Result<std::vector<std::uint8_t>> read_package_head(const std::filesystem::path& package);

} // namespace velmora::update
