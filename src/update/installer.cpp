#include "update/installer.hpp"

#include "update/package_files.hpp"
#include "update/zip_extract.hpp"

#include <algorithm>

namespace velmora::update {
namespace {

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

// One argument of the relaunched program's command line, inside LAUNCHAPPARGS. The program
// splits its command line by the rules of CommandLineToArgvW, so the argument is written for them
// first; an argument of the form -name=value gets its quotes around the value only, which those
// rules read the same way.
std::string msi_quote_argument(const std::string& argument) {
    const auto equals = argument.find('=');
    if (argument.starts_with('-') && equals != std::string::npos) {
        const std::string_view name(argument.data(), equals);
        if (name.find_first_of(" \t\"\\") == std::string_view::npos)
            return std::string(name) + "=" + windows_quote_argument(argument.substr(equals + 1));
    }
    return windows_quote_argument(argument);
}

char hex_digit(unsigned value) {
    return "0123456789ABCDEF"[value & 0xF];
}

// How many UTF-16 units a UTF-8 text takes: the unit the installer's own limits count in.
std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80)
            ++units;
        if (c >= 0xF0)
            ++units;
    }
    return units;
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

Result<PackageKind> windows_package_kind(std::span<const std::uint8_t> head) {
    const auto kind = detect_package_kind(head);
    if (kind == PackageKind::Zip || kind == PackageKind::Nsis || kind == PackageKind::Msi)
        return *kind;
    return make_error(kInvalidBinaryFormat);
}

std::string windows_quote_argument(std::string_view argument, bool quote_slashes) {
    const bool quote = argument.empty() || argument.find_first_of(quote_slashes ? " \t/" : " \t") !=
                                               std::string_view::npos;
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

std::string nsis_quote_argument(std::string_view argument) {
    return windows_quote_argument(argument, true);
}

std::string windows_command_line_tail(const std::vector<std::string>& arguments) {
    std::string out;
    for (const auto& argument : arguments)
        append_joined(out, nsis_quote_argument(argument));
    return out;
}

std::string hex_encode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += hex_digit(c >> 4);
        out += hex_digit(c);
    }
    return out;
}

std::string nsis_relaunch_option(const std::vector<std::string>& passed_args) {
    return std::string(kNsisRelaunchOption) + hex_encode(windows_command_line_tail(passed_args));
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
        append_joined(out, nsis_relaunch_option(passed_args));
    }
    for (const auto& argument : installer_args)
        append_joined(out, argument);
    return out;
}

bool fits_nsis_command_line(const std::string& installer_path, const std::string& parameters) {
    // What CreateProcess hands the installer: its quoted path, a space, the parameters.
    return utf16_length(installer_path) + 3 + utf16_length(parameters) <= kNsisCommandLineLimit;
}

std::string msiexec_program(const char* system_root) {
    if (!system_root)
        return "msiexec.exe";
    return std::string(system_root) + "\\System32\\msiexec.exe";
}

std::string msi_launch_app_args(const std::vector<std::string>& passed_args) {
    std::string joined;
    for (const auto& argument : passed_args)
        append_joined(joined, msi_quote_argument(argument));
    // msiexec reads a property value in double quotes, and a doubled quote inside it as one
    // quote; backslashes mean nothing to it and reach the program as they are.
    std::string out = "\"";
    for (char c : joined)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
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

std::string windows_installer_file_name(std::string_view product, std::string_view version,
                                        PackageKind kind) {
    return std::string(product) + "-" + std::string(version) + "-installer." +
           (kind == PackageKind::Msi ? "msi" : "exe");
}

std::optional<std::pair<std::string, PackageKind>>
find_windows_installer_entry(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        const auto extension = file_extension(name);
        if (extension == "exe")
            return std::pair{name, PackageKind::Nsis};
        if (extension == "msi")
            return std::pair{name, PackageKind::Msi};
    }
    return std::nullopt;
}

WindowsLaunch windows_installer_launch(const std::string& installer_path, PackageKind kind,
                                       InstallMode mode, bool relaunch,
                                       const std::vector<std::string>& passed_args,
                                       const std::vector<std::string>& installer_args,
                                       const char* system_root) {
    if (kind == PackageKind::Msi)
        return {msiexec_program(system_root),
                msi_parameters(installer_path, mode, relaunch, passed_args, installer_args)};
    std::string parameters = nsis_parameters(mode, relaunch, passed_args, installer_args);
    // The installer reads no more of its command line than its limit; rather than let it cut
    // the line somewhere, the new version is then started without the passed-on arguments.
    if (relaunch && !fits_nsis_command_line(installer_path, parameters))
        parameters = nsis_parameters(mode, relaunch, {}, installer_args);
    return {installer_path, std::move(parameters)};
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

std::string updater_folder_template(std::string_view product, std::string_view version) {
    return std::string(product) + "-" + std::string(version) + "-updater-XXXXXX";
}

std::string installer_file_name(std::string_view product, std::string_view version) {
    return std::string(product) + "-" + std::string(version) + "-installer." +
           kLinuxInstallerExtension;
}

std::vector<std::filesystem::path> installation_folders(const std::filesystem::path& executable) {
    const auto version_folder = executable.parent_path();
    const auto versions = version_folder.parent_path();
    if (versions.filename() == "velmora" && versions.parent_path().filename() == "lib")
        return {versions, versions.parent_path().parent_path() / "bin"};
    return {versions};
}

Result<std::vector<std::uint8_t>> read_package_head(const std::filesystem::path& package) {
    return read_file_head(package, kPackageHeadBytes);
}

} // namespace velmora::update
