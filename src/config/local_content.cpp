/*
 * Answers requests on the built-in local origin from a table of brotli-compressed entries. An
 * address goes through request_path and local_content_candidate to become a name; serve tries that
 * name and its fallbacks in the table, then decompresses the first hit and wraps it with a content
 * type and headers. get is the short way in: one exact key, no fallback. The entries hold
 * string_views, so the keys and bytes they point to must outlive the LocalContent.
 */
#include "config/local_content.hpp"

#include "config/app_config.hpp"
#include "config/url.hpp"
#include "core/handle.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace velmora::config {

// The compressed offline page, generated from offline/index.html at build time.
extern const std::string_view embedded_offline_index;

namespace {

constexpr const char* kIndex = "index.html";
constexpr const char* kAllowOrigin = "Access-Control-Allow-Origin";
constexpr const char* kContentType = "Content-Type";
// Far beyond anything the program embeds; stops a broken stream from growing without end.
constexpr std::size_t kMaxDecompressed = 16 * 1024 * 1024;

struct ContentTypeRule {
    std::string_view extension;
    std::string_view type;
};

// Compared by suffix and case-sensitively, so a key ending in ".HTML" matches no rule and is
// served as application/octet-stream.
constexpr std::array kContentTypes{
    ContentTypeRule{".html", "text/html"},        ContentTypeRule{".htm", "text/html"},
    ContentTypeRule{".css", "text/css"},          ContentTypeRule{".js", "text/javascript"},
    ContentTypeRule{".json", "application/json"}, ContentTypeRule{".svg", "image/svg+xml"},
    ContentTypeRule{".png", "image/png"},         ContentTypeRule{".ico", "image/x-icon"},
};

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A "%" not followed by two hex digits stays as it is, as browsers treat it.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound keeps both digits inside the text: in "a%4" the "%" sits at 1, 1 + 2 is not
        // below 3, and it is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The path part of an address on the local origin, query and fragment dropped.
std::string request_path(std::string_view uri) {
    if (auto url = Url::parse(uri); url && !url->has_opaque_path())
        return url->pathname();
    // Not an address the parser accepts: take what lies between the authority and "?" or "#".
    std::string_view rest = uri;
    if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
        rest.remove_prefix(scheme_end + 3);
        auto path_start = rest.find_first_of("/?#");
        // An address that ends with its authority yields an empty path, which
        // local_content_candidate turns into "index.html".
        rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    }
    return std::string(rest.substr(0, rest.find_first_of("?#")));
}

std::string_view content_type_for(std::string_view key) {
    for (const auto& rule : kContentTypes)
        if (ends_with(key, rule.extension))
            return rule.type;
    return "application/octet-stream";
}

} // namespace

LocalContent::LocalContent(std::vector<LocalContentEntry> entries)
    : m_entries(std::move(entries)) {}

const LocalContent& LocalContent::embedded() {
    // Built once, on the first call, and shared by later ones; the entry refers to the embedded
    // page without copying it.
    static const LocalContent content({{"/index.html", embedded_offline_index}});
    return content;
}

// Exact match, and the first entry wins if a key occurs twice. The pointer leads into m_entries
// and is valid only as long as that table is.
const LocalContentEntry* LocalContent::find(std::string_view key) const {
    auto it = std::find_if(m_entries.begin(), m_entries.end(),
                           [key](const LocalContentEntry& entry) { return entry.key == key; });
    return it == m_entries.end() ? nullptr : &*it;
}

std::optional<std::string> LocalContent::get(std::string_view key) const {
    const auto* entry = find(key);
    if (!entry)
        return std::nullopt;
    auto bytes = brotli_decompress(entry->brotli);
    if (!bytes)
        return std::nullopt;
    return std::move(*bytes);
}

Result<LocalResponse> LocalContent::serve(std::string_view uri) const {
    const std::string candidate = local_content_candidate(uri);
    const LocalContentEntry* hit = nullptr;
    // For "/guide" the keys tried are "/guide", "/guide.html", "/guide/index.html" and at last
    // "/index.html". An unknown path therefore gets the start page, with the default status of
    // 200.
    for (const std::string& name :
         {candidate, candidate + ".html", candidate + "/index.html", std::string(kIndex)}) {
        if ((hit = find("/" + name)))
            break;
    }
    if (!hit)
        return make_error("the local content has no /index.html");
    auto body = brotli_decompress(hit->brotli);
    if (!body)
        return make_error("the local content " + std::string(hit->key) +
                          " does not decompress: " + body.error().message);

    LocalResponse response;
    // Pages are text: invalid UTF-8 becomes U+FFFD, as the page would see it anyway.
    response.body = ends_with(hit->key, ".html") ? code_points_to_utf8(utf8_to_code_points(*body))
                                                 : std::move(*body);
    response.content_type = std::string(content_type_for(hit->key));
    // content_type has to be set before this line, because the header list copies it.
    response.headers = {{kContentType, response.content_type}, {kAllowOrigin, local_origin()}};
    return response;
}

std::string local_content_candidate(std::string_view uri) {
    std::string path = request_path(uri);
    // The slash is cut before decoding, so an encoded one at the end survives: "/a%2F" becomes
    // "a/".
    if (!path.empty() && path.back() == '/')
        path.pop_back();
    path = percent_decode(path);
    if (path.empty())
        return kIndex;
    if (path.front() == '/')
        path.erase(0, 1);
    return path;
}

Result<std::string> brotli_decompress(std::string_view compressed) {
    const Handle<BrotliDecoderState*, BrotliDecoderDestroyInstance> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder)
        return make_error("out of memory");
    std::string out;
    std::array<uint8_t, 4096> chunk{};
    std::size_t available_in = compressed.size();
    const auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
    while (true) {
        std::size_t available_out = chunk.size();
        uint8_t* next_out = chunk.data();
        auto state = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                   &available_out, &next_out, nullptr);
        // Only the filled part of the chunk counts: a call that leaves 1000 bytes free adds 3096.
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
        // Tested after each chunk of at most 4096 bytes, so a stream is stopped soon after it
        // passes the limit.
        if (out.size() > kMaxDecompressed)
            return make_error("the stream expands beyond the size limit");
        switch (state) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // The decoder stops at the end of the stream; leftover input means that the entry is
            // not one single stream.
            if (available_in != 0)
                return make_error("data follows the end of the stream");
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            // The call has advanced next_in and available_in, so the next round resumes there with
            // an emptied chunk.
            continue;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            // The whole input was handed over at the start, so a wish for more can only mean that
            // the end is missing.
            return make_error("the stream is truncated");
        case BROTLI_DECODER_RESULT_ERROR:
        default:
            return make_error(std::string("corrupt stream: ") +
                              BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
        }
    }
}

} // namespace velmora::config
