/*
 * Tests how a package download is measured, stored and cut short. Plain tests cover the steps
 * around it: a Content-Length text becomes a number, byte counts become whole percentages and
 * failures become sentences. The DownloadTest tests run download_package against a local server:
 * control() picks how the server answers, download() starts from a clean target and an empty
 * progress list, and the test then looks at the result, the file and the percentages.
 */
#include "update/download.hpp"

#include "package_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>

namespace velmora::update {
namespace {

using namespace velmora::update::package_testing;

TEST(ContentLength, counts_only_a_plain_decimal_within_64_bits) {
    // 18446744073709551615 is 2^64 - 1, the greatest value that fits; the next number up must give
    // nothing and not wrap round to 0. One leading plus and leading zeros are accepted, but a
    // stray character spoils the whole text, so "12ab" is not read as 12.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::uint64_t>>> cases = {
        {"1000", 1000},
        {"+1000", 1000},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {"12ab", std::nullopt},
        {"1 000", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"\xef\xbc\x91", std::nullopt}, // a full-width digit one
        {std::string("1\x7f", 2), std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.value_or("<absent>"));
        EXPECT_EQ(
            parse_content_length(value ? std::optional<std::string_view>(*value) : std::nullopt),
            expected);
    }
}

TEST(Progress, reports_whole_percentages_of_the_declared_length) {
    ProgressCounter counter(1000);
    std::vector<nlohmann::json> payloads;
    // Running totals of 333, 666 and 1000 out of 1000 give 33.3, 66.6 and 100 percent, rounded to
    // 33, 67 and 100. Each chunk reaches a new whole percent, so each result holds a value to
    // dereference.
    for (std::uint64_t chunk : {333u, 333u, 334u})
        payloads.emplace_back(*counter.add(chunk));
    EXPECT_EQ(nlohmann::json(payloads).dump(), "[33.0,67.0,100.0]");
}

TEST(Progress, reports_each_whole_percent_once_however_the_body_is_cut) {
    // One byte at a time: the server decides the chunks, not the number of events.
    ProgressCounter counter(1000);
    std::vector<double> reported;
    // Byte 1 is 0.1 percent and reports 0, byte 5 is 0.5 and reports 1, byte 995 is 99.5 and
    // already reports 100. The 1000 calls thus give 101 values, and the last five bytes add none.
    for (int i = 0; i < 1000; ++i) {
        if (const auto percent = counter.add(1))
            reported.push_back(*percent);
    }
    std::vector<double> every_percent;
    for (int percent = 0; percent <= 100; ++percent)
        every_percent.push_back(percent);
    EXPECT_EQ(reported, every_percent);

    // Large steps skip percentages but never repeat one, and the end is 100.
    ProgressCounter steps(1000);
    std::vector<std::optional<double>> seen;
    // The totals are 1, 2, 602, 603 and 1000. Totals 2 and 603 still round to the 0 and 60
    // reported just before, so those calls return nothing.
    for (std::uint64_t chunk : {1u, 1u, 600u, 1u, 397u})
        seen.push_back(steps.add(chunk));
    EXPECT_EQ(seen,
              (std::vector<std::optional<double>>{0.0, std::nullopt, 60.0, std::nullopt, 100.0}));
}

TEST(Progress, rounds_halves_away_from_zero) {
    // Each row is received bytes, total bytes and the expected percentage. Rounding halves to even
    // would turn 0.5 into 0 and 12.5 into 12, so the first two rows tell the rules apart. 999 of
    // 1000 already shows 100, so a reported 100 does not prove a complete body.
    const std::vector<std::tuple<std::uint64_t, std::uint64_t, double>> cases = {
        {1, 200, 1.0}, // 0.5
        {1, 8, 13.0},  // 12.5
        {0, 10, 0.0},  // an empty first chunk
        {2, 3, 67.0},  // 66.67
        {1, 3, 33.0},  // 33.33
        {999, 1000, 100.0}, {994, 100000, 1.0},
        {10000, 10, 100.0}, // never past the end, whatever the count
    };
    for (const auto& [received, total, expected] : cases)
        EXPECT_EQ(progress_percent(received, total), expected) << received << "/" << total;
    EXPECT_EQ(nlohmann::json(*progress_percent(0, 10)).dump(), "0.0");
}

TEST(Progress, says_nothing_without_a_usable_total) {
    ProgressCounter absent(std::nullopt);
    EXPECT_EQ(absent.add(100), std::nullopt);
    EXPECT_EQ(absent.received(), 100u);
    // A declared length of 0 would mean dividing by zero, so it is treated like an absent one.
    ProgressCounter zero(0);
    EXPECT_EQ(zero.add(5), std::nullopt);
}

TEST(StatusMessage, names_the_status_and_its_reason_in_backquotes) {
    EXPECT_EQ(download_status_message(404), "`Download request failed with status: 404 Not Found`");
    EXPECT_EQ(download_status_message(500),
              "`Download request failed with status: 500 Internal Server Error`");
    EXPECT_EQ(download_status_message(302), "`Download request failed with status: 302 Found`");
    EXPECT_EQ(download_status_message(599),
              "`Download request failed with status: 599 <unknown status code>`");
}

// Gives each test its own server with one package of 300000 bytes, and an m_update that points at
// it. Tests adjust m_update, the server mode or the HttpOptions before download(), and read
// m_progress and target() afterwards.
class DownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(m_scratch / "updates");
        m_bytes.reserve(300000);
        // 251 is prime and does not divide 7919, so the pattern runs through all values from 0 to
        // 250, zero bytes included, and repeats after 251 bytes. Swapping two neighbouring blocks
        // of a power-of-two size therefore changes the contents.
        for (std::size_t i = 0; m_bytes.size() < 300000; ++i)
            m_bytes += static_cast<char>(i * 7919 % 251);
        write_file(m_scratch / "updates" / "package.run", m_bytes);
        m_server = std::make_unique<PackageServer>(m_scratch / "updates");
        m_update.version = "2.0.2";
        m_update.download_url = m_server->url("/updates/package.run");
    }

    // download_package refuses a target that exists, so a file left by an earlier call in the same
    // test is removed first; removing a missing file does nothing. Clearing m_progress keeps the
    // percentages of one mode out of the checks of the next.
    Result<DownloadedPackage> download(HttpOptions options = PackageServer::client_options()) {
        m_progress.clear();
        fs::remove(target());
        return download_package(m_update, options, target(),
                                [&](double percent) { m_progress.push_back(percent); });
    }
    fs::path target() const { return m_scratch / "download"; }

    TempFolder m_scratch;
    std::string m_bytes;
    std::unique_ptr<PackageServer> m_server;
    AvailableUpdate m_update;
    std::vector<double> m_progress;
};

TEST_F(DownloadTest, streams_the_package_to_its_file_with_digest_and_progress) {
    auto downloaded = download();
    ASSERT_TRUE(downloaded.ok()) << downloaded.error().message;
    EXPECT_EQ(downloaded->size, m_bytes.size());
    EXPECT_EQ(read_file(target()), m_bytes);
    EXPECT_EQ(downloaded->digest, digest_of(m_bytes));
    // Only the owner may read and write the file, mode 0600; the mask leaves out special bits such
    // as set-uid.
    EXPECT_EQ(fs::status(target()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_FALSE(m_progress.empty());
    EXPECT_TRUE(std::is_sorted(m_progress.begin(), m_progress.end()));
    EXPECT_EQ(m_progress.back(), 100.0);
    for (double percent : m_progress)
        EXPECT_EQ(percent, std::round(percent));

    const auto request = m_server->log().back();
    EXPECT_EQ(request["headers"]["Accept"], "application/octet-stream");
    EXPECT_EQ(request["headers"]["User-Agent"], "velmora-updater-test");
}

TEST_F(DownloadTest, keeps_an_accept_header_the_update_already_carries) {
    m_update.request_headers = {{"accept", "application/x-velmora"}};
    ASSERT_TRUE(download().ok());
    // Names are compared without case: libsoup writes the names it knows in their usual case.
    // A second Accept line would leave its value in the log, which keeps the last one.
    const auto headers = m_server->log().back()["headers"];
    std::vector<std::string> accepts;
    for (const auto& [name, value] : headers.items()) {
        // The length is checked first because std::equal reads as many characters from "accept" as
        // the name has. The cast keeps std::tolower defined for bytes above 127.
        if (name.size() == 6 && std::equal(name.begin(), name.end(), "accept", [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            }))
            accepts.push_back(value.get<std::string>());
    }
    EXPECT_EQ(accepts, std::vector<std::string>{"application/x-velmora"});
}

TEST_F(DownloadTest, chunked_body_gives_the_package_without_progress) {
    m_server->control("mode?package=chunked");
    auto downloaded = download();
    ASSERT_TRUE(downloaded.ok()) << downloaded.error().message;
    EXPECT_EQ(read_file(target()), m_bytes);
    EXPECT_TRUE(m_progress.empty());
}

TEST_F(DownloadTest, refuses_a_status_outside_2xx_with_its_reason) {
    // An empty message marks a mode that has to succeed: 299 lies inside 2xx although it is not
    // 200.
    for (const auto& [mode, message] : std::vector<std::pair<std::string, std::string>>{
             {"404", "`Download request failed with status: 404 Not Found`"},
             {"503", "`Download request failed with status: 503 Service Unavailable`"},
             {"299", ""}}) {
        SCOPED_TRACE(mode);
        m_server->control("mode?package=" + mode);
        auto downloaded = download();
        if (message.empty()) {
            EXPECT_TRUE(downloaded.ok());
            continue;
        }
        ASSERT_FALSE(downloaded.ok());
        EXPECT_EQ(downloaded.error().message, message);
        EXPECT_TRUE(m_progress.empty());
    }
}

TEST_F(DownloadTest, reports_a_connection_dropped_part_way) {
    m_server->control("mode?package=drop");
    auto downloaded = download();
    ASSERT_FALSE(downloaded.ok());
    EXPECT_FALSE(downloaded.error().message.empty());
    ASSERT_FALSE(m_progress.empty());
    EXPECT_LT(m_progress.back(), 100.0);
}

TEST_F(DownloadTest, abandons_a_stalled_transfer_after_the_stall_time) {
    for (const std::string mode : {"stall", "hang"}) {
        SCOPED_TRACE(mode);
        // The server is told 30 seconds, the client gives up after 1, and the check below allows
        // 15. An end before 15 seconds therefore shows that the client's own limit acted and that
        // the call did not wait for the server.
        m_server->control("mode?package=" + mode + "&stall_seconds=30");
        auto options = PackageServer::client_options();
        options.stall_time = std::chrono::seconds(1);
        const auto start = std::chrono::steady_clock::now();
        auto downloaded = download(options);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(downloaded.ok());
        EXPECT_FALSE(downloaded.error().message.empty());
        EXPECT_LT(elapsed, std::chrono::seconds(15));
        m_server->control("reset");
    }
}

TEST_F(DownloadTest, goes_by_the_length_the_transfer_reads_by) {
    // Chunked coding with a Content-Length beside it: the transfer reads the chunks and ignores
    // the length, so there is no declared total and no percentage past 100.
    m_server->control("mode?package=liar");
    auto chunked = download();
    ASSERT_TRUE(chunked.ok()) << chunked.error().message;
    EXPECT_EQ(read_file(target()), m_bytes);
    EXPECT_TRUE(m_progress.empty());

    // A length past 63 bits cannot be held; reading to the end of the connection instead, a
    // cut-off body would look complete.
    m_server->control("mode?package=huge");
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
    // parse_content_length accepts numbers up to 2^64 - 1, so parsing alone would not stop this
    // one.
    auto huge = download();
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().message,
              "the response declared a length the client cannot use: 9223372036854775808");
}

TEST_F(DownloadTest, hostile_transfers_end_with_their_limit) {
    struct Case {
        std::string mode;
        std::function<void(HttpOptions&)> limit;
        std::string message;
    };
    // The rate floor is judged over a window of 600 ms. The ceiling of 1 << 20 is 1048576 bytes,
    // the 1 MiB of the second message.
    const std::vector<Case> cases = {
        {"trickle",
         [](HttpOptions& options) {
             options.min_average_rate = 1024;
             options.rate_window = std::chrono::milliseconds(600);
         },
         "The download was slower than 1 KiB/s for 600 ms"},
        {"endless", [](HttpOptions& options) { options.undeclared_body_ceiling = 1 << 20; },
         "The download did not declare its length and grew past 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        m_server->control("mode?package=" + c.mode + "&stall_seconds=60");
        auto options = PackageServer::client_options();
        c.limit(options);
        auto downloaded = download(options);
        // The reset precedes the assertions because a failed ASSERT leaves the test at once.
        m_server->control("reset");
        ASSERT_FALSE(downloaded.ok());
        EXPECT_EQ(downloaded.error().message, c.message);
    }
}

TEST_F(DownloadTest, a_body_within_its_limits_downloads_whole) {
    // The same limits leave an honest transfer alone: the rate floor only counts whole
    // windows, and the ceiling only bodies without a declared length.
    auto options = PackageServer::client_options();
    options.min_average_rate = 1024;
    options.rate_window = std::chrono::milliseconds(600);
    // The ceiling equals the body size exactly: 300000 bytes pass, and only a body that grows past
    // it fails. It matters in the chunked pass, since the normal one declares its length.
    options.undeclared_body_ceiling = m_bytes.size();
    for (const char* mode : {"normal", "chunked"}) {
        SCOPED_TRACE(mode);
        m_server->control(std::string("mode?package=") + mode);
        auto downloaded = download(options);
        ASSERT_TRUE(downloaded.ok()) << downloaded.error().message;
        EXPECT_EQ(read_file(target()), m_bytes);
    }
}

TEST(LimitTexts, name_sizes_and_durations_plainly) {
    EXPECT_EQ(slow_transfer_message(1024, std::chrono::seconds(60)),
              "The download was slower than 1 KiB/s for 60 seconds");
    EXPECT_EQ(body_ceiling_message(std::uint64_t{2} << 30),
              "The download did not declare its length and grew past 2 GiB");
    EXPECT_EQ(time_limit_message(std::chrono::seconds(60)),
              "The update server did not finish its answer within 60 seconds");
    EXPECT_EQ(longer_than_declared_message(10),
              "The server sent more than the 10 bytes it declared");
    EXPECT_EQ(describe_size(1), "1 byte");
    EXPECT_EQ(describe_size(1536), "1536 bytes");
    EXPECT_EQ(describe_duration(std::chrono::seconds(1)), "1 second");
}

TEST_F(DownloadTest, reports_an_unreachable_server) {
    m_update.download_url = "https://127.0.0.1:1/updates/package.run";
    auto downloaded = download();
    ASSERT_FALSE(downloaded.ok());
    EXPECT_FALSE(downloaded.error().message.empty());
}

TEST_F(DownloadTest, never_overwrites_an_existing_file) {
    write_file(target(), "already here");
    // download() would delete the file first, so download_package is called directly, with an
    // empty progress callback. The refused call may neither truncate nor delete what was there.
    auto downloaded = download_package(m_update, PackageServer::client_options(), target(), {});
    ASSERT_FALSE(downloaded.ok());
    EXPECT_EQ(read_file(target()), "already here");
}

} // namespace
} // namespace velmora::update
