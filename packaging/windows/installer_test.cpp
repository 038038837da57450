// The Windows installer, run the way an update runs it: passive, in update mode, relaunching the
// program with the arguments it had. The installer holds a stand-in program that records how it
// was started. Then the uninstaller takes everything away again.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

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

TEST(WindowsInstaller, an_update_installs_passively_and_relaunches_with_the_programs_arguments) {
    ASSERT_FALSE(g_installer.empty()) << "usage: installer_test <setup.exe>";
    const std::wstring folder = install_folder();
    const std::wstring record = folder + L"\\launched.txt";
    DeleteFileW(record.c_str());

    const std::wstring args = L"--flag \"two words\" /slash";
    EXPECT_EQ(run(L"\"" + g_installer + L"\" /P /UPDATE /R /ARGS " + args), 0u);
    EXPECT_TRUE(exists(folder + L"\\velmora.exe"));
    EXPECT_TRUE(exists(folder + L"\\uninstall.exe"));
    // Microsoft's loader lies beside the program, where the program looks for it.
    EXPECT_TRUE(exists(folder + L"\\WebView2Loader.dll"));
    EXPECT_EQ(narrow(registry_text(L"DisplayVersion")), VELMORA_VERSION);
    EXPECT_EQ(registry_text(L"InstallLocation"), folder);
    EXPECT_EQ(registry_text(L"DisplayName"), L"velmora");

    // The relaunched program runs on its own; the test waits for its record (or ctest's timeout).
    while (!exists(record))
        Sleep(100);
    Sleep(200);
    EXPECT_EQ(narrow(read_record(record)), narrow(args));

    // The uninstaller, run in place so that it can be waited for.
    DeleteFileW(record.c_str());
    EXPECT_EQ(run(L"\"" + folder + L"\\uninstall.exe\" /S _?=" + folder), 0u);
    EXPECT_FALSE(exists(folder + L"\\velmora.exe"));
    EXPECT_FALSE(exists(folder + L"\\WebView2Loader.dll"));
    EXPECT_EQ(registry_text(L"DisplayVersion"), L"<absent>");
    DeleteFileW((folder + L"\\uninstall.exe").c_str());
    RemoveDirectoryW(folder.c_str());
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
