/*
 * Checks the pages that are built into the program as Brotli streams and served on a local origin.
 * A request address is reduced to a candidate name, the name is looked up through several
 * fallbacks, and the stream found is decompressed and returned with a content type. One group of
 * tests uses the embedded table and compares it with the page file in the source tree; the others
 * build small tables of their own, so that each lookup step can be seen by the text it returns.
 */
#include "config/local_content.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

// The local content's origin as each platform's web view serves it, spelt out so a change shows.
#ifdef _WIN32
#define VELMORA_TEST_LOCAL_ORIGIN "http://offline.localhost"
#else
// A macro rather than a constant, so that the tests can join it with a path as adjacent string
// literals.
#define VELMORA_TEST_LOCAL_ORIGIN "velmora://offline.localhost"
#endif

namespace velmora::config {
namespace {

// Binary mode keeps line endings as they are on disk, which the byte-for-byte comparisons need. A
// file that cannot be opened gives an empty string, so the comparison fails rather than this
// function.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string offline_page_file() {
    return read_file(std::string(VELMORA_SOURCE_DIR) + "/offline/index.html");
}

// Brotli streams made with the brotli tool (short inputs are stored as one uncompressed block).
constexpr char kPageA[] = "\x8f\x02\x80page a\x03";
constexpr char kPageB[] = "\x8f\x02\x80page b\x03";
constexpr char kPageC[] = "\x8f\x02\x80page c\x03";
// The literal is split because a hex escape takes in every hex digit that follows: the "f" of
// "fallback" would otherwise become part of the escape before it. The "b" of "bad" below needs the
// same split.
constexpr char kFallback[] = "\x8f\x03\x80"
                             "fallback\x03";
constexpr char kInvalidUtf8[] = "\x8f\x04\x80"
                                "bad \xff\xfe end\x03";

// Takes the size of the whole array and drops the closing NUL, so the length does not depend on
// the bytes inside.
std::string_view stream(const char* literal, std::size_t size_with_nul) {
    return {literal, size_with_nul - 1};
}
// Works on arrays only; for a pointer, sizeof would give the size of the pointer and not of the
// stream.
#define STREAM(literal) stream(literal, sizeof(literal))

// Each key can be reached by a different lookup step: "/a" as it stands, "/b.html" by adding the
// extension, "/c/index.html" as a folder, and "/index.html" when nothing else fits.
LocalContent lookup_table() {
    return LocalContent({{"/a", STREAM(kPageA)},
                         {"/b.html", STREAM(kPageB)},
                         {"/c/index.html", STREAM(kPageC)},
                         {"/index.html", STREAM(kFallback)}});
}

TEST(OfflinePage, is_the_251_byte_one_line_notice) {
    const std::string expected =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>velmora</title></head>"
        "<body style=\"background:#1A1120;color:#fff;font-family:sans-serif;display:grid;"
        "place-items:center;height:100vh;margin:0\">velmora needs an internet connection."
        "</body></html>\n";
    // Checks the expected text itself first, so a slip in this copy is told apart from a change in
    // the page file.
    EXPECT_EQ(expected.size(), 251u);
    EXPECT_EQ(offline_page_file(), expected);
}

TEST(OfflinePage, embedded_copy_decompresses_to_the_file) {
    auto bytes = LocalContent::embedded().get("/index.html");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, offline_page_file());
    // get() wants the exact key and has no fallback, whereas serve() answers unknown paths with
    // the page.
    EXPECT_FALSE(LocalContent::embedded().get("/other.html"));
}

TEST(OfflinePage, every_address_on_the_local_origin_serves_the_page) {
    const std::string page = offline_page_file();
    // The list mixes missing paths, queries, fragments, escaped slashes and malformed escapes; all
    // must end at the root page with status 200.
    for (const char* uri : {
             VELMORA_TEST_LOCAL_ORIGIN "/",
             VELMORA_TEST_LOCAL_ORIGIN,
             VELMORA_TEST_LOCAL_ORIGIN "/index.html",
             VELMORA_TEST_LOCAL_ORIGIN "/index",
             VELMORA_TEST_LOCAL_ORIGIN "/index.html/",
             VELMORA_TEST_LOCAL_ORIGIN "/a/very/deep/path/to/nothing.png",
             VELMORA_TEST_LOCAL_ORIGIN "/deep/folder/",
             VELMORA_TEST_LOCAL_ORIGIN "/?reason=offline&x=%2F",
             VELMORA_TEST_LOCAL_ORIGIN "/#top",
             VELMORA_TEST_LOCAL_ORIGIN "/index.html?q=1#frag",
             VELMORA_TEST_LOCAL_ORIGIN "/%69ndex.html",
             VELMORA_TEST_LOCAL_ORIGIN "/..%2F..%2Fetc%2Fpasswd",
             VELMORA_TEST_LOCAL_ORIGIN "/%zz%",
             VELMORA_TEST_LOCAL_ORIGIN "//",
         }) {
        SCOPED_TRACE(uri);
        auto response = LocalContent::embedded().serve(uri);
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->content_type, "text/html");
        EXPECT_EQ(response->body, page);
    }
}

TEST(OfflinePage, answer_carries_only_the_type_and_the_local_origin_as_allowed_origin) {
    auto response = LocalContent::embedded().serve(VELMORA_TEST_LOCAL_ORIGIN "/");
    ASSERT_TRUE(response);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Content-Type", "text/html"}, {"Access-Control-Allow-Origin", VELMORA_TEST_LOCAL_ORIGIN}};
    // Comparing the whole list also fixes the order and makes an additional header fail.
    EXPECT_EQ(response->headers, expected);
}

TEST(LocalContentLookup, tries_the_name_then_html_then_folder_index_then_the_root_index) {
    const LocalContent table = lookup_table();
    struct Case {
        const char* uri;
        const char* body;
    };
    // For "/c" the names "/c" and "/c.html" miss before "/c/index.html" hits. "/b/" first loses
    // its slash and then finds "/b.html". Keys are case-sensitive, so "/A" ends at the fallback.
    for (const Case& c : {
             Case{VELMORA_TEST_LOCAL_ORIGIN "/a", "page a"},
             Case{VELMORA_TEST_LOCAL_ORIGIN "/a/", "page a"},
             Case{VELMORA_TEST_LOCAL_ORIGIN "/b", "page b"},
             Case{VELMORA_TEST_LOCAL_ORIGIN "/b.html", "page b"},
             Case{VELMORA_TEST_LOCAL_ORIGIN "/c", "page c"},
             Case{VELMORA_TEST_LOCAL_ORIGIN "/c/", "page c"},
             Case{VELMORA_TEST_LOCAL_ORIGIN "/c/index.html", "page c"},
             Case{VELMORA_TEST_LOCAL_ORIGIN "/%61", "page a"},
             Case{VELMORA_TEST_LOCAL_ORIGIN "/a?x#y", "page a"},
             Case{VELMORA_TEST_LOCAL_ORIGIN "/A", "fallback"},
             Case{VELMORA_TEST_LOCAL_ORIGIN "/b/", "page b"},
             Case{VELMORA_TEST_LOCAL_ORIGIN "/a/b", "fallback"},
             Case{VELMORA_TEST_LOCAL_ORIGIN "/", "fallback"},
         }) {
        SCOPED_TRACE(c.uri);
        auto response = table.serve(c.uri);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, c.body);
    }
}

TEST(LocalContentLookup, type_follows_the_key_that_was_hit) {
    const LocalContent table = lookup_table();
    // The request has no extension, but the key found is "/b.html", and that decides the type.
    EXPECT_EQ(table.serve(VELMORA_TEST_LOCAL_ORIGIN "/b")->content_type, "text/html");
    EXPECT_EQ(table.serve(VELMORA_TEST_LOCAL_ORIGIN "/nothing")->content_type, "text/html");
    EXPECT_EQ(table.serve(VELMORA_TEST_LOCAL_ORIGIN "/a")->content_type,
              "application/octet-stream");
}

TEST(LocalContentLookup, candidate_drops_query_fragment_and_one_trailing_slash) {
    struct Case {
        const char* uri;
        const char* candidate;
    };
    // The candidate carries no leading slash, and just one trailing slash goes: "/x//" gives "x/".
    // A percent sign without two hex digits stays as it is.
    for (const Case& c : {
             Case{VELMORA_TEST_LOCAL_ORIGIN, "index.html"},
             Case{VELMORA_TEST_LOCAL_ORIGIN "/", "index.html"},
             Case{VELMORA_TEST_LOCAL_ORIGIN "/?q=1", "index.html"},
             Case{VELMORA_TEST_LOCAL_ORIGIN "/#f", "index.html"},
             Case{VELMORA_TEST_LOCAL_ORIGIN "/x/y/", "x/y"},
             Case{VELMORA_TEST_LOCAL_ORIGIN "/x//", "x/"},
             Case{VELMORA_TEST_LOCAL_ORIGIN "/a%20b", "a b"},
             Case{VELMORA_TEST_LOCAL_ORIGIN "/a%2Fb?c=%2F#d", "a/b"},
             Case{VELMORA_TEST_LOCAL_ORIGIN "/100%", "100%"},
         }) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(local_content_candidate(c.uri), c.candidate);
    }
}

TEST(LocalContentLookup, html_is_served_as_text_with_invalid_utf8_replaced) {
    const LocalContent table(
        {{"/index.html", STREAM(kInvalidUtf8)}, {"/raw", STREAM(kInvalidUtf8)}});
    // Each of the two invalid bytes becomes its own replacement character, three bytes long in
    // UTF-8. The same stream under "/raw" is not HTML and keeps its bytes.
    EXPECT_EQ(table.serve(VELMORA_TEST_LOCAL_ORIGIN "/")->body, "bad \xEF\xBF\xBD\xEF\xBF\xBD end");
    EXPECT_EQ(table.serve(VELMORA_TEST_LOCAL_ORIGIN "/raw")->body, "bad \xff\xfe end");
}

TEST(LocalContentLookup, fails_only_without_a_root_index_or_with_a_broken_stream) {
    const LocalContent no_index({{"/a", STREAM(kPageA)}});
    EXPECT_TRUE(no_index.serve(VELMORA_TEST_LOCAL_ORIGIN "/a"));
    // With no root index there is nothing left to fall back to.
    EXPECT_FALSE(no_index.serve(VELMORA_TEST_LOCAL_ORIGIN "/b"));

    // Half of the 10-byte stream: the key is found, but decompression fails, and both serve() and
    // get() must report that.
    const std::string truncated = std::string(STREAM(kPageA)).substr(0, 5);
    const LocalContent broken({{"/index.html", truncated}});
    EXPECT_FALSE(broken.serve(VELMORA_TEST_LOCAL_ORIGIN "/"));
    EXPECT_FALSE(broken.get("/index.html"));
}

TEST(BrotliDecompress, refuses_truncated_corrupt_empty_and_trailing_data) {
    const std::string good(STREAM(kPageA));
    // Proves the whole stream is good, so that each failure below comes from the one change made
    // to it.
    ASSERT_EQ(*brotli_decompress(good), "page a");
    for (const std::string& bad : {
             std::string(),
             good.substr(0, good.size() - 1),
             good + "x",
             std::string("\xff\xff\xff\xff", 4),
         }) {
        EXPECT_FALSE(brotli_decompress(bad));
    }
}

} // namespace
} // namespace velmora::config
