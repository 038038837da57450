#pragma once

#include "config/access_policy.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::config {

// What a page may ask the learner for. The names are those of the file and of the prompt's
// wording; the order is the file's.
enum class PermissionKind {
    Camera,
    Clipboard,
    Geolocation,
    Microphone,
    Notifications,
    ProtectedMedia,
    ScreenSharing,
};

enum class PermissionChoice { Allow, Block };

// The file's name for a kind ("camera", "screen-sharing", ...), and back; unknown names give
// nothing.
std::string_view permission_kind_name(PermissionKind kind);
std::optional<PermissionKind> permission_kind_from_name(std::string_view name);

// What the learner is asked: "<origin> wants to use your camera and microphone." and the like.
std::string permission_question(const std::string& origin,
                                const std::vector<PermissionKind>& kinds);

// Every kind, in the file's order.
const std::vector<PermissionKind>& all_permission_kinds();

// The learner's choices: origin ("https://host[:port]") to kind to choice.
using PermissionChoices = std::map<std::string, std::map<PermissionKind, PermissionChoice>>;

// Whether an origin may be granted anything at all.
using OriginFilter = std::function<bool(const std::string& origin)>;

// True when `origin` is written as a browser reports an origin and the access policy admits
// remote pages of it. Local content and pages of other sites never are.
bool policy_admits_origin(const AccessPolicy& policy, const std::string& origin);

inline constexpr const char* kPermissionFileName = "permissions.json";

// A file this large was not written by this program; refusing it keeps a planted file from
// exhausting memory at start.
inline constexpr std::uintmax_t kMaxPermissionFileSize = 1024 * 1024;

// Reads the file's text. Text that is not a JSON object fails as a whole; inside it, origins the
// filter refuses, kinds this program does not know and values other than "allow" and "block" are
// passed over, so a file written by a later version or edited by hand still yields what it can.
Result<PermissionChoices> parse_permission_file(std::string_view text, const OriginFilter& admits);

// Two-space indented JSON, origins and kinds in sorted order, "{}" when nothing is remembered.
std::string serialize_permission_file(const PermissionChoices& choices);

// The remembered choices in `folder`/permissions.json. Every call reads the file again, so a
// second start that forgets the choices is seen by the copy that is already running. Writes
// replace the file through a temporary file beside it, so a crash leaves the old or the new file.
class PermissionStore {
  public:
    PermissionStore(std::filesystem::path folder, OriginFilter admits);

    // Everything remembered; a missing, unreadable or damaged file remembers nothing.
    PermissionChoices load() const;
    std::optional<PermissionChoice> choice(const std::string& origin, PermissionKind kind) const;
    // Fails for an origin the filter refuses: nothing is ever remembered for it.
    Result<void> remember(const std::string& origin, PermissionKind kind, PermissionChoice choice);
    // Removes the file; a file that is not there is already forgotten.
    Result<void> forget_all();

    std::filesystem::path path() const { return m_folder / kPermissionFileName; }

  private:
    std::filesystem::path m_folder;
    OriginFilter m_admits;
};

} // namespace velmora::config
