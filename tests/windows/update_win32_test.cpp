// The update's Windows forms: its files, the installer put in place and started through the
// shell, here a stand-in installer that records what it was given.

#include "update/installer.hpp"
#include "update/minisign.hpp"
#include "update/package_files.hpp"
#include "update/zip_extract.hpp"
#include "win32_test_support.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <zip.h>

#include <shellapi.h>

#include <regex>
#include <string>
#include <vector>

namespace velmora::update {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;

std::vector<std::string> split_at_zeros(const std::string& record) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < record.size()) {
        const auto end = record.find('\0', start);
        // Without a further zero, end is npos and the count reaches past the end, so substr takes
        // all that is left.
        parts.push_back(record.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return parts;
}

// Entries stored without compression, in the given order.
void write_zip(const std::filesystem::path& path,
               const std::vector<std::pair<std::string, std::string>>& files) {
    int code = 0;
    zip_t* archive =
        zip_open(win32::to_utf8(path.wstring()).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    // ASSERT returns from this helper only; the calling test records the failure but runs on.
    ASSERT_NE(archive, nullptr);
    for (const auto& [name, data] : files) {
        // The final 0 leaves the buffer with the caller and libzip does not copy it, so the
        // strings in files must live until zip_close. Binding by reference matters for the same
        // reason: a copy made for each round would be gone by then.
        const auto index = zip_file_add(archive, name.c_str(),
                                        zip_source_buffer(archive, data.data(), data.size(), 0), 0);
        ASSERT_GE(index, 0) << name;
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    // libzip writes the archive to disk here, so errors in reading the sources or writing the file
    // show up only now.
    ASSERT_EQ(zip_close(archive), 0);
}

TEST(UpdaterFolder, is_named_after_product_and_version_with_six_random_letters_or_digits) {
    TempFolder root;
    auto first = make_updater_folder(root.path(), "velmora", "2.0.2");
    auto second = make_updater_folder(root.path(), "velmora", "2.0.2");
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second) << second.error().message;
    // Product and version are the same, so only the six random characters can differ. With 62
    // choices for each there are about 57 billion suffixes, which makes a chance match negligible.
    EXPECT_NE(*first, *second);
    for (const auto& folder : {*first, *second}) {
        EXPECT_EQ(folder.parent_path(), root.path());
        EXPECT_TRUE(std::filesystem::is_directory(folder));
        EXPECT_TRUE(std::regex_match(win32::to_utf8(folder.filename().wstring()),
                                     std::regex("velmora-2\\.0\\.2-updater-[A-Za-z0-9]{6}")));
    }
    // Neither the root nor its parent exists, and that must be an error rather than a reason to
    // create the whole chain.
    auto missing = make_updater_folder(root / L"missing" / L"deeper", "velmora", "2.0.2");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().message.empty());
}

TEST(PackageWriter, writes_a_new_file_and_never_replaces_one) {
    TempFolder folder;
    const auto file = folder / L"package \u00e9.download";
    {
        // The inner block ends the writer's life before the file is read back and created a second
        // time.
        auto writer = PackageWriter::create(file);
        ASSERT_TRUE(writer) << writer.error().message;
        const std::string bytes(100000, 'x');
        // Two writes of different length, 4 and 100000 bytes, must end up one after the other,
        // 100004 in all.
        ASSERT_TRUE(writer->write({reinterpret_cast<const std::uint8_t*>(bytes.data()), 4}));
        ASSERT_TRUE(
            writer->write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
        ASSERT_TRUE(writer->close());
    }
    EXPECT_EQ(read_file(file), std::string(100004, 'x'));
    auto again = PackageWriter::create(file);
    EXPECT_FALSE(again);
    // The refused create must not have emptied the file on its way to failing.
    EXPECT_EQ(read_file(file), std::string(100004, 'x'));
}

TEST(MappedFile, maps_every_byte_and_an_empty_file_as_none) {
    TempFolder folder;
    std::string bytes;
    // Seven times i runs through all 256 byte values in each block of 256, and i / 256 shifts
    // every block by one: byte 0 is 0 and byte 256 is 1. The pattern repeats only after 65536
    // bytes, so a page mapped at the wrong place shows up. The length is no multiple of 4096, so
    // the last page is only partly filled.
    for (int i = 0; i < 300000; ++i)
        bytes.push_back(static_cast<char>(i * 7 + i / 256));
    write_file(folder / L"package", bytes);
    write_file(folder / L"empty", "");

    auto mapped = MappedFile::open(folder / L"package");
    ASSERT_TRUE(mapped) << mapped.error().message;
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(mapped->bytes().data()), mapped->bytes().size()),
        bytes);
    // Windows refuses to create a mapping of a file without bytes, so an empty file has to be
    // opened without one and still count as success.
    auto empty = MappedFile::open(folder / L"empty");
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->bytes().empty());
    auto missing = MappedFile::open(folder / L"missing");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().message.empty());
}

std::string base64_of(const std::string& bytes) {
    // The length macro counts the terminating zero as well: 3 bytes need 5 places, of which 4 are
    // text. Base64 text holds no zero, so cutting at the first one leaves just the text.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.find('\0'));
    return out;
}

// Makes a detached Ed25519 signature, raw bytes that may include zeros. secret_key must hold the
// full crypto_sign_SECRETKEYBYTES, since libsodium gets only a pointer and cannot check the
// length.
std::string signed_by(const std::string& secret_key, const std::string& message) {
    std::string signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(secret_key.data()));
    return signature;
}

TEST(MappedFile, carries_a_legacy_signature_check_over_the_whole_package) {
    ASSERT_GE(sodium_init(), 0);
    std::string public_key(crypto_sign_PUBLICKEYBYTES, '\0');
    std::string secret_key(crypto_sign_SECRETKEYBYTES, '\0');
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(public_key.data()),
                        reinterpret_cast<unsigned char*>(secret_key.data()));
    const std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08";
    // Base64 is applied twice: the inner layer holds the key line, 2 + 8 + 32 = 42 bytes in 56
    // characters, and the outer one wraps the whole text with its comment line.
    const std::string pubkey_setting =
        base64_of("untrusted comment: test key\n" + base64_of("Ed" + key_id + public_key) + "\n");

    TempFolder folder;
    std::string package(200000, 'p');
    package.replace(0, 2, "MZ");
    const auto file = folder / L"velmora-2.0.2-package.download";
    write_file(file, package);
    // "Ed": the signature covers the package's bytes themselves, read through the mapping.
    const std::string signature = signed_by(secret_key, package);
    const std::string trusted = "timestamp:1\tfile:velmora.exe\tversion:2.0.2";
    // Two signatures go in. The first covers the package; the second covers the first one's raw
    // bytes followed by the trusted comment, without the "trusted comment: " label. Signing the
    // label too would make the second one fail.
    const std::string signature_text =
        base64_of("untrusted comment: test\n" + base64_of("Ed" + key_id + signature) +
                  "\ntrusted comment: " + trusted + "\n" +
                  base64_of(signed_by(secret_key, signature + trusted)) + "\n");

    // An "Ed" signature is checked against the package's bytes, so the digest must have no say:
    // the check has to pass with one that was never computed from the package.
    const Digest unused{};
    auto verified =
        verify_update_package(pubkey_setting, signature_text, file, unused, "2.0.2", false);
    EXPECT_TRUE(verified) << verified.error().message;

    package[150000] ^= 1;
    // One bit differs, 'p' having become 'q' at offset 150000, while the length is the same, so a
    // check of only the beginning or the size would miss it. Writing the file again also needs the
    // first check to have let go of its mapping, as Windows does not truncate a file that is still
    // mapped.
    write_file(file, package);
    auto tampered =
        verify_update_package(pubkey_setting, signature_text, file, unused, "2.0.2", false);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().message, "The signature verification failed");
}

TEST(PackageHead, is_up_to_the_first_eight_bytes) {
    TempFolder folder;
    write_file(folder / L"long", std::string("MZ\x90\x00\x03\x00\x00\x00 and more", 17));
    // The length is given because the literal contains zeros: 8 bytes of head and 9 of text.
    // Without it the string would end after "MZ\x90".
    write_file(folder / L"short", "MZ");
    EXPECT_EQ(read_package_head(folder / L"long")->size(), 8u);
    // A file shorter than eight bytes is not an error; the head is then simply as long as the
    // file.
    EXPECT_EQ(*read_package_head(folder / L"short"), (std::vector<std::uint8_t>{'M', 'Z'}));
    EXPECT_FALSE(read_package_head(folder / L"missing"));
}

TEST(RunningExecutable, is_this_program) {
    auto path = running_executable();
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(path->parent_path(), testing::executable_folder());
    EXPECT_EQ(path->extension(), L".exe");
    EXPECT_EQ(InstallerTarget::current().executable, win32::to_utf8(path->wstring()));
    EXPECT_EQ(static_cast<DWORD>(InstallerTarget::current().pid), ::GetCurrentProcessId());
}

// The request shared by the placement tests. Its second passed argument contains a blank, so the
// expected command lines below show the quoting as well as the order.
InstallerRequest request_for(const std::filesystem::path& package, PackageKind kind,
                             const std::filesystem::path& extract_folder = {}) {
    InstallerRequest request;
    request.package = package;
    request.kind = kind;
    request.extract_folder = extract_folder;
    request.product = "velmora";
    request.version = "2.0.2";
    request.mode = InstallMode::Passive;
    request.relaunch = true;
    request.passed_args = {"--flag", "two words"};
    return request;
}

TEST(InstallerPlacement, nsis_package_becomes_the_installer_that_is_started) {
    TempFolder folder;
    write_file(folder / L"velmora-2.0.2-package.download", "MZ nsis");
    auto launch = prepare_installer(
        request_for(folder / L"velmora-2.0.2-package.download", PackageKind::Nsis));
    ASSERT_TRUE(launch) << launch.error().message;
    // The shell decides by the extension how to open a file, so the package must lose its
    // .download name before it can be started.
    EXPECT_EQ(launch->program, folder / L"velmora-2.0.2-installer.exe");
    EXPECT_EQ(launch->installer_file, launch->program);
    EXPECT_EQ(launch->parameters, "/P /UPDATE /R " + nsis_relaunch_option({"--flag", "two words"}));
    EXPECT_EQ(read_file(launch->program), "MZ nsis");
    // The package is moved, not copied: its bytes are found under the new name and the old name is
    // gone.
    EXPECT_FALSE(std::filesystem::exists(folder / L"velmora-2.0.2-package.download"));
}

TEST(InstallerPlacement, msi_package_goes_to_msiexec_under_systemroot) {
    TempFolder folder;
    write_file(folder / L"velmora-2.0.2-package.download", "\xD0\xCF\x11\xE0 msi");
    auto launch = prepare_installer(
        request_for(folder / L"velmora-2.0.2-package.download", PackageKind::Msi));
    ASSERT_TRUE(launch) << launch.error().message;
    const auto package = folder / L"velmora-2.0.2-installer.msi";
    // For an MSI, the file that was put in place and the program to start differ: msiexec is
    // started and the package is one of its parameters.
    EXPECT_EQ(launch->installer_file, package);
    const wchar_t* root = ::_wgetenv(L"SYSTEMROOT");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(launch->program.wstring(), std::wstring(root) + L"\\System32\\msiexec.exe");
    // The relaunch tail is --flag "two words". As a property value each of its quotes is doubled
    // and the whole is put in quotes, so three quotes stand at the end: two for the inner one and
    // one that closes the value.
    EXPECT_EQ(launch->parameters, "/i \"" + win32::to_utf8(package.wstring()) +
                                      "\" /passive /promptrestart AUTOLAUNCHAPP=True "
                                      "LAUNCHAPPARGS=\"--flag \"\"two words\"\"\"");
}

TEST(InstallerPlacement, archive_gives_its_first_top_level_exe_or_msi) {
    TempFolder folder;
    std::filesystem::create_directories(folder / L"out");
    // The order of the entries decides. readme.txt has the wrong extension and sub/inner.exe is
    // not at the top level, so setup.msi is the first match and wins over the setup.exe behind it.
    write_zip(folder / L"p.zip", {{"readme.txt", "read me"},
                                  {"sub/inner.exe", "MZ inner"},
                                  {"setup.msi", "msi"},
                                  {"setup.exe", "MZ"}});
    auto launch =
        prepare_installer(request_for(folder / L"p.zip", PackageKind::Zip, folder / L"out"));
    ASSERT_TRUE(launch) << launch.error().message;
    EXPECT_EQ(launch->installer_file, folder / L"out" / L"setup.msi");
    EXPECT_EQ(launch->program.filename(), L"msiexec.exe");

    std::filesystem::create_directories(folder / L"none");
    // The extension is compared with its case, so setup.EXE does not count as an installer. The
    // separate output folder keeps the files of the first archive out of this one.
    write_zip(folder / L"q.zip", {{"readme.txt", "x"}, {"setup.EXE", "MZ"}});
    auto none =
        prepare_installer(request_for(folder / L"q.zip", PackageKind::Zip, folder / L"none"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "binary for the current target not found in the archive");
}

TEST(ZipExtraction, refuses_names_windows_would_read_as_something_else) {
    // Windows gives these names another meaning: backslashes separate folders and can climb out,
    // "C:" starts from a drive's current folder, a colon after a file name opens a stream, and
    // nul, com1 and lpt9 are devices even with an extension. A final dot or blank is dropped,
    // which gives a different name, and a question mark is not allowed in one.
    for (const std::string name :
         {"a\\..\\..\\evil.exe", "C:evil.exe", "stream.exe:hidden", "nul", "NUL.txt", "com1.exe",
          "trailing.", "trailing ", "sub/lpt9/x.exe", "what?.exe"}) {
        SCOPED_TRACE(name);
        TempFolder folder;
        std::filesystem::create_directories(folder / L"out");
        write_zip(folder / L"p.zip", {{name, "bytes"}});
        auto extracted = extract_zip(folder / L"p.zip", folder / L"out");
        ASSERT_FALSE(extracted);
        EXPECT_NE(extracted.error().message.find("cannot extract zip entry"), std::string::npos)
            << extracted.error().message;
        // Nothing at all may be left, not even the folder "sub" of the entry whose second part is
        // refused.
        EXPECT_TRUE(std::filesystem::is_empty(folder / L"out"));
    }
}

TEST(ZipExtraction, writes_entries_with_non_ascii_names_into_their_folders) {
    TempFolder folder;
    const auto out = folder / L"out \u2713";
    std::filesystem::create_directories(out);
    write_zip(folder / L"p.zip", {{"setup-\xc3\xa9t\xc3\xa9.exe", "MZ"},
                                  {"data/deep/file.bin", std::string(5000, 'd')}});
    auto extracted = extract_zip(folder / L"p.zip", out);
    ASSERT_TRUE(extracted) << extracted.error().message;
    // data/deep/file.bin is extracted too but is not listed here, because it lies below the top
    // level.
    EXPECT_EQ(extracted->top_level_files, std::vector<std::string>{"setup-\xc3\xa9t\xc3\xa9.exe"});
    EXPECT_EQ(read_file(out / L"setup-\u00e9t\u00e9.exe"), "MZ");
    EXPECT_EQ(read_file(out / L"data" / L"deep" / L"file.bin"), std::string(5000, 'd'));
}

class InstallerLaunchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_stand_in = testing::executable_folder() / L"stand_in_installer.exe";
        ASSERT_TRUE(std::filesystem::exists(m_stand_in));
        testing::set_environment(L"VELMORA_TEST_INSTALLER_RECORD", record().wstring());
    }
    std::filesystem::path record() const { return m_folder / L"record.bin"; }

    // What the started program recorded: its command line, then its arguments.
    // A record holds at least the command line's zero; until then it is not there to be read.
    std::vector<std::string> wait_for_record() {
        std::string bytes;
        for (int round = 0; round < 6000 && bytes.empty(); ++round) {
            if (std::filesystem::exists(record()))
                bytes = read_file(record());
            if (bytes.empty())
                ::Sleep(20);
        }
        return split_at_zeros(bytes);
    }

    TempFolder m_folder;
    std::filesystem::path m_stand_in;
};

TEST_F(InstallerLaunchTest, nsis_installer_gets_exactly_its_parameters_back_as_arguments) {
    const auto folder = m_folder / L"velmora-2.0.2-updater-a1B2c3";
    std::filesystem::create_directories(folder);
    const auto installer = folder / L"velmora-2.0.2-installer.exe";
    std::filesystem::copy_file(m_stand_in, installer);

    // Each value tries the quoting in its own way: a blank, a quote followed by what looks like
    // another option, a backslash right before the closing quote, letters outside ASCII and an
    // empty string. All six must stay inside the single argument after /R.
    const std::vector<std::string> passed = {
        "--flag", "two words", "x\" /D=C:\\evil", "C:\\path with\\", "\xc3\xa9t\xc3\xa9", ""};
    InstallerLaunch launch;
    launch.program = installer;
    launch.parameters = nsis_parameters(InstallMode::Passive, true, passed, {});
    auto started = start_installer(launch);
    ASSERT_TRUE(started) << started.error().message;

    const auto parts = wait_for_record();
    ASSERT_FALSE(parts.empty());
    const std::string& command_line = parts.front();
    // The command line starts with the program's path, whose quoting is left open here; only the
    // blank and the parameters after it are fixed.
    EXPECT_TRUE(command_line.ends_with(" " + launch.parameters)) << command_line;
    // The passed-on arguments are one option of the installer's own, whatever they hold.
    EXPECT_EQ(std::vector<std::string>(parts.begin() + 1, parts.end()),
              (std::vector<std::string>{"/P", "/UPDATE", "/R", nsis_relaunch_option(passed)}));
}

// Argument lists that a relaunch must hand back unchanged: blanks, quotes, backslashes before
// quotes and at the end, -name=value forms, slashes and characters outside ASCII.
const std::vector<std::vector<std::string>> kRelaunchCases = {
    {},
    {""},
    {"plain", "--flag"},
    {"two words"},
    {"tab\there", "\t"},
    {"say \"hi\""},
    {"\""},
    {"\"\""},
    {"back\\slash"},
    {"end\\"},
    {"C:\\path with\\"},
    {"C:\\two\\\\", "C:\\two spaced\\\\"},
    {"a\\\"b", "a \\\"b"},
    {"\\\\\"", "\\\\\" "},
    {"-name=two words"},
    {"-name=C:\\dir with\\"},
    {"-na me=x y", "-name=\"q\""},
    {"/slash", "/D=C:\\evil", "/S"},
    {"x\" /D=C:\\evil"},
    {"\xc3\xa9t\xc3\xa9", "\xf0\x9d\x84\x9e", "\xe6\x97\xa5 \xe6\x9c\xac"},
    {" ", "a  b", " lead", "trail "},
    {"|pipe|", "%PATH%", "^caret&", "'single'"},
};

// Splits the tail as Windows itself does. The made-up program name is needed because the first
// word follows other quoting rules and because an empty command line would yield the running
// program's path. The loop therefore starts at 1. If the call fails, parts is null and the result
// is empty.
std::vector<std::string> command_line_to_argv(const std::string& tail) {
    int count = 0;
    LPWSTR* parts = ::CommandLineToArgvW(win32::to_wide("velmora.exe " + tail).c_str(), &count);
    std::vector<std::string> out;
    for (int i = 1; parts && i < count; ++i)
        out.push_back(win32::to_utf8(parts[i]));
    ::LocalFree(parts);
    return out;
}

// msiexec reads a property value in double quotes, a doubled quote inside it standing for one
// quote; what it reads is the text the package's launch action puts after the program's path.
std::string msiexec_property_value(const std::string& parameters, const std::string& name) {
    // The leading blank keeps the name from matching the end of a longer one. It and the equals
    // sign are the 2 added below: for LAUNCHAPPARGS the value starts 15 characters after the
    // match.
    const auto at = parameters.find(" " + name + "=");
    if (at == std::string::npos)
        return "<absent>";
    std::string text = parameters.substr(at + name.size() + 2);
    if (text.empty() || text.front() != '"')
        return "<unquoted>";
    std::string value;
    for (std::size_t i = 1; i < text.size(); ++i) {
        // Within the value, "" stands for one quote and both characters are consumed; a quote on
        // its own closes the value. From "a ""b""" the loop reads a "b", the last of the three
        // final quotes being the closing one.
        if (text[i] != '"') {
            value += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '"') {
            value += '"';
            ++i;
        } else {
            // Nothing may follow the closing quote, so the property has to be the last of the
            // parameters. The texts in angle brackets are returned in place of a value, so that a
            // failed comparison says what was wrong.
            return i + 1 == text.size() ? value : "<text after the closing quote>";
        }
    }
    return "<unterminated>";
}

TEST(RelaunchCommandLine, splits_back_into_the_same_arguments) {
    for (const auto& args : kRelaunchCases) {
        // The table has both an empty list and a list with one empty string; they come back as
        // different lists only if the empty string is written as a pair of quotes.
        const std::string tail = windows_command_line_tail(args);
        SCOPED_TRACE(tail);
        EXPECT_EQ(command_line_to_argv(tail), args);
    }
}

TEST(RelaunchCommandLine, msi_launchappargs_round_trips_through_msiexec_and_the_program) {
    for (const auto& args : kRelaunchCases) {
        const std::string parameters =
            msi_parameters("C:\\Temp\\p.msi", InstallMode::Passive, true, args, {});
        SCOPED_TRACE(parameters);
        // The two layers come off in the reverse order: first the doubled quotes of the property
        // value, then the quoting of the arguments. Even an empty list needs the property, since
        // the "<absent>" text would itself be split into one argument and fail the comparison.
        const std::string value = msiexec_property_value(parameters, "LAUNCHAPPARGS");
        EXPECT_EQ(command_line_to_argv(value), args) << value;
    }
}

// The program's own wmain receives its arguments as the C runtime splits them.
TEST_F(InstallerLaunchTest, a_program_started_with_the_relaunch_tail_gets_its_arguments_back) {
    for (const auto& args : kRelaunchCases) {
        const std::string tail = windows_command_line_tail(args);
        SCOPED_TRACE(tail);
        // The record of the round before must go first, or wait_for_record would return it at once
        // and the check would see the previous arguments.
        std::filesystem::remove(record());
        InstallerLaunch launch;
        launch.program = m_stand_in;
        launch.parameters = tail;
        auto started = start_installer(launch);
        ASSERT_TRUE(started) << started.error().message;
        const auto parts = wait_for_record();
        ASSERT_FALSE(parts.empty());
        EXPECT_EQ(std::vector<std::string>(parts.begin() + 1, parts.end()), args);
    }
}

TEST_F(InstallerLaunchTest, msi_package_is_handed_to_msiexec_under_systemroot) {
    // A system folder of the test's own, whose msiexec.exe is the stand-in.
    const auto system_root = m_folder / L"Windows";
    // The folder must have the same layout as the real one, since the program's path is built as
    // System32\msiexec.exe below the given root.
    std::filesystem::create_directories(system_root / L"System32");
    std::filesystem::copy_file(m_stand_in, system_root / L"System32" / L"msiexec.exe");
    const auto package = m_folder / L"velmora-2.0.2-installer.msi";
    write_file(package, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");

    const std::string root = win32::to_utf8(system_root.wstring());
    // The root is passed in as an argument, so the test does not have to change SYSTEMROOT for its
    // own process.
    const WindowsLaunch windows =
        windows_installer_launch(win32::to_utf8(package.wstring()), PackageKind::Msi,
                                 InstallMode::Passive, true, {"--flag"}, {}, root.c_str());
    InstallerLaunch launch;
    launch.program = std::filesystem::path(win32::to_wide(windows.program));
    launch.parameters = windows.parameters;
    auto started = start_installer(launch);
    ASSERT_TRUE(started) << started.error().message;

    const auto parts = wait_for_record();
    ASSERT_FALSE(parts.empty());
    EXPECT_TRUE(parts.front().ends_with(" " + windows.parameters)) << parts.front();
    // The command line comes first, followed by at least the four arguments checked below. The
    // properties after them are covered by the comparison of the whole tail above.
    ASSERT_GE(parts.size(), 5u);
    EXPECT_EQ(parts[1], "/i");
    // The quotes around the path are gone here, because the C runtime removed them when it split
    // the command line.
    EXPECT_EQ(parts[2], win32::to_utf8(package.wstring()));
    EXPECT_EQ(parts[3], "/passive");
    EXPECT_EQ(parts[4], "/promptrestart");
}

TEST_F(InstallerLaunchTest, program_that_cannot_start_reports_the_system_message_and_number) {
    InstallerLaunch launch;
    launch.program = m_folder / L"missing-installer.exe";
    launch.parameters = "/P /UPDATE";
    auto started = start_installer(launch);
    ASSERT_FALSE(started);
    const std::string& message = started.error().message;
    // 2 is the Windows number for a file that was not found.
    EXPECT_TRUE(message.ends_with(" (os error 2)")) << message;
    // The system's text depends on the language of Windows, so the test asks only that some text
    // stands before the number.
    EXPECT_GT(message.size(), std::string(" (os error 2)").size());
}

} // namespace
} // namespace velmora::update
