// A stand-in for the program around the Win32 single-copy channel: it claims the channel under
// the identifier in VELMORA_TEST_IDENTIFIER and writes its role to VELMORA_TEST_ROLE_FILE. The
// running copy then dispatches messages and appends every payload it receives, followed by one
// zero byte, to VELMORA_TEST_RECEIVED_FILE; a later copy hands over its working folder and
// arguments exactly as the program does and ends with status 0.

#include "app/single_instance_payload.hpp"
#include "shell/win32/win32_single_instance.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::wstring environment(const wchar_t* name) {
    const wchar_t* value = ::_wgetenv(name);
    return value ? value : L"";
}

void write_file(const std::wstring& path, const std::string& bytes, const wchar_t* mode) {
    FILE* file = ::_wfopen(path.c_str(), mode);
    if (!file)
        return;
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    using velmora::shell::InstanceChannel;
    const std::string identifier = velmora::win32::to_utf8(environment(L"VELMORA_TEST_IDENTIFIER"));
    const std::wstring role_file = environment(L"VELMORA_TEST_ROLE_FILE");
    const std::wstring received_file = environment(L"VELMORA_TEST_RECEIVED_FILE");
    if (identifier.empty() || role_file.empty() || received_file.empty())
        return 2;

    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(velmora::win32::to_utf8(argv[i]));

    velmora::shell::win32::Win32InstanceChannel channel(identifier);
    const auto role = channel.claim([&](std::string_view payload) {
        std::string record(payload);
        record.push_back('\0');
        write_file(received_file, record, L"ab");
    });
    switch (role) {
    case InstanceChannel::Role::Secondary: {
        const bool reached = channel.hand_over(
            velmora::app::encode_hand_over(velmora::app::current_working_folder(), args));
        write_file(role_file, reached ? "secondary" : "unreached", L"wb");
        return 0;
    }
    case InstanceChannel::Role::Alone:
        write_file(role_file, "alone", L"wb");
        return 3;
    case InstanceChannel::Role::Primary:
        break;
    }
    write_file(role_file, "primary", L"wb");
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    channel.release();
    return 0;
}
