/*
 * Checks the parts of the installer step one by one: telling a package's kind from its first
 * bytes, building installer arguments for Windows and Linux, placing the installer in its folder,
 * starting it, and deciding whether the user may replace an installation. Windows command lines
 * are compared as plain strings, so no Windows program is run. The Linux start and the permission
 * check work with real child processes and with files in a TempFolder. The tests share no state,
 * and many are tables of inputs and expected results walked in a loop.
 */
#include "update/installer.hpp"

#include "package_tools.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace velmora::update {
namespace {

using namespace velmora::update::package_testing;

std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

TEST(PackageKind, is_told_by_the_first_bytes) {
    // A zip may start with a local file header, an empty archive's end record or a spanning
    // marker; "PK00PK" counts only with a local header behind it. "MZ" and "#!" are enough on
    // their own, while the Msi mark needs all eight bytes: seven give no kind. The literal "\x7F"
    // stands apart from "ELF" because E is a hexadecimal digit and would be read as part of the
    // escape.
    const std::vector<std::pair<std::string, std::optional<PackageKind>>> cases = {
        {std::string("PK\x03\x04rest", 8), PackageKind::Zip},
        {std::string("PK\x05\x06", 4), PackageKind::Zip},
        {std::string("PK\x07\x08", 4), PackageKind::Zip},
        {std::string("PK00PK\x03\x04", 8), PackageKind::Zip},
        {std::string("PK00PK\x05\x06", 8), std::nullopt},
        {std::string("PK\x01\x02", 4), std::nullopt},
        {"PK", std::nullopt},
        {"MZ\x90", PackageKind::Nsis},
        {"MZ", PackageKind::Nsis},
        {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), PackageKind::Msi},
        {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7), std::nullopt},
        {"\x7F"
         "ELF\x02\x01",
         PackageKind::Executable},
        {"#!/bin/sh\n", PackageKind::Executable},
        {"#", std::nullopt},
        {"", std::nullopt},
        {"\x7F"
         "EL",
         std::nullopt},
        {"<html>", std::nullopt},
    };
    for (const auto& [head, kind] : cases) {
        SCOPED_TRACE(head);
        EXPECT_EQ(detect_package_kind(bytes_of(head)), kind);
    }
}

// A recognised Windows package and plain junk get the same message, so the caller can't tell from
// the text which it was. "PK junk" shows that the letters PK alone do not make a zip.
TEST(PackageKind, windows_packages_are_refused_on_linux) {
    for (const std::string head :
         {"MZ\x90\x00", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", "PK junk", "x"}) {
        auto kind = linux_package_kind(bytes_of(head));
        ASSERT_FALSE(kind.ok());
        EXPECT_EQ(kind.error().message, "invalid updater binary format");
    }
    EXPECT_EQ(*linux_package_kind(bytes_of("#!/bin/sh")), PackageKind::Executable);
    EXPECT_EQ(*linux_package_kind(bytes_of(std::string("PK\x03\x04", 4))), PackageKind::Zip);
}

// The mirror image of the Linux rule: here scripts and ELF programs are refused, while zip is
// taken on both systems.
TEST(PackageKind, windows_takes_zip_nsis_and_msi_and_refuses_the_rest) {
    const std::vector<std::pair<std::string, std::optional<PackageKind>>> cases = {
        {"MZ\x90\x00", PackageKind::Nsis},
        {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), PackageKind::Msi},
        {std::string("PK\x03\x04", 4), PackageKind::Zip},
        {"PK junk", std::nullopt},
        {"#!/bin/sh", std::nullopt},
        {"\x7F"
         "ELF\x02",
         std::nullopt},
        {"M", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [head, expected] : cases) {
        SCOPED_TRACE(head);
        auto kind = windows_package_kind(bytes_of(head));
        // An empty expectation stands for a refusal, so the error is checked in place of a kind.
        if (expected) {
            ASSERT_TRUE(kind.ok()) << kind.error().message;
            EXPECT_EQ(*kind, *expected);
        } else {
            ASSERT_FALSE(kind.ok());
            EXPECT_EQ(kind.error().message, "invalid updater binary format");
        }
    }
}

TEST(WindowsInstaller, file_name_carries_the_kind_s_extension) {
    EXPECT_EQ(windows_installer_file_name("velmora", "2.0.2", PackageKind::Nsis),
              "velmora-2.0.2-installer.exe");
    EXPECT_EQ(windows_installer_file_name("velmora", "2.0.2-rc.1", PackageKind::Msi),
              "velmora-2.0.2-rc.1-installer.msi");
}

// The order of the entries decides, not the kind: setup.msi wins over setup.exe because it comes
// first. The extension must be in lower case, at the very end and behind a non-empty name, so
// "a.EXE", "x.exe.txt" and ".exe" are all passed over.
TEST(WindowsInstaller, archive_entry_is_the_first_exe_or_msi_with_exact_case) {
    using Found = std::optional<std::pair<std::string, PackageKind>>;
    EXPECT_EQ(find_windows_installer_entry({"readme.txt", "setup.msi", "setup.exe"}),
              Found({"setup.msi", PackageKind::Msi}));
    EXPECT_EQ(find_windows_installer_entry({"a.EXE", "b.Msi", "c.exe"}),
              Found({"c.exe", PackageKind::Nsis}));
    EXPECT_EQ(find_windows_installer_entry({".exe", "exe", "x.exe.txt"}), std::nullopt);
    EXPECT_EQ(find_windows_installer_entry({}), std::nullopt);
}

TEST(WindowsInstaller, nsis_starts_itself_and_msi_goes_to_msiexec_under_systemroot) {
    const std::vector<std::string> passed = {"--flag", "two words"};
    // The parameters carry the passed arguments as hexadecimal digits. They are first joined to
    // --flag "two words", then encoded byte by byte: 2D2D666C6167 is --flag, 20 the space, 22 the
    // quote.
    const auto nsis =
        windows_installer_launch("C:\\Temp\\v\\velmora-2.0.2-installer.exe", PackageKind::Nsis,
                                 InstallMode::Passive, true, passed, {}, "C:\\Windows");
    EXPECT_EQ(nsis.program, "C:\\Temp\\v\\velmora-2.0.2-installer.exe");
    EXPECT_EQ(nsis.parameters, "/P /UPDATE /R /ARGS=2D2D666C6167202274776F20776F72647322");

    // An msi package is no program, so msiexec becomes the program and the package its /i
    // parameter. The quotes around "two words" are doubled because they stand inside the quoted
    // LAUNCHAPPARGS value.
    const auto msi =
        windows_installer_launch("C:\\Temp\\v\\velmora-2.0.2-installer.msi", PackageKind::Msi,
                                 InstallMode::Passive, true, passed, {}, "C:\\Windows");
    EXPECT_EQ(msi.program, "C:\\Windows\\System32\\msiexec.exe");
    EXPECT_EQ(msi.parameters,
              "/i \"C:\\Temp\\v\\velmora-2.0.2-installer.msi\" /passive /promptrestart "
              "AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--flag \"\"two words\"\"\"");
    // Without a system root the program is the bare name, with no folder in front.
    EXPECT_EQ(windows_installer_launch("p.msi", PackageKind::Msi, InstallMode::Quiet, false, {}, {},
                                       nullptr)
                  .program,
              "msiexec.exe");
}

TEST(NsisCommandLine, quotes_passed_on_arguments) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"/flag", "\"/flag\""},
        {"say\"hi\"", "say\\\"hi\\\""},
        {"back\\slash", "back\\slash"},
        {"end\\", "end\\"},
        {"quoted end\\", "\"quoted end\\\\\""},
        {"a\\\"b", "a\\\\\\\"b"},
        {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
    };
    for (const auto& [argument, expected] : cases) {
        SCOPED_TRACE(argument);
        EXPECT_EQ(nsis_quote_argument(argument), expected);
    }
}

// Passive gives /P and Quiet gives /S; BasicUi has no switch of its own and also drops /R, yet
// still passes /ARGS=. Without a relaunch the passed arguments are left out altogether. Extra
// arguments come last in each case.
TEST(NsisCommandLine, orders_switches_by_mode_and_relaunch) {
    struct Case {
        InstallMode mode;
        bool relaunch;
        std::vector<std::string> passed;
        std::vector<std::string> extra;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {InstallMode::Passive, true, {}, {}, "/P /UPDATE /R /ARGS="},
        {InstallMode::Quiet, true, {"--x", "a b"}, {}, "/S /UPDATE /R /ARGS=2D2D78202261206222"},
        {InstallMode::BasicUi, true, {"x"}, {"/D=C:\\v"}, "/UPDATE /ARGS=78 /D=C:\\v"},
        {InstallMode::Passive, false, {"x"}, {"/NCRC"}, "/P /UPDATE /NCRC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(nsis_parameters(c.mode, c.relaunch, c.passed, c.extra), c.expected);
    }
}

// Digits have no spaces, quotes or slashes, so nothing in an argument can end /ARGS= early or be
// read as another switch. The encoding works on bytes: é is two bytes in UTF-8 and gives C3A9, and
// a zero byte gives 00.
TEST(NsisCommandLine, relaunch_arguments_travel_as_hexadecimal_utf8) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"x", "78"},
        {" /D=", "202F443D"},
        {"\"\\", "225C"},
        {"\xc3\xa9\xf0\x9d\x84\x9e", "C3A9F09D849E"},
        {std::string("\x00\xff", 2), "00FF"},
    };
    for (const auto& [bytes, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(hex_encode(bytes), expected);
    }
    // An argument that contains " /D=" stays inside the digits and does not become a switch of the
    // installer.
    EXPECT_EQ(nsis_relaunch_option({"x\" /D=C:\\evil"}),
              "/ARGS=" + hex_encode(nsis_quote_argument("x\" /D=C:\\evil")));
    // The joined form before encoding: an empty argument is kept as "", so the number and order of
    // arguments survive.
    EXPECT_EQ(windows_command_line_tail({"a b", "", "c"}), "\"a b\" \"\" c");
}

TEST(NsisCommandLine, arguments_too_long_for_the_installer_are_left_out_of_the_relaunch) {
    const std::string path = "C:\\Temp\\v\\velmora-2.0.2-installer.exe";
    const std::string fixed = "/P /UPDATE /R /ARGS=";
    // Each byte takes two digits: find the longest argument that still fits, in UTF-16 units.
    const std::size_t room = kNsisCommandLineLimit - path.size() - 3 - fixed.size();
    // Halving rounds down, so an odd room leaves one unit unused. One more byte needs two more
    // digits, which is too long in either case.
    const std::string fits(room / 2, 'a');
    const auto kept = windows_installer_launch(path, PackageKind::Nsis, InstallMode::Passive, true,
                                               {fits}, {}, nullptr);
    EXPECT_EQ(kept.parameters, fixed + hex_encode(fits));
    EXPECT_TRUE(fits_nsis_command_line(path, kept.parameters));
    const auto dropped = windows_installer_launch(path, PackageKind::Nsis, InstallMode::Passive,
                                                  true, {fits + "a"}, {}, nullptr);
    // Arguments that don't fit are dropped as a whole, not cut: a bare /ARGS= remains, and the
    // program still restarts, without them.
    EXPECT_EQ(dropped.parameters, fixed);
    // A character outside the BMP is two UTF-16 units in four bytes; é is one unit in two.
    EXPECT_TRUE(fits_nsis_command_line(std::string(1019, 'p') + "\xc3\xa9", ""));
    // The first path measures 1019 + 1 = 1020 units and fits; the second measures 1018 + 2 + 1 =
    // 1021 and does not. Counting code points would give 1020 for both and miss the difference.
    EXPECT_FALSE(fits_nsis_command_line(std::string(1018, 'p') + "\xf0\x9d\x84\x9e\xc3\xa9", ""));
}

TEST(MsiCommandLine, names_msiexec_under_the_system_root) {
    EXPECT_EQ(msiexec_program("C:\\Windows"), "C:\\Windows\\System32\\msiexec.exe");
    EXPECT_EQ(msiexec_program(nullptr), "msiexec.exe");
}

// Two layers of quoting: each argument is quoted where needed, then the joined text is put in
// quotes with its inner quotes doubled. An empty argument becomes "", doubled to four quotes, and
// six with the outer pair. For -name=two words only the part after the equals sign is quoted. A
// final backslash is doubled when the argument has quotes of its own, but not for end\, which has
// none.
TEST(MsiCommandLine, quotes_relaunch_arguments_inside_launchappargs) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "\"\""},
        {{"a", "b"}, "\"a b\""},
        {{""}, "\"\"\"\"\"\""},
        {{"two words"}, "\"\"\"two words\"\"\""},
        {{"-name=two words"}, "\"-name=\"\"two words\"\"\""},
        {{"-name=plain"}, "\"-name=plain\""},
        {{"say\"hi"}, "\"say\\\"\"hi\""},
        {{"x", "a b", "--flag"}, "\"x \"\"a b\"\" --flag\""},
        {{"C:\\path with\\"}, "\"\"\"C:\\path with\\\\\"\"\""},
        {{"tab\there"}, "\"\"\"tab\there\"\"\""},
        {{"end\\"}, "\"end\\\""},
    };
    for (const auto& [args, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(msi_launch_app_args(args), expected);
    }
}

TEST(MsiCommandLine, orders_its_parameters) {
    EXPECT_EQ(msi_parameters("C:\\Temp\\v-2.0.2-updater-a1B2c3\\velmora-2.0.2-installer.msi",
                             InstallMode::Passive, true, {}, {}),
              "/i \"C:\\Temp\\v-2.0.2-updater-a1B2c3\\velmora-2.0.2-installer.msi\" /passive "
              "/promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
    // Extra arguments stand between /promptrestart and the relaunch properties, unlike on the NSIS
    // line, where they come last.
    EXPECT_EQ(msi_parameters("p.msi", InstallMode::BasicUi, true, {"x"}, {"REBOOT=R"}),
              "/i \"p.msi\" /qb+ /promptrestart REBOOT=R AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"x\"");
    // Without a relaunch both properties disappear, and the passed "x" with them.
    EXPECT_EQ(msi_parameters("p.msi", InstallMode::Quiet, false, {"x"}, {}),
              "/i \"p.msi\" /quiet /promptrestart");
}

// On Linux the arguments stay a list, so nothing is quoted: an empty string, a space or a quote
// passes through as it is. The passed arguments follow --args, and the extra ones come after them.
// BasicUi has neither a mode switch nor --relaunch but keeps --args; without a relaunch, --args
// and what it carries are gone.
TEST(LinuxInstallerArguments, are_separate_elements_in_order) {
    struct Case {
        InstallMode mode;
        bool relaunch;
        std::vector<std::string> passed;
        std::vector<std::string> extra;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {InstallMode::Passive, true, {}, {}, {"--passive", "--update", "--relaunch", "--args"}},
        {InstallMode::Quiet,
         true,
         {"two words", "", "--x=\"y\""},
         {"--extra"},
         {"--quiet", "--update", "--relaunch", "--args", "two words", "", "--x=\"y\"", "--extra"}},
        {InstallMode::BasicUi, true, {"a"}, {}, {"--update", "--args", "a"}},
        {InstallMode::Passive, false, {"a"}, {"--extra"}, {"--passive", "--update", "--extra"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(linux_installer_arguments(c.mode, c.relaunch, c.passed, c.extra), c.expected);
}

// Waits for a started child and returns what its report file says.
std::string wait_for_report(pid_t pid, const fs::path& report) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // A script that was killed or ended with an error may have left half a report, so a normal
    // exit with 0 is expected as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return read_file(report);
}

TEST(StartInstaller, runs_the_program_detached_with_each_argument_intact) {
    TempFolder folder;
    const fs::path report = folder / "report";
    const fs::path program = folder / "installer.run";
    // A descriptor this process forgot to mark close-on-exec must still not reach the installer.
    const int leaked = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // The script reports what it sees of itself: arguments, session, standard streams,
    // environment, and whether the leaked descriptor is open. Inside $(...) the variable $$ is
    // still the script's own pid, so readlink looks at the script's streams and not at the pipe of
    // the substitution. The closing "exit 0" is needed because the last test is false when nothing
    // leaked and would otherwise become the exit status.
    write_file(program,
               "#!/bin/sh\n"
               "out=" +
                   quoted(report.string()) +
                   "\n"
                   "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$out\"\n"
                   "echo \"session=$(ps -o sid= -p $$ | tr -d ' ') pid=$$\" >> \"$out\"\n"
                   "echo \"stdin=$(readlink /proc/$$/fd/0) stdout=$(readlink /proc/$$/fd/1)\" >> "
                   "\"$out\"\n"
                   "echo \"exe=$VELMORA_UPDATE_EXECUTABLE pid=$VELMORA_UPDATE_PID\" >> \"$out\"\n"
                   "[ -e /proc/$$/fd/" +
                   std::to_string(leaked) + " ] && echo leaked >> \"$out\"; exit 0\n");
    ::chmod(program.c_str(), 0700);

    InstallerLaunch launch;
    // The arguments hold what a shell would change: a space, nothing at all, a variable, quotes
    // and a semicolon. They arrive intact only if no shell stands between the caller and the
    // installer.
    launch.program = program;
    launch.arguments = {"--passive", "--update", "--relaunch", "--args", "two words",
                        "",          "$HOME",    "'quoted'",   "a;b"};
    launch.target = {"/opt/velmora/bin/velmora", 4242};
    auto pid = start_installer(launch);
    ASSERT_TRUE(pid.ok()) << pid.error().message;
    const auto text = wait_for_report(*pid, report);
    ::close(leaked);

    EXPECT_NE(text.find("[--passive]\n[--update]\n[--relaunch]\n[--args]\n[two words]\n[]\n"
                        "[$HOME]\n['quoted']\n[a;b]\n"),
              std::string::npos)
        << text;
    // A session id equal to the process id means that the installer leads a session of its own. It
    // is also the pid that start_installer returned, so the caller can wait for it.
    EXPECT_NE(text.find("session=" + std::to_string(*pid) + " pid=" + std::to_string(*pid)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("stdin=/dev/null stdout=/dev/null"), std::string::npos) << text;
    EXPECT_NE(text.find("exe=/opt/velmora/bin/velmora pid=4242"), std::string::npos) << text;
    EXPECT_EQ(text.find("leaked"), std::string::npos) << text;
}

// A program that can't be executed has to come back as an error from start_installer itself, not
// as a pid whose process fails later.
TEST(StartInstaller, reports_the_system_error_with_its_number) {
    TempFolder folder;
    InstallerLaunch missing{folder / "absent.run", {}, {}};
    auto started = start_installer(missing);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, "No such file or directory (os error 2)");

    write_file(folder / "plain.run", "#!/bin/sh\n");
    ::chmod((folder / "plain.run").c_str(), 0600);
    // With no execute bit set, execution is refused even to root, so the result does not depend on
    // who runs the test.
    InstallerLaunch not_executable{folder / "plain.run", {}, {}};
    started = start_installer(not_executable);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, "Permission denied (os error 13)");
}

// The package is moved, not copied: the downloaded name is gone afterwards. The placed file has
// mode 0700, so it can be executed and is closed to other users.
TEST(PlaceInstaller, renames_an_executable_package_to_its_installer_name) {
    TempFolder folder;
    const auto package = folder / "download";
    write_file(package, "#!/bin/sh\n");
    auto placed =
        place_installer(package, PackageKind::Executable, folder.path(), "velmora", "2.0.2");
    ASSERT_TRUE(placed.ok()) << placed.error().message;
    EXPECT_EQ(*placed, folder / "velmora-2.0.2-installer.run");
    EXPECT_FALSE(fs::exists(package));
    EXPECT_EQ(fs::status(*placed).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(PlaceInstaller, takes_the_first_top_level_run_file_of_an_archive) {
    TempFolder folder;
    fs::create_directory(folder / "out");
    // Writes p.zip with one entry per name, the name serving as content too. ZIP_TRUNCATE drops
    // the entries of an earlier call. The buffers belong to `names` and are read in zip_close, so
    // they must last until then.
    auto zip_with = [&](const std::vector<std::string>& names) {
        int code = 0;
        zip_t* archive = zip_open((folder / "p.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        for (const auto& name : names) {
            auto index = zip_file_add(archive, name.c_str(),
                                      zip_source_buffer(archive, name.data(), name.size(), 0), 0);
            zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        }
        zip_close(archive);
    };

    // Each name before velmora.run fails one condition: another extension, a subfolder, upper
    // case. other.run would do but comes later.
    zip_with({"readme.txt", "sub/nested.run", "velmora.RUN", "velmora.run", "other.run"});
    auto placed =
        place_installer(folder / "p.zip", PackageKind::Zip, folder / "out", "velmora", "2.0.2");
    ASSERT_TRUE(placed.ok()) << placed.error().message;
    EXPECT_EQ(*placed, folder / "out" / "velmora.run");
    EXPECT_EQ(fs::status(*placed).permissions() & fs::perms::all, fs::perms::owner_all);

    // The installer from the first archive must not be there any more when the second one is
    // unpacked.
    fs::remove_all(folder / "out");
    fs::create_directory(folder / "out");
    // Neither entry qualifies, so placing must fail rather than fall back to the nested file or
    // the Windows program.
    zip_with({"velmora.exe", "sub/nested.run"});
    placed =
        place_installer(folder / "p.zip", PackageKind::Zip, folder / "out", "velmora", "2.0.2");
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error().message, "binary for the current target not found in the archive");
}

// A program in a bin folder gives the folder above it. One in a version folder gives two: the
// folder that holds the versions, and the bin folder beside lib. Both are the kind of list that
// user_can_replace takes.
TEST(InstallationFolders, are_the_versions_and_the_entry_points_folder) {
    using Folders = std::vector<fs::path>;
    EXPECT_EQ(installation_folders("/usr/bin/velmora"), Folders{"/usr"});
    EXPECT_EQ(installation_folders("/home/u/.local/bin/velmora"), Folders{"/home/u/.local"});
    EXPECT_EQ(installation_folders("/opt/v/lib/velmora/2.0.1/velmora"),
              (Folders{"/opt/v/lib/velmora", "/opt/v/bin"}));
}

TEST(UserCanReplace, only_a_folder_the_user_may_write) {
    TempFolder scratch;
    EXPECT_TRUE(user_can_replace(scratch.path()));
    EXPECT_FALSE(user_can_replace(scratch / "missing"));
    EXPECT_FALSE(user_can_replace(""));
    // In a list every folder has to be writable, and one missing folder is enough to refuse.
    // Naming the same folder twice does no harm.
    EXPECT_FALSE(user_can_replace(std::vector<fs::path>{scratch.path(), scratch / "missing"}));
    EXPECT_TRUE(user_can_replace(std::vector<fs::path>{scratch.path(), scratch.path()}));

    // A system-wide installation: a folder that belongs to someone else and that others may
    // only read. Root may write anywhere, so an ordinary user is asked, in a child process.
    const fs::path system_folder = scratch / "system";
    fs::create_directory(system_folder);
    ASSERT_EQ(::chmod(system_folder.c_str(), 0755), 0);
    // The other user must be able to pass through the parent folder; otherwise the answer would be
    // no for the wrong reason.
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    if (::geteuid() != 0) {
        // An ordinary user owns the folder just made, so its write bit is taken away to get the
        // same refusal without changing users.
        ASSERT_EQ(::chmod(system_folder.c_str(), 0555), 0);
        EXPECT_FALSE(user_can_replace(system_folder));
        ::chmod(system_folder.c_str(), 0755);
        return;
    }
    // Giving up root can't be undone in this process, so a child does it and reports through its
    // exit status: 0 for refused as expected, 1 for writable, 2 if the ids could not be changed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        // The group has to change first, because after setuid the process no longer has the right
        // to change it. _exit leaves the child without running the exit handlers inherited from
        // the test program.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(2);
        ::_exit(user_can_replace(system_folder) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the folder was taken as writable; 2: no setuid";
}

// The six X at the end are the part that is replaced when the folder is made, which is why the
// install flow finds six letters or digits there. A pre-release suffix such as -rc.1 stays in the
// file name.
TEST(UpdaterNames, follow_product_and_version) {
    EXPECT_EQ(updater_folder_template("velmora", "2.0.2"), "velmora-2.0.2-updater-XXXXXX");
    EXPECT_EQ(installer_file_name("velmora", "2.0.2-rc.1"), "velmora-2.0.2-rc.1-installer.run");
}

} // namespace
} // namespace velmora::update
