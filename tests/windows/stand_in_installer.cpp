// Stands in for an installer (or msiexec.exe): writes the command line it was started with, then
// each argument as the C runtime split it, to the file VELMORA_TEST_INSTALLER_RECORD names, all
// UTF-8 and each followed by one zero byte.

#include "core/win32_support.hpp"

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
    const wchar_t* record_path = ::_wgetenv(L"VELMORA_TEST_INSTALLER_RECORD");
    if (!record_path)
        return 2;
    std::string record = velmora::win32::to_utf8(::GetCommandLineW());
    record.push_back('\0');
    for (int i = 1; i < argc; ++i) {
        record += velmora::win32::to_utf8(argv[i]);
        record.push_back('\0');
    }
    // Written whole under a temporary name, then moved, so the test never reads half of it.
    const std::wstring partial = std::wstring(record_path) + L".partial";
    FILE* file = ::_wfopen(partial.c_str(), L"wb");
    if (!file)
        return 3;
    std::fwrite(record.data(), 1, record.size(), file);
    std::fclose(file);
    return ::MoveFileExW(partial.c_str(), record_path, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
