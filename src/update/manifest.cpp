/*
 * Turns an update server's JSON answer into a decision on whether an update is offered.
 * parse_manifest_body checks the size and depth of the text before building a tree,
 * read_release_manifest turns the tree into typed fields, and decide_update compares versions and
 * picks the download with choose_platform_entry. A manifest comes in two forms: a `platforms`
 * object with one entry per key, or a single `url` and `signature` at the top level. Problems are
 * reported as error results whose text is meant to name the field or limit concerned.
 */
#include "update/manifest.hpp"

namespace velmora::update {
namespace {

using Json = nlohmann::json;

constexpr const char* kVersion = "version";
constexpr const char* kName = "name";
constexpr const char* kNotes = "notes";
constexpr const char* kPubDate = "pub_date";
constexpr const char* kPlatforms = "platforms";
constexpr const char* kUrl = "url";
constexpr const char* kSignature = "signature";

// Used both when a manifest is read and when an entry is chosen, so the two places report the same
// text.
constexpr const char* kUrlNotSet = "the `url` field was not set on the updater response";
constexpr const char* kSignatureNotSet =
    "the `signature` field was not set on the updater response";
constexpr const char* kInvalidPubDate = "invalid value for `pub_date`: ";

// A `version` of 3 gives "invalid type for `version`: expected a string, got number".
Error wrong_type(const std::string& field, const char* expected, const Json& value) {
    return make_error("invalid type for `" + field + "`: expected " + expected + ", got " +
                      value.type_name());
}

// A member that is absent or null reads as nothing.
const Json* member(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null())
        return nullptr;
    // Points into `object`, so it is valid only while that tree is alive and unchanged.
    return &*it;
}

// Absent or null is a success with no value, another type is an error, and a string is returned
// even when empty. `name` is the key looked up; `field` is the full path shown in messages.
Result<std::optional<std::string>> optional_string(const Json& object, const char* name,
                                                   const std::string& field) {
    const Json* value = member(object, name);
    if (value == nullptr)
        return std::optional<std::string>{};
    if (!value->is_string())
        return wrong_type(field, "a string", *value);
    return std::optional<std::string>(value->get<std::string>());
}

Result<std::optional<std::string>> optional_url(const Json& object, const char* name,
                                                const std::string& field) {
    auto text = optional_string(object, name, field);
    // Passes on both an error and an absent value unchanged. An empty string is neither, so it
    // goes on to the URL parser.
    if (!text || !*text)
        return text;
    // Parsing serves only as a check; the caller gets the text as the server wrote it.
    if (auto parsed = parse_absolute_url(**text); !parsed)
        return make_error("invalid value for `" + field + "`: " + parsed.error().message);
    return text;
}

// Both fields are required in an entry, and a null one counts as missing. For the key "linux" an
// error names `platforms.linux` or a field below it.
Result<PlatformEntry> read_platform_entry(const Json& value, const std::string& key) {
    const std::string prefix = "platforms." + key;
    if (!value.is_object())
        return wrong_type(prefix, "an object", value);
    VELMORA_TRY(auto url, optional_url(value, kUrl, prefix + ".url"));
    if (!url)
        return make_error("missing field `url` in `" + prefix + "`");
    VELMORA_TRY(auto signature, optional_string(value, kSignature, prefix + ".signature"));
    if (!signature)
        return make_error("missing field `signature` in `" + prefix + "`");
    return PlatformEntry{std::move(*url), std::move(*signature)};
}

constexpr const char* kDecodeError = "error decoding response body: ";

// Walks the text without building anything and stops at the first value past the limits, so a
// hostile body costs no more memory than its own bytes. A tree of millions of tiny arrays
// takes tens of bytes per byte of text; a real manifest has a few dozen values.
class ShapeCheck {
  public:
    // Set by the callback that stops the walk; parse_manifest_body puts it into its error message.
    std::optional<std::string> refusal;

    // Returning false from a callback makes the parser stop at once, so the limits take effect in
    // the middle of the text.
    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(Json::number_integer_t) { return value(); }
    bool number_unsigned(Json::number_unsigned_t) { return value(); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return value(); }
    bool string(Json::string_t&) { return value(); }
    bool binary(Json::binary_t&) { return value(); }
    bool start_object(std::size_t) { return open(); }
    // Keys are not counted themselves, because the value that follows each one is.
    bool key(Json::string_t&) { return true; }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        refusal = error.what();
        return false;
    }

  private:
    bool value() {
        // The count is raised before it is compared, so exactly kMaxManifestValues values still
        // pass.
        if (++m_values <= kMaxManifestValues)
            return true;
        refusal = "more than " + std::to_string(kMaxManifestValues) + " values";
        return false;
    }
    // A container counts as a level and as a value: {"a":[1,2]} comes to two levels and four
    // values, namely the object, the array and the two numbers.
    bool open() {
        if (++m_depth > kMaxManifestDepth) {
            refusal = "nested deeper than " + std::to_string(kMaxManifestDepth) + " levels";
            return false;
        }
        return value();
    }
    bool close() {
        // The parser reports an end only for a container it has opened, so the depth cannot drop
        // below zero.
        --m_depth;
        return true;
    }

    std::size_t m_depth = 0;
    std::size_t m_values = 0;
};

} // namespace

// The text is parsed twice: the first pass only applies the limits, and the tree is built once
// they are met. Swapping the passes would spend the memory before the check.
Result<nlohmann::json> parse_manifest_body(std::string_view body) {
    ShapeCheck shape;
    if (!Json::sax_parse(body, &shape))
        return make_error(kDecodeError + shape.refusal.value_or("invalid JSON"));
    // nlohmann keeps the last of repeated keys, as a JSON object map should. Its exceptions are
    // caught right here; only the description travels on.
    try {
        return Json::parse(body);
    } catch (const Json::exception& error) {
        return make_error(kDecodeError + std::string(error.what()));
    }
}

// The first problem found ends the reading, and members not looked up here are ignored.
Result<ReleaseManifest> read_release_manifest(const Json& value) {
    if (!value.is_object())
        return make_error(std::string("invalid type: expected a release manifest object, got ") +
                          value.type_name());
    ReleaseManifest manifest;

    // "name" is an older spelling of "version"; giving both is as if the field came twice.
    const bool has_version = value.contains(kVersion);
    const bool has_name = value.contains(kName);
    if (has_version && has_name)
        return make_error("duplicate field `version`");
    if (!has_version && !has_name)
        return make_error("missing field `version`");
    // The error below names `version` even when the value came from `name`. The string check must
    // come first, as get_ref throws on another type.
    const Json& version = value.at(has_version ? kVersion : kName);
    if (!version.is_string())
        return wrong_type(kVersion, "a string", version);
    VELMORA_TRY(auto parsed_version,
                SemVer::parse(strip_leading_v(version.get_ref<const std::string&>())));
    manifest.version = std::move(parsed_version);

    VELMORA_TRY(auto pub_date, optional_string(value, kPubDate, kPubDate));
    // The date may be left out, but one that is given and cannot be parsed fails the whole
    // manifest.
    if (pub_date) {
        auto date = parse_rfc3339(*pub_date);
        if (!date)
            return make_error(kInvalidPubDate + date.error().message);
        manifest.pub_date = std::move(*date);
    }

    VELMORA_TRY(auto notes, optional_string(value, kNotes, kNotes));
    manifest.notes = std::move(notes);

    if (const Json* platforms = member(value, kPlatforms)) {
        if (!platforms->is_object())
            return wrong_type(kPlatforms, "an object", *platforms);
        std::map<std::string, PlatformEntry> entries;
        // One malformed entry fails the whole manifest, even if it is for a platform this program
        // does not ask for.
        for (const auto& [key, entry] : platforms->items()) {
            VELMORA_TRY(auto read, read_platform_entry(entry, key));
            entries.emplace(key, std::move(read));
        }
        // An empty object is stored too, so the top-level fields are then not required and
        // choose_platform_entry reports that no key matched.
        manifest.platforms = std::move(entries);
    }

    // Read in both forms, so a malformed top-level url fails a static manifest as well.
    VELMORA_TRY(auto url, optional_url(value, kUrl, kUrl));
    manifest.url = std::move(url);
    VELMORA_TRY(auto signature, optional_string(value, kSignature, kSignature));
    manifest.signature = std::move(signature);

    // After this check a manifest has either `platforms` or both top-level fields, which is what
    // choose_platform_entry needs to find a download.
    if (!manifest.platforms) {
        if (!manifest.url)
            return make_error(kUrlNotSet);
        if (!manifest.signature)
            return make_error(kSignatureNotSet);
    }
    return manifest;
}

// With 1.3.0 running, an announced 1.2.0 counts only when downgrades are allowed, and 1.3.0 itself
// never does.
bool is_update(const SemVer& announced, const SemVer& current, bool allow_downgrades) {
    return allow_downgrades ? announced != current : announced > current;
}

// The keys "a" and "b" are listed as ["a", "b"], and no keys as [].
std::string fallback_platforms_message(const std::vector<std::string>& platform_keys) {
    std::string list = "[";
    for (size_t i = 0; i < platform_keys.size(); ++i) {
        if (i > 0)
            list += ", ";
        list += "\"" + platform_keys[i] + "\"";
    }
    list += "]";
    return "None of the fallback platforms `" + list +
           "` were found in the response `platforms` object";
}

Result<PlatformEntry> choose_platform_entry(const ReleaseManifest& manifest,
                                            const std::vector<std::string>& platform_keys) {
    // Without `platforms` the keys play no part. The fields are checked again because a
    // ReleaseManifest can also be filled in without read_release_manifest.
    if (!manifest.platforms) {
        if (!manifest.url || !manifest.signature)
            return make_error(!manifest.url ? kUrlNotSet : kSignatureNotSet);
        return PlatformEntry{*manifest.url, *manifest.signature};
    }
    // The order of the keys is the order of preference: the first one the manifest holds wins,
    // even if later ones match too.
    for (const std::string& key : platform_keys) {
        if (const auto it = manifest.platforms->find(key); it != manifest.platforms->end())
            return it->second;
    }
    return make_error(fallback_platforms_message(platform_keys));
}

Result<std::optional<AvailableUpdate>>
decide_update(const Json& value, const ReleaseManifest& manifest, const SemVer& current_version,
              const CheckParameters& params, const UpdaterSettings& settings) {
    const bool newer = is_update(manifest.version, current_version, settings.allow_downgrades);
    // Chosen before `newer` is looked at, so a manifest with no entry for this platform is an
    // error even when its version is not newer.
    VELMORA_TRY(auto entry, choose_platform_entry(manifest, params.platform_keys()));
    // An empty optional inside a success means there is nothing to install, which callers must
    // tell apart from an error.
    if (!newer)
        return std::optional<AvailableUpdate>{};

    AvailableUpdate update;
    update.version = manifest.version.to_string();
    update.current_version = current_version.to_string();
    update.download_url = std::move(entry.url);
    update.signature = std::move(entry.signature);
    if (manifest.pub_date)
        update.pub_date = manifest.pub_date->text;
    update.notes = manifest.notes;
    // The whole JSON value is kept next to the typed fields, so members that were not read above
    // remain available.
    update.manifest = value;
    update.relaunch = true;
    update.settings = settings;
    return std::optional<AvailableUpdate>(std::move(update));
}

} // namespace velmora::update
