#include "update/installer.hpp"


#include "core/file_descriptor.hpp"
#include "update/zip_extract.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace velmora::update {
namespace {

constexpr const char* kInstallerExtension = "run";

std::string os_error_with_number(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> prefix) {
    if (bytes.size() < prefix.size())
        return false;
    return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

void append_joined(std::string& out, std::string_view part) {
    if (!out.empty())
        out += ' ';
    out += part;
}

const char* msi_mode_switch(InstallMode mode) {
    switch (mode) {
    case InstallMode::BasicUi:
        return "/qb+";
    case InstallMode::Quiet:
        return "/quiet";
    case InstallMode::Passive:
        return "/passive";
    }
    return "/passive";
}

// One argument inside LAUNCHAPPARGS: msiexec reads doubled quotes as one literal quote, and the
// relaunched program's command line needs its own quotes around arguments with blanks.
std::string msi_quote_argument(const std::string& argument) {
    const bool needs_quotes =
        argument.empty() || argument.find_first_of(" \"") != std::string::npos;
    auto escape = [](std::string_view text) {
        std::string out;
        for (char c : text)
            out += c == '"' ? std::string("\"\"\"\"") : std::string(1, c);
        return out;
    };
    if (!needs_quotes)
        return argument;
    const auto equals = argument.find('=');
    if (argument.starts_with('-') && equals != std::string::npos) {
        const std::string_view name(argument.data(), equals);
        if (name.find_first_of(" \"") == std::string_view::npos)
            return std::string(name) + "=\"\"" + escape(argument.substr(equals + 1)) + "\"\"";
    }
    return "\"\"" + escape(argument) + "\"\"";
}

} // namespace

std::optional<PackageKind> detect_package_kind(std::span<const std::uint8_t> head) {
    if (starts_with(head, {0x50, 0x4B, 0x03, 0x04}) ||
        starts_with(head, {0x50, 0x4B, 0x05, 0x06}) ||
        starts_with(head, {0x50, 0x4B, 0x07, 0x08}) ||
        starts_with(head, {0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04}))
        return PackageKind::Zip;
    if (starts_with(head, {'M', 'Z'}))
        return PackageKind::Nsis;
    if (starts_with(head, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}))
        return PackageKind::Msi;
    if (starts_with(head, {0x7F, 'E', 'L', 'F'}) || starts_with(head, {'#', '!'}))
        return PackageKind::Executable;
    return std::nullopt;
}

Result<PackageKind> linux_package_kind(std::span<const std::uint8_t> head) {
    const auto kind = detect_package_kind(head);
    if (kind == PackageKind::Zip || kind == PackageKind::Executable)
        return *kind;
    return make_error(kInvalidBinaryFormat);
}

std::string nsis_quote_argument(std::string_view argument) {
    const bool quote = argument.empty() || argument.find_first_of(" \t/") != std::string_view::npos;
    std::string out = quote ? "\"" : "";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            out += c;
            continue;
        }
        if (c == '"') {
            // The backslashes before a quote escape each other, then one more escapes the quote.
            out.append(backslashes, '\\');
            out += "\\\"";
        } else {
            out += c;
        }
        backslashes = 0;
    }
    if (quote) {
        out.append(backslashes, '\\');
        out += '"';
    }
    return out;
}

std::string nsis_parameters(InstallMode mode, bool relaunch,
                            const std::vector<std::string>& passed_args,
                            const std::vector<std::string>& installer_args) {
    std::string out;
    if (mode == InstallMode::Quiet)
        append_joined(out, "/S");
    else if (mode == InstallMode::Passive)
        append_joined(out, "/P");
    append_joined(out, "/UPDATE");
    if (relaunch) {
        if (mode != InstallMode::BasicUi)
            append_joined(out, "/R");
        append_joined(out, "/ARGS");
        for (const auto& argument : passed_args)
            append_joined(out, nsis_quote_argument(argument));
    }
    for (const auto& argument : installer_args)
        append_joined(out, argument);
    return out;
}

std::string msiexec_program(const char* system_root) {
    if (!system_root)
        return "msiexec.exe";
    return std::string(system_root) + "\\System32\\msiexec.exe";
}

std::string msi_launch_app_args(const std::vector<std::string>& passed_args) {
    std::string joined;
    for (std::size_t i = 0; i < passed_args.size(); ++i) {
        if (i > 0)
            joined += ' ';
        joined += msi_quote_argument(passed_args[i]);
    }
    return "\"" + joined + "\"";
}

std::string msi_parameters(const std::string& package_path, InstallMode mode, bool relaunch,
                           const std::vector<std::string>& passed_args,
                           const std::vector<std::string>& installer_args) {
    std::string out = "/i";
    // The temporary folder can lie under a user name with a space in it.
    append_joined(out, "\"" + package_path + "\"");
    append_joined(out, msi_mode_switch(mode));
    append_joined(out, "/promptrestart");
    for (const auto& argument : installer_args)
        append_joined(out, argument);
    if (relaunch) {
        append_joined(out, "AUTOLAUNCHAPP=True");
        append_joined(out, "LAUNCHAPPARGS=" + msi_launch_app_args(passed_args));
    }
    return out;
}

std::vector<std::string> linux_installer_arguments(InstallMode mode, bool relaunch,
                                                   const std::vector<std::string>& passed_args,
                                                   const std::vector<std::string>& installer_args) {
    std::vector<std::string> out;
    if (mode == InstallMode::Quiet)
        out.emplace_back("--quiet");
    else if (mode == InstallMode::Passive)
        out.emplace_back("--passive");
    out.emplace_back("--update");
    if (relaunch) {
        if (mode != InstallMode::BasicUi)
            out.emplace_back("--relaunch");
        out.emplace_back("--args");
        out.insert(out.end(), passed_args.begin(), passed_args.end());
    }
    out.insert(out.end(), installer_args.begin(), installer_args.end());
    return out;
}

InstallerTarget InstallerTarget::current() {
    InstallerTarget target;
    std::error_code error;
    target.executable = std::filesystem::read_symlink("/proc/self/exe", error).string();
    target.pid = ::getpid();
    return target;
}

Result<pid_t> start_installer(const InstallerLaunch& launch) {
    std::vector<std::string> argv_text;
    argv_text.push_back(launch.program.string());
    argv_text.insert(argv_text.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char*> argv;
    for (auto& text : argv_text)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    // The installer inherits the environment, with the target it replaces said outright.
    const std::string executable_entry =
        std::string(kInstallerExecutableVariable) + "=" + launch.target.executable;
    const std::string pid_entry =
        std::string(kInstallerPidVariable) + "=" + std::to_string(launch.target.pid);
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
    for (int signal :
         {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // Sockets and files of this process (the display connection among them) are not the
    // installer's business.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    pid_t pid = 0;
    const int status = posix_spawn(&pid, argv_text.front().c_str(), &actions, &attributes,
                                   argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (status != 0)
        return make_error(os_error_with_number(status));
    return pid;
}

std::string updater_folder_template(std::string_view product, std::string_view version) {
    return std::string(product) + "-" + std::string(version) + "-updater-XXXXXX";
}

std::string installer_file_name(std::string_view product, std::string_view version) {
    return std::string(product) + "-" + std::string(version) + "-installer." + kInstallerExtension;
}

Result<std::filesystem::path> place_installer(const std::filesystem::path& package,
                                              PackageKind kind,
                                              const std::filesystem::path& extract_folder,
                                              std::string_view product, std::string_view version) {
    std::filesystem::path installer;
    if (kind == PackageKind::Zip) {
        auto extracted = extract_zip(package, extract_folder);
        if (!extracted)
            return extracted.take_error();
        auto found = find_installer_entry(extracted->top_level_files, kInstallerExtension);
        if (!found)
            return make_error(kInstallerNotInArchive);
        installer = extract_folder / *found;
    } else if (kind == PackageKind::Executable) {
        installer = package.parent_path() / installer_file_name(product, version);
        std::error_code error;
        std::filesystem::rename(package, installer, error);
        if (error)
            return make_error(error.message());
    } else {
        return make_error(kInvalidBinaryFormat);
    }
    if (::chmod(installer.c_str(), S_IRWXU) != 0)
        return make_error(std::strerror(errno));
    return installer;
}

std::vector<std::filesystem::path> installation_folders(const std::filesystem::path& executable) {
    const auto version_folder = executable.parent_path();
    const auto versions = version_folder.parent_path();
    if (versions.filename() == "velmora" && versions.parent_path().filename() == "lib")
        return {versions, versions.parent_path().parent_path() / "bin"};
    return {versions};
}

bool user_can_replace(const std::filesystem::path& folder) {
    // Asked as the real user, which is who runs the installer; a folder that is gone or that
    // cannot be searched cannot take a new version either.
    return !folder.empty() && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

bool user_can_replace(const std::vector<std::filesystem::path>& folders) {
    return !folders.empty() && std::all_of(folders.begin(), folders.end(), [](const auto& folder) {
        return user_can_replace(folder);
    });
}

Result<std::vector<std::uint8_t>> read_package_head(const std::filesystem::path& package) {
    UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return make_error(std::strerror(errno));
    std::vector<std::uint8_t> head(kPackageHeadBytes);
    std::size_t filled = 0;
    while (filled < head.size()) {
        const ssize_t got = ::read(fd.get(), head.data() + filled, head.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return make_error(std::strerror(errno));
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    head.resize(filled);
    return head;
}

} // namespace velmora::update
