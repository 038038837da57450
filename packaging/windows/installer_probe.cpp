// Stands in for velmora.exe inside a test installer: records the arguments it was started with
// in "launched.txt" beside itself, so the test can see the installer's relaunch.

#include <windows.h>

#include <string>

int wmain() {
    // The command line as the installer wrote it, without the program's own path.
    std::wstring line = GetCommandLineW();
    std::size_t start = 0;
    if (!line.empty() && line[0] == L'"')
        start = line.find(L'"', 1) + 1;
    else
        start = line.find(L' ');
    std::wstring args =
        start == std::wstring::npos || start >= line.size() ? L"" : line.substr(start);
    while (!args.empty() && args.front() == L' ')
        args.erase(0, 1);

    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring record(path, length);
    record = record.substr(0, record.rfind(L'\\') + 1) + L"launched.txt";
    HANDLE file = CreateFileW(record.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    WriteFile(file, args.data(), static_cast<DWORD>(args.size() * sizeof(wchar_t)), &written,
              nullptr);
    CloseHandle(file);
    return 0;
}
