// A machine without the WebView2 Runtime: the program under test (the first argument) runs where
// its WebView2Loader.dll finds no runtime, or where there is no loader at all. Its "runtime
// missing" dialog must appear with the specified texts, and pressing OK must end the program with
// a start-up failure.
//
// The dialog is found the way a user sees it: among the top-level windows of the program's
// process, with its title, and read through its controls' window texts.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring g_program;

struct Control {
    std::wstring kind;
    std::wstring text;
    HWND window;
};

struct Search {
    DWORD process;
    HWND found = nullptr;
};

BOOL CALLBACK find_dialog(HWND window, LPARAM lparam) {
    auto* search = reinterpret_cast<Search*>(lparam);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t kind[64] = {};
    wchar_t title[64] = {};
    GetClassNameW(window, kind, 64);
    GetWindowTextW(window, title, 64);
    if (process == search->process && std::wstring(kind) == L"#32770" &&
        std::wstring(title) == L"Error" && IsWindowVisible(window)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK collect_control(HWND window, LPARAM lparam) {
    auto* controls = reinterpret_cast<std::vector<Control>*>(lparam);
    wchar_t kind[64] = {};
    GetClassNameW(window, kind, 64);
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    controls->push_back({kind, text, window});
    return TRUE;
}

std::string narrow(const std::wstring& text) {
    std::string bytes;
    for (wchar_t c : text)
        bytes += c < 128 ? static_cast<char>(c) : '?';
    return bytes;
}

TEST(Webview2RuntimeMissing, shows_the_dialog_and_ends_the_program_when_it_is_closed) {
    ASSERT_FALSE(g_program.empty()) << "usage: webview2_missing_test <program.exe>";

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = write_end;
    startup.hStdOutput = write_end;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    // The engine double's log, where there is one, starts empty: only this run's calls count.
    wchar_t log_path[1024] = {};
    if (GetEnvironmentVariableW(L"VELMORA_ENGINE_DOUBLE_LOG", log_path, 1024) > 0)
        DeleteFileW(log_path);
    PROCESS_INFORMATION process{};
    std::wstring command = L"\"" + g_program + L"\"";
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &startup, &process))
        << "could not start the program: error " << GetLastError();
    CloseHandle(write_end);

    // Waits for the dialog, or for the program to end without one.
    Search search{process.dwProcessId};
    while (!search.found && WaitForSingleObject(process.hProcess, 100) == WAIT_TIMEOUT)
        EnumWindows(find_dialog, reinterpret_cast<LPARAM>(&search));
    ASSERT_TRUE(search.found) << "the program ended without showing the dialog";

    // Nothing else of the program is on the screen: the dialog has a task bar button of its own
    // (unowned or forced there, never a tool window).
    const auto extended = static_cast<DWORD>(GetWindowLongPtrW(search.found, GWL_EXSTYLE));
    EXPECT_TRUE(extended & WS_EX_APPWINDOW) << std::hex << extended;
    EXPECT_FALSE(extended & WS_EX_TOOLWINDOW) << std::hex << extended;
    HWND owner = GetWindow(search.found, GW_OWNER);
    EXPECT_TRUE(owner == nullptr || IsWindowVisible(owner));

    std::vector<Control> controls;
    EnumChildWindows(search.found, collect_control, reinterpret_cast<LPARAM>(&controls));
    std::wstring all;
    HWND ok_button = nullptr;
    for (const auto& control : controls) {
        all += control.text + L"\n";
        if (control.text == L"OK")
            ok_button = control.window;
    }
    const std::wstring link = L"https://developer.microsoft.com/microsoft-edge/webview2/";
    const std::wstring expected =
        L"Could not find the WebView2 Runtime.\n\nMake sure it is installed or download it from "
        L"<A HREF=\"" +
        link + L"\">" + link +
        L"</A>\n\nYou may have it installed on another user account, but it is not available for "
        L"this one.";
    EXPECT_NE(all.find(expected), std::wstring::npos) << "the dialog's texts:\n" << narrow(all);
    ASSERT_NE(ok_button, nullptr) << "no OK button among:\n" << narrow(all);

    // The program keeps running while the dialog is open.
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), WAIT_TIMEOUT);
    SendMessageW(ok_button, BM_CLICK, 0, 0);
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0)
        << "the program did not end once the dialog was closed";
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    EXPECT_EQ(status, 1u);

    std::string output;
    char buffer[512];
    DWORD read = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &read, nullptr) && read > 0)
        output.append(buffer, read);
    // The start-up failure names the cause; the window layer may say more around it.
    EXPECT_EQ(output.rfind("Failed to setup app: ", 0), 0u) << output;
    EXPECT_NE(output.find("the WebView2 Runtime is missing"), std::string::npos) << output;
    CloseHandle(read_end);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    // Against the engine double: the answer came from the double, which was asked once.
    if (log_path[0]) {
        std::string log;
        if (FILE* file = _wfopen(log_path, L"rb")) {
            while (std::size_t got = std::fread(buffer, 1, sizeof buffer, file))
                log.append(buffer, got);
            std::fclose(file);
        }
        EXPECT_NE(log.find("\"call\":\"CreateCoreWebView2EnvironmentWithOptions\""),
                  std::string::npos)
            << "the engine double was not asked: " << log;
        EXPECT_EQ(log.find("violation"), std::string::npos) << log;
    }
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc > 1) {
        const std::string path = argv[1];
        g_program.assign(path.begin(), path.end());
    }
    return RUN_ALL_TESTS();
}
