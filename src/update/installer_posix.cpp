/*
 * Places a package as an executable installer file and starts it as a separate process.
 * prepare_installer has place_installer extract or rename the package, then fills an
 * InstallerLaunch with the path and arguments; its target has to be set before start_installer,
 * which passes it on in the environment. can_replace_installation stands apart from that path and
 * only asks about folder permissions. No state is kept between calls, and failures to place or
 * start the installer come back as error results.
 */
#include "update/installer.hpp"

#include "core/file_descriptor.hpp"
#include "update/zip_extract.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace velmora::update {
namespace {

// For EACCES on Linux this gives "Permission denied (os error 13)".
std::string os_error_with_number(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

} // namespace

Result<PackageKind> installable_package_kind(std::span<const std::uint8_t> head) {
    return linux_package_kind(head);
}

// The error_code form of read_symlink gives an empty path on failure instead of throwing, so
// `executable` is then empty and `pid` is still set.
InstallerTarget InstallerTarget::current() {
    InstallerTarget target;
    std::error_code error;
    target.executable = std::filesystem::read_symlink("/proc/self/exe", error).string();
    target.pid = ::getpid();
    return target;
}

// Success means only that the process was started; its exit status is not waited for here.
Result<pid_t> start_installer(const InstallerLaunch& launch) {
    std::vector<std::string> argv_text;
    argv_text.push_back(launch.program.string());
    argv_text.insert(argv_text.end(), launch.arguments.begin(), launch.arguments.end());
    // The pointers are taken once argv_text is complete, because a later push_back could move the
    // strings and leave them dangling. argv_text has to outlive the spawn call, and the closing
    // null marks the end of the list.
    std::vector<char*> argv;
    for (auto& text : argv_text)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    // The installer inherits the environment, with the target it replaces said outright.
    const std::string executable_entry =
        std::string(kInstallerExecutableVariable) + "=" + launch.target.executable;
    const std::string pid_entry =
        std::string(kInstallerPidVariable) + "=" + std::to_string(launch.target.pid);
    // Inherited entries of either name are dropped before the new ones are added, so a value left
    // by an earlier update cannot shadow them. The "=" in the prefix keeps a longer name such as
    // VELMORA_UPDATE_PID_FILE from matching.
    std::vector<std::string> env_text;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with(std::string(kInstallerExecutableVariable) + "=") ||
            text.starts_with(std::string(kInstallerPidVariable) + "="))
            continue;
        env_text.emplace_back(text);
    }
    env_text.push_back(executable_entry);
    env_text.push_back(pid_entry);
    std::vector<char*> envp;
    for (auto& text : env_text)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own keeps the installer alive when this process and its terminal go;
    // signal state is reset so the installer does not inherit the toolkit's blocked signals.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Starting a program resets handled signals but leaves ignored ones ignored, so a SIGPIPE
    // ignored here would stay ignored in the installer without this set.
    for (int signal :
         {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The mask and the default set stored above take effect only when their flags are given.
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order they are added: stdout must be on /dev/null before stderr is
    // made a copy of it, and closing starts at descriptor 3 to spare the three standard streams.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // Sockets and files of this process (the display connection among them) are not the
    // installer's business.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, so `status` goes straight
    // into the message. The path is used as it stands, with no search through PATH.
    const int status = posix_spawn(&pid, argv_text.front().c_str(), &actions, &attributes,
                                   argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (status != 0)
        return make_error(os_error_with_number(status));
    return pid;
}

// A zip archive stays where it is and the result lies in `extract_folder`; an executable package
// is moved, so `package` no longer names a file after the rename.
Result<std::filesystem::path> place_installer(const std::filesystem::path& package,
                                              PackageKind kind,
                                              const std::filesystem::path& extract_folder,
                                              std::string_view product, std::string_view version) {
    std::filesystem::path installer;
    if (kind == PackageKind::Zip) {
        VELMORA_TRY(auto extracted, extract_zip(package, extract_folder));
        auto found = find_installer_entry(extracted.top_level_files, kLinuxInstallerExtension);
        if (!found)
            return make_error(kInstallerNotInArchive);
        installer = extract_folder / *found;
    } else if (kind == PackageKind::Executable) {
        // The new name stays in the package's folder, so this is a plain rename without copying;
        // an existing file of that name is replaced.
        installer = package.parent_path() / installer_file_name(product, version);
        std::error_code error;
        std::filesystem::rename(package, installer, error);
        if (error)
            return make_error(error.message());
    } else {
        return make_error(kInvalidBinaryFormat);
    }
    // Both branches need this, since neither a rename nor the lookup in the archive makes the file
    // executable.
    if (::chmod(installer.c_str(), S_IRWXU) != 0)
        return make_error(std::strerror(errno));
    return installer;
}

bool user_can_replace(const std::filesystem::path& folder) {
    // Asked as the real user, which is who runs the installer; a folder that is gone or that
    // cannot be searched cannot take a new version either.
    return !folder.empty() && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// The empty list is refused first because all_of is true for an empty range, which would report an
// unknown installation as replaceable.
bool user_can_replace(const std::vector<std::filesystem::path>& folders) {
    return !folders.empty() && std::all_of(folders.begin(), folders.end(), [](const auto& folder) {
        return user_can_replace(folder);
    });
}

bool can_replace_installation(const InstallerTarget& target) {
    return user_can_replace(installation_folders(target.executable));
}

// `program` and `installer_file` are the same path here, as the installer is started directly;
// `parameters` stays empty because start_installer reads `arguments` on this system.
Result<InstallerLaunch> prepare_installer(const InstallerRequest& request) {
    VELMORA_TRY(auto installer,
                place_installer(request.package, request.kind, request.extract_folder,
                                request.product, request.version));
    InstallerLaunch launch;
    launch.program = installer;
    launch.installer_file = installer;
    launch.arguments = linux_installer_arguments(request.mode, request.relaunch,
                                                 request.passed_args, request.installer_args);
    return launch;
}

} // namespace velmora::update
