#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::app {

// What a second copy hands to the running one.
struct HandOver {
    std::string working_folder;
    std::vector<std::string> args;
};

// UTF-8 text: the working folder, then "|" and each argument, then one zero byte. Nothing is
// escaped, so a "|" inside the folder or an argument reads back as a separator. A folder that is
// absent or not valid UTF-8 is sent as the empty string.
std::string encode_hand_over(const std::optional<std::string>& working_folder,
                             const std::vector<std::string>& args);

// Reads the bytes up to the first zero byte (all of them when there is none), replaces invalid
// UTF-8 and splits at every "|": the first piece is the folder, the others the arguments.
HandOver decode_hand_over(std::string_view payload);

// The current working folder, if it can be read.
std::optional<std::string> current_working_folder();

} // namespace velmora::app
