#include "app/single_instance_payload.hpp"

#include "core/win32_support.hpp"

namespace velmora::app {

// The narrow getcwd answers in the ANSI code page, which turns every folder name outside it into
// question marks; the wide call gives the name as it is.
std::optional<std::string> current_working_folder() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        const DWORD length =
            ::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (length == 0)
            return std::nullopt;
        if (length < buffer.size()) {
            buffer.resize(length);
            // A name with an unpaired surrogate is no Unicode text; it is sent as the empty one.
            return velmora::win32::to_utf8_strict(buffer);
        }
        // Too small: `length` is the size needed, terminating zero included.
        buffer.resize(length);
    }
}

} // namespace velmora::app
