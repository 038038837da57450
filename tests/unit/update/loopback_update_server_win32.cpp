#include "loopback_update_server.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

// These tests run under Wine on the machine that built them. The update server and openssl stay
// programs of that machine: Wine starts a program that is not a Windows executable as a native
// process, and its drive Z: is the machine's root folder. Such a process cannot be handed a pipe
// or be ended by TerminateProcess, so the server reports its port through a file and ends when
// that file goes.

namespace velmora::update::testing {
namespace {

std::wstring widen(const std::string& text) {
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(std::max(size, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// A POSIX argument in single quotes.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// One argument of a Windows command line, which Wine splits again for the native program.
std::string command_line_quoted(const std::string& text) {
    std::string out = "\"";
    size_t backslashes = 0;
    for (const char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only right before a double quote.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

// Starts a program of the build machine with POSIX arguments; Wine passes them on unchanged.
bool start_native(const std::string& program, const std::vector<std::string>& args) {
    std::wstring command_line = L"\"" + host_path(program).wstring() + L"\"";
    for (const auto& arg : args)
        command_line += L" " + widen(arg);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(host_path(program).wstring().c_str(), command_line.data(), nullptr, nullptr,
                        FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

bool wait_for_file(const std::filesystem::path& path, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::error_code ignored;
    while (!std::filesystem::exists(path, ignored)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

} // namespace

std::filesystem::path host_path(const std::string& build_machine_path) {
    std::string path = "Z:" + build_machine_path;
    std::replace(path.begin(), path.end(), '/', '\\');
    return std::filesystem::path(widen(path));
}

std::string server_path(const std::filesystem::path& path) {
    using UnixName = char*(CDECL*)(const wchar_t*);
    static const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (unix_name == nullptr) {
        ADD_FAILURE() << "these tests need Wine to reach the build machine's programs";
        return path.string();
    }
    char* name = unix_name(std::filesystem::absolute(path).wstring().c_str());
    if (name == nullptr)
        return path.string();
    std::string out(name);
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

bool run_shell(const std::string& command_line) {
    // The exit status of a native process does not come back through Wine; a marker file
    // written after a successful run does.
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    const std::filesystem::path marker =
        std::filesystem::path(folder) / ("velmora-shell-" + std::to_string(GetCurrentProcessId()) +
                                         "-" + std::to_string(GetTickCount64()) + ".done");
    const std::string script = "(" + command_line + ") && : > " + quoted(server_path(marker));
    if (!start_native("/bin/sh", {"-c", command_line_quoted(script)}))
        return false;
    const bool done = wait_for_file(marker, std::chrono::seconds(120));
    std::error_code ignored;
    std::filesystem::remove(marker, ignored);
    return done;
}

LoopbackUpdateServer::LoopbackUpdateServer(const std::filesystem::path& updates_dir,
                                           const std::string& host,
                                           const std::filesystem::path& cert,
                                           const std::filesystem::path& key)
    : m_host(host) {
    m_port_file = updates_dir.parent_path() / (updates_dir.filename().string() + "-server-" +
                                               std::to_string(GetTickCount64()) + ".port");
    std::vector<std::string> args = {VELMORA_UPDATE_SERVER,
                                     "--updates",
                                     server_path(updates_dir),
                                     "--host",
                                     host,
                                     "--port-file",
                                     server_path(m_port_file),
                                     "--lifetime",
                                     "1800"};
    if (!cert.empty())
        args.insert(args.end(), {"--cert", server_path(cert), "--key", server_path(key)});
    if (!start_native(VELMORA_PYTHON, args)) {
        ADD_FAILURE() << "could not start " << VELMORA_UPDATE_SERVER;
        return;
    }
    if (!wait_for_file(m_port_file, std::chrono::seconds(15))) {
        ADD_FAILURE() << "the update server did not report its port";
        return;
    }
    std::ifstream port_file(m_port_file);
    std::string line;
    std::getline(port_file, line);
    if (line.starts_with("PORT "))
        m_port = std::stoi(line.substr(5));
    else
        ADD_FAILURE() << "unexpected output from the update server: " << line;
}

LoopbackUpdateServer::~LoopbackUpdateServer() {
    std::error_code ignored;
    if (!m_port_file.empty())
        std::filesystem::remove(m_port_file, ignored);
}

} // namespace velmora::update::testing
