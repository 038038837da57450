#pragma once

// Helpers of the Windows tests: fresh folders, files read back and programs started the way a
// user's shell starts them, all through the wide calls.

#include "core/win32_support.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::testing {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::wstring random_suffix() {
    std::random_device device;
    return std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(device());
}

// A fresh folder under the user's temporary folder, removed with everything in it.
class TempFolder {
  public:
    TempFolder() {
        m_path = std::filesystem::temp_directory_path() / (L"velmora-test-" + random_suffix());
        std::filesystem::create_directories(m_path);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::wstring& name) const { return m_path / name; }

  private:
    std::filesystem::path m_path;
};

// The folder of the running test executable; the programs a test starts are built beside it.
inline std::filesystem::path executable_folder() {
    std::wstring buffer(32768, L'\0');
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return std::filesystem::path(buffer).parent_path();
}

// One argument on a command line as the C runtime splits it again: quotes around arguments with
// blanks or quotes, backslashes doubled only where a quote follows them.
inline std::wstring quote_argument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring out = L"\"";
    for (auto it = argument.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != argument.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == argument.end()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out.push_back(*it);
    }
    out.push_back(L'"');
    return out;
}

// A started program; ended by the test or waited for.
class Process {
  public:
    // `arguments` come after the program's own path, which is the first argument it sees.
    Process(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
            const std::filesystem::path& working_folder) {
        std::wstring command_line = quote_argument(program.wstring());
        for (const auto& argument : arguments)
            command_line += L" " + quote_argument(argument);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        const std::wstring folder = working_folder.wstring();
        if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                              nullptr, folder.empty() ? nullptr : folder.c_str(), &startup, &info))
            throw std::runtime_error("CreateProcessW: " + velmora::win32::last_error_text());
        ::CloseHandle(info.hThread);
        m_process = info.hProcess;
    }
    ~Process() {
        if (m_process) {
            ::TerminateProcess(m_process, 99);
            ::WaitForSingleObject(m_process, INFINITE);
            ::CloseHandle(m_process);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The exit code, or none if the program has not ended within the (generous) wait.
    std::optional<DWORD> wait(DWORD milliseconds = 120000) {
        if (::WaitForSingleObject(m_process, milliseconds) != WAIT_OBJECT_0)
            return std::nullopt;
        DWORD code = 0;
        ::GetExitCodeProcess(m_process, &code);
        return code;
    }
    void kill() {
        ::TerminateProcess(m_process, 9);
        ::WaitForSingleObject(m_process, INFINITE);
    }
    bool running() const { return ::WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT; }

  private:
    HANDLE m_process = nullptr;
};

// Waits until `path` holds `expected`; false when it never does within a wait far longer than a
// loaded machine needs, so a broken program fails the test instead of hanging it.
inline bool wait_for_file_content(const std::filesystem::path& path, const std::string& expected,
                                  Process* while_running = nullptr) {
    for (int round = 0; round < 6000; ++round) {
        if (read_file(path) == expected)
            return true;
        if (while_running && !while_running->running())
            return read_file(path) == expected;
        ::Sleep(20);
    }
    return false;
}

inline void set_environment(const std::wstring& name, const std::wstring& value) {
    ::SetEnvironmentVariableW(name.c_str(), value.c_str());
}

} // namespace velmora::testing
