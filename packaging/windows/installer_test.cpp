// The Windows installer, run the way an update runs it (the command line the update builds):
// passive, in update mode, relaunching the program with the arguments it had. The installer holds a
// stand-in program that records how it was started. Then the uninstaller takes everything away
// again.

#include "update/installer.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::wstring g_installer;

std::wstring install_folder() {
    wchar_t local[MAX_PATH] = {};
    GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
    return std::wstring(local) + L"\\Programs\\velmora";
}

bool exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

DWORD run(std::wstring command) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return GetLastError() | 0x80000000u;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return status;
}

std::wstring registry_text(const wchar_t* name) {
    wchar_t value[512] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER,
                     L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\com.dunel.velmora",
                     name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return L"<absent>";
    return value;
}

std::wstring read_record(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return L"<unreadable>";
    wchar_t buffer[1024] = {};
    DWORD read = 0;
    ReadFile(file, buffer, sizeof buffer - sizeof(wchar_t), &read, nullptr);
    CloseHandle(file);
    return std::wstring(buffer, read / sizeof(wchar_t));
}

std::string narrow(const std::wstring& text) {
    std::string bytes;
    for (wchar_t c : text)
        bytes += c < 128 ? static_cast<char>(c) : '?';
    return bytes;
}

std::wstring wide(const std::string& text) {
    std::wstring out(text.size(), L'\0');
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           out.data(), static_cast<int>(out.size()));
    out.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return out;
}

// The arguments a program started with `tail` after its path gets, split as Windows splits them.
std::vector<std::wstring> split_command_line(const std::wstring& tail) {
    int count = 0;
    LPWSTR* parts = CommandLineToArgvW((L"velmora.exe " + tail).c_str(), &count);
    std::vector<std::wstring> out;
    for (int i = 1; parts && i < count; ++i)
        out.emplace_back(parts[i]);
    LocalFree(parts);
    return out;
}

std::vector<std::wstring> wide_all(const std::vector<std::string>& texts) {
    std::vector<std::wstring> out;
    for (const auto& text : texts)
        out.push_back(wide(text));
    return out;
}

class WindowsInstaller : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(g_installer.empty()) << "usage: installer_test <setup.exe>";
        DeleteFileW(record().c_str());
    }
    void TearDown() override {
        // The uninstaller, run in place so that it can be waited for.
        const std::wstring folder = install_folder();
        if (!exists(folder + L"\\uninstall.exe"))
            return;
        EXPECT_EQ(run(L"\"" + folder + L"\\uninstall.exe\" /S _?=" + folder), 0u);
        EXPECT_FALSE(exists(folder + L"\\velmora.exe"));
        EXPECT_FALSE(exists(folder + L"\\WebView2Loader.dll"));
        EXPECT_EQ(registry_text(L"DisplayVersion"), L"<absent>");
        DeleteFileW((folder + L"\\uninstall.exe").c_str());
        DeleteFileW(record().c_str());
        RemoveDirectoryW(folder.c_str());
    }
    static std::wstring record() { return install_folder() + L"\\launched.txt"; }

    // Runs the installer as an update does and returns the relaunched program's arguments.
    std::vector<std::wstring> update_with(const std::vector<std::string>& passed) {
        DeleteFileW(record().c_str());
        const std::string parameters = velmora::update::nsis_parameters(
            velmora::update::InstallMode::Passive, true, passed, {});
        EXPECT_EQ(run(L"\"" + g_installer + L"\" " + wide(parameters)), 0u) << parameters;
        // The relaunched program runs on its own; the test waits for its record (or ctest's
        // timeout).
        while (!exists(record()))
            Sleep(100);
        Sleep(200);
        return split_command_line(read_record(record()));
    }
};

TEST_F(WindowsInstaller, an_update_installs_passively_and_relaunches_with_the_programs_arguments) {
    const std::vector<std::string> args = {"--flag", "two words", "/slash"};
    EXPECT_EQ(update_with(args), wide_all(args));
    const std::wstring folder = install_folder();
    EXPECT_TRUE(exists(folder + L"\\velmora.exe"));
    EXPECT_TRUE(exists(folder + L"\\uninstall.exe"));
    // Microsoft's loader lies beside the program, where the program looks for it.
    EXPECT_TRUE(exists(folder + L"\\WebView2Loader.dll"));
    EXPECT_EQ(narrow(registry_text(L"DisplayVersion")), VELMORA_VERSION);
    EXPECT_EQ(registry_text(L"InstallLocation"), folder);
    EXPECT_EQ(registry_text(L"DisplayName"), L"velmora");
}

// Every passed-on argument comes back to the relaunched program as it was, and none of them is
// ever taken for one of the installer's own options (a folder, silence, no checksum).
TEST_F(WindowsInstaller, passed_on_arguments_come_back_whole_and_never_become_installer_options) {
    const std::wstring evil = L"C:\\evil";
    RemoveDirectoryW(evil.c_str());
    const std::vector<std::vector<std::string>> cases = {
        {"x\" /D=C:\\evil"},
        {"/D=C:\\evil"},
        {"/S", "/NCRC", "/P", "/R", "/UPDATE", "/ARGS", "/ARGS=41", "/D=C:\\evil"},
        {"say \"hi\"", "\"", "a\\\"b", "\\\"", "end\\", "C:\\path with\\", "C:\\two\\\\"},
        {"tab\there", " spaces ", "", "\t", "a  b"},
        {"\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac \xe8\xaa\x9e", "\xf0\x9d\x84\x9e",
         "--name=gr\xc3\xbc\xc3\x9f \"dich\""},
        {},
    };
    for (const auto& passed : cases) {
        SCOPED_TRACE(velmora::update::windows_command_line_tail(passed));
        EXPECT_EQ(update_with(passed), wide_all(passed));
        EXPECT_TRUE(exists(install_folder() + L"\\velmora.exe"));
        EXPECT_EQ(registry_text(L"InstallLocation"), install_folder());
        EXPECT_FALSE(exists(evil));
    }
}

// An older program starting this installer writes its arguments after a bare /ARGS.
TEST_F(WindowsInstaller, an_older_programs_arguments_after_a_bare_args_still_come_back) {
    DeleteFileW(record().c_str());
    EXPECT_EQ(run(L"\"" + g_installer + L"\" /P /UPDATE /R /ARGS --flag \"two words\""), 0u);
    while (!exists(record()))
        Sleep(100);
    Sleep(200);
    EXPECT_EQ(split_command_line(read_record(record())),
              (std::vector<std::wstring>{L"--flag", L"two words"}));
}

// An update replaces the installation where it is, whatever folder its command line names.
TEST_F(WindowsInstaller, an_update_stays_in_the_installed_folder_whatever_folder_it_is_given) {
    update_with({});
    const std::wstring elsewhere = install_folder() + L"-elsewhere";
    const std::string parameters =
        velmora::update::nsis_parameters(velmora::update::InstallMode::Passive, false, {}, {});
    EXPECT_EQ(run(L"\"" + g_installer + L"\" " + wide(parameters) + L" /D=" + elsewhere), 0u);
    EXPECT_FALSE(exists(elsewhere + L"\\velmora.exe"));
    EXPECT_TRUE(exists(install_folder() + L"\\velmora.exe"));
    EXPECT_EQ(registry_text(L"InstallLocation"), install_folder());
    if (exists(elsewhere + L"\\uninstall.exe"))
        run(L"\"" + elsewhere + L"\\uninstall.exe\" /S _?=" + elsewhere);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc > 1) {
        const std::string path = argv[1];
        g_installer.assign(path.begin(), path.end());
    }
    return RUN_ALL_TESTS();
}
