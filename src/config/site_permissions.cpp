/*
 * Remembers, per origin and permission kind, whether access was allowed or blocked, in one JSON
 * file that is read again for each question. PermissionStore::load reads the text under a size
 * limit and parses it through the origin filter; choice looks up one entry; remember loads,
 * changes one entry and writes the whole set back through replace_file. The filter applies both
 * while parsing and before a choice is answered or stored, so an origin it refuses has no effect
 * even if the file lists it. policy_admits_origin can serve as that filter once it is bound to a
 * policy.
 */
#include "config/site_permissions.hpp"

#include "config/url.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#ifndef _WIN32
#include "core/file_descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include "core/win32_support.hpp"

#include <atomic>
#include <process.h>
#endif

namespace velmora::config {

namespace {

struct KindName {
    PermissionKind kind;
    std::string_view name;
};

// Both name lookups and all_permission_kinds read this table. A new kind needs a row here and a
// larger array size, or it has no name, is skipped when the file is read and is absent from the
// list.
constexpr std::array<KindName, 7> kKindNames = {{
    {PermissionKind::Camera, "camera"},
    {PermissionKind::Clipboard, "clipboard"},
    {PermissionKind::Geolocation, "geolocation"},
    {PermissionKind::Microphone, "microphone"},
    {PermissionKind::Notifications, "notifications"},
    {PermissionKind::ProtectedMedia, "protected-media"},
    {PermissionKind::ScreenSharing, "screen-sharing"},
}};

constexpr const char* kAllow = "allow";
constexpr const char* kBlock = "block";

Result<std::string> read_text(const std::filesystem::path& path) {
    std::error_code error;
    // Anything but a regular file (a named pipe would block the read) is not ours.
    if (!std::filesystem::is_regular_file(path, error))
        return make_error(path.string() + " is not a regular file");
    const auto size = std::filesystem::file_size(path, error);
    if (error)
        return make_error(error.message());
    // A file of exactly the limit, 1048576 bytes, still passes. The size is known before the file
    // is opened, so a larger one is refused without being read.
    if (size > kMaxPermissionFileSize)
        return make_error("permission file too large");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return make_error("cannot open " + path.string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return make_error("cannot read " + path.string());
    return text;
}

#ifndef _WIN32
// Writes a temporary file and renames it over the target. The temporary sits in the same folder
// because rename cannot cross file systems, and the rename is what lets a reader see either the
// old or the new content.
Result<void> replace_file(const std::filesystem::path& path, const std::string& bytes) {
    std::string temp_name = path.string() + ".XXXXXX";
    std::vector<char> temp_path(temp_name.begin(), temp_name.end());
    // mkstemp writes the final name over the X characters, so it needs a writable, zero-terminated
    // buffer.
    temp_path.push_back('\0');
    UniqueFd fd(::mkstemp(temp_path.data()));
    if (fd.get() < 0)
        return make_error(std::strerror(errno));
    // Failures after mkstemp leave through here, so that no temporary file stays behind. The
    // argument, with its text for errno, is built before unlink runs and could change errno.
    auto discard = [&](Error error) -> Result<void> {
        ::unlink(temp_path.data());
        return error;
    };
    // The choices are the learner's own: readable by the owner only, as mkstemp makes it.
    if (auto written = write_all(fd.get(), bytes); !written)
        return discard(written.take_error());
    // The bytes must be on the disk before the rename; otherwise a crash could leave the final
    // name on an empty or partial file.
    if (::fsync(fd.get()) != 0)
        return discard(make_error(std::strerror(errno)));
    // Closed by hand, not by the destructor, because close can still report a failed write and the
    // old file must then stay.
    if (auto closed = fd.close(); !closed)
        return discard(closed.take_error());
    if (::rename(temp_path.data(), path.c_str()) != 0)
        return discard(make_error(std::strerror(errno)));
    return success();
}
#else
Result<void> replace_file(const std::filesystem::path& path, const std::string& bytes) {
    // The process id separates two running copies and the counter separates calls within one, as
    // in "permissions.json.tmp4120-1".
    static std::atomic<unsigned> counter{0};
    auto temp = path;
    temp += ".tmp" + std::to_string(_getpid()) + "-" + std::to_string(++counter);
    {
        // The enclosing block ends before the move so that the stream is closed by then; Windows
        // refuses to move a file held open like this.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Flushed before the test, since a full disk may show only when the buffered bytes are
        // written out.
        out.flush();
        if (!out)
            return make_error("cannot write " + temp.string());
    }
    // A plain rename refuses to replace an existing file on Windows; MoveFileExW replaces it in
    // one step, and write-through returns only once the move is on the disk.
    if (!::MoveFileExW(temp.c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // Fetched before the clean-up, whose own system calls may change the last error.
        const std::string reason = win32::last_error_text();
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return make_error("cannot replace " + path.string() + ": " + reason);
    }
    return success();
}
#endif

} // namespace

std::string_view permission_kind_name(PermissionKind kind) {
    for (const auto& entry : kKindNames)
        if (entry.kind == kind)
            return entry.name;
    return {};
}

std::optional<PermissionKind> permission_kind_from_name(std::string_view name) {
    for (const auto& entry : kKindNames)
        if (entry.name == name)
            return entry.kind;
    return std::nullopt;
}

const std::vector<PermissionKind>& all_permission_kinds() {
    static const std::vector<PermissionKind> kinds = [] {
        std::vector<PermissionKind> list;
        for (const auto& entry : kKindNames)
            list.push_back(entry.kind);
        return list;
    }();
    return kinds;
}

std::string permission_question(const std::string& origin,
                                const std::vector<PermissionKind>& kinds) {
    auto has = [&](PermissionKind kind) {
        return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
    };
    std::string_view wanted;
    // Camera with microphone wins wherever the two stand in the list. Otherwise only the first
    // kind is worded: clipboard followed by camera asks about the clipboard.
    if (has(PermissionKind::Camera) && has(PermissionKind::Microphone))
        wanted = "use your camera and microphone";
    else if (!kinds.empty())
        switch (kinds.front()) {
        case PermissionKind::Camera:
            wanted = "use your camera";
            break;
        case PermissionKind::Microphone:
            wanted = "use your microphone";
            break;
        case PermissionKind::ScreenSharing:
            wanted = "share your screen";
            break;
        case PermissionKind::Geolocation:
            wanted = "know your location";
            break;
        case PermissionKind::Notifications:
            wanted = "show notifications";
            break;
        case PermissionKind::Clipboard:
            wanted = "see what you copied to the clipboard";
            break;
        case PermissionKind::ProtectedMedia:
            wanted = "play protected media";
            break;
        }
    // An empty list has no kind to word and gets the general sentence.
    if (wanted.empty())
        return origin + " wants a permission.";
    return origin + " wants to " + std::string(wanted) + ".";
}

bool policy_admits_origin(const AccessPolicy& policy, const std::string& origin) {
    // Only an origin as a browser writes it: no path, no trailing slash, lower-case host. Anything
    // else, read back from a file, would never be asked about and must not stand for an origin.
    auto url = Url::parse(origin);
    if (!url || url->origin() != origin)
        return false;
    // Admission hangs on the entries for this one command; a policy that does not list it admits
    // no origin.
    auto entries = policy.allowed().find(commands::kEventListen);
    if (entries == policy.allowed().end())
        return false;
    // Entries without a remote pattern are passed over, and one match is enough. The added "/"
    // turns the origin into the address of its root page, the form the pattern is tested on.
    for (const auto& entry : entries->second)
        if (entry.remote && entry.remote->test(origin + "/"))
            return true;
    return false;
}

Result<PermissionChoices> parse_permission_file(std::string_view text, const OriginFilter& admits) {
    // The last argument turns exceptions off, so malformed text gives a discarded value instead of
    // a throw.
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return make_error("the permission file is not a JSON object");
    PermissionChoices choices;
    for (const auto& [origin, kinds] : document.items()) {
        if (!kinds.is_object() || !admits(origin))
            continue;
        for (const auto& [name, value] : kinds.items()) {
            auto kind = permission_kind_from_name(name);
            if (!kind || !value.is_string())
                continue;
            const auto& word = value.get_ref<const std::string&>();
            // The origin enters the map with its first valid choice, so one that lists nothing
            // usable leaves no empty entry.
            if (word == kAllow)
                choices[origin][*kind] = PermissionChoice::Allow;
            else if (word == kBlock)
                choices[origin][*kind] = PermissionChoice::Block;
        }
    }
    return choices;
}

std::string serialize_permission_file(const PermissionChoices& choices) {
    nlohmann::json document = nlohmann::json::object();
    for (const auto& [origin, kinds] : choices) {
        if (kinds.empty())
            continue;
        nlohmann::json members = nlohmann::json::object();
        for (const auto& [kind, choice] : kinds)
            members[std::string(permission_kind_name(kind))] =
                choice == PermissionChoice::Allow ? kAllow : kBlock;
        document[origin] = std::move(members);
    }
    return document.dump(2);
}

PermissionStore::PermissionStore(std::filesystem::path folder, OriginFilter admits)
    : m_folder(std::move(folder)), m_admits(std::move(admits)) {}

PermissionChoices PermissionStore::load() const {
    auto text = read_text(path());
    if (!text)
        return {};
    auto choices = parse_permission_file(*text, m_admits);
    return choices ? std::move(*choices) : PermissionChoices{};
}

std::optional<PermissionChoice> PermissionStore::choice(const std::string& origin,
                                                        PermissionKind kind) const {
    // Asked before loading, so a refused origin costs no file access.
    if (!m_admits(origin))
        return std::nullopt;
    auto choices = load();
    auto site = choices.find(origin);
    if (site == choices.end())
        return std::nullopt;
    auto found = site->second.find(kind);
    if (found == site->second.end())
        return std::nullopt;
    return found->second;
}

Result<void> PermissionStore::remember(const std::string& origin, PermissionKind kind,
                                       PermissionChoice choice) {
    if (!m_admits(origin))
        return make_error("no permission is remembered for " + origin);
    // A damaged file is replaced by what can be known now rather than kept forever.
    auto choices = load();
    // The file is rebuilt from what load returned plus this choice, so entries the parser passed
    // over do not survive the write.
    choices[origin][kind] = choice;
    std::error_code error;
    // An existing folder is not an error here.
    std::filesystem::create_directories(m_folder, error);
    if (error)
        return make_error("cannot create " + m_folder.string() + ": " + error.message());
    return replace_file(path(), serialize_permission_file(choices));
}

Result<void> PermissionStore::forget_all() {
    std::error_code error;
    // For a missing file remove returns false and leaves error clear, so forgetting twice
    // succeeds.
    std::filesystem::remove(path(), error);
    if (error)
        return make_error("cannot remove " + path().string() + ": " + error.message());
    return success();
}

} // namespace velmora::config
