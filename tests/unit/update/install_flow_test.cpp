/*
 * Drives run_install_flow from the update check to the installer's start against a shared
 * PackageServer, with outside effects replaced by hooks that record them. publish() puts a signed
 * package and its latest.json into the folder the server was built on; the flow reads them through
 * the endpoint set in SetUp, and the tests compare the recorded events, launches and finish calls
 * with what they expect. Keys, server and folder belong to the whole suite, so SetUp must empty
 * the folder and reset the server before a test publishes anything. The last test swaps the
 * recording start hook for start_installer and runs a real script.
 */
#include "update/install_flow.hpp"

#include "package_tools.hpp"
#include "update/address.hpp"
#include "update/checker.hpp"
#include "update/updater_service.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zip.h>

#include <regex>

namespace velmora::update {
namespace {

using namespace velmora::update::package_testing;

using Event = std::pair<std::string, nlohmann::json>;

// Static members are made once for the suite, the m_ members anew for each test. The hooks capture
// `this`, so they read m_state and m_start_result when the flow runs, and a test may still change
// both after SetUp.
class InstallFlowTest : public ::testing::Test {
  protected:
    // Order matters: the key pairs are made inside the s_keys folder, and the server is given the
    // path of s_updates, so both folders must exist first.
    static void SetUpTestSuite() {
        s_keys = std::make_unique<TempFolder>();
        s_signer = std::make_unique<KeyPair>(KeyPair::make(*s_keys, "signer"));
        s_stranger = std::make_unique<KeyPair>(KeyPair::make(*s_keys, "stranger"));
        s_updates = std::make_unique<TempFolder>();
        s_server = std::make_unique<PackageServer>(s_updates->path());
    }
    static void TearDownTestSuite() {
        // The server goes before the folder it was given, and the key folder goes last, after both
        // pairs made in it.
        s_server.reset();
        s_updates.reset();
        s_signer.reset();
        s_stranger.reset();
        s_keys.reset();
    }

    void SetUp() override {
        s_server->control("reset");
        // A latest.json left by an earlier test would offer an update to no_update_emits_nothing,
        // whose first run relies on there being none.
        for (const auto& entry : fs::directory_iterator(s_updates->path()))
            fs::remove_all(entry.path());
        // An existing folder is no error here, which lets the failure table call SetUp again
        // within one test.
        fs::create_directory(temp_root());

        m_state.settings.endpoints = {
            s_server->url("/api/public/desktop-update?runtime=gtk&target={{target}}&arch={{arch}}"
                          "&current_version={{current_version}}")};
        m_state.settings.pubkey = s_signer->setting();
        // Far below the 20 seconds of stall that the "stalled download" case asks of the server,
        // so the client gives up first and the test stays short.
        m_state.stall_time = std::chrono::seconds(2);

        // Builds a new checker on each call, so settings changed by a test take effect. The
        // running version is fixed at 2.0.1, which makes the default 2.0.2 release an update. The
        // checker's HTTP options are handed back through `options` before the check; if the
        // checker can't be created, they stay untouched and its error is returned.
        m_hooks.check = [this](HttpOptions& options) -> Result<std::optional<AvailableUpdate>> {
            auto checker = UpdateChecker::create(m_state, "2.0.1", PackageServer::client_options());
            if (!checker)
                return checker.take_error();
            options = checker->http_options();
            return check_for_update(*checker);
        };
        // Events are kept in the order they were emitted, so m_events.back() is the last thing the
        // flow reported.
        m_hooks.emit = [this](const std::string& event, const nlohmann::json& payload) {
            m_events.emplace_back(event, payload);
        };
        m_hooks.temp_root = temp_root();
        m_hooks.product_name = "velmora";
        m_hooks.program_args = {"--flag", "two words"};
        m_hooks.target = {"/opt/velmora/bin/velmora", 4242};
        // Records the launch before returning the result, so a start that fails is in m_launches
        // too. The bytes are read here, while the installer surely exists: after a failed start
        // the flow removes it.
        m_hooks.start = [this](const InstallerLaunch& launch) -> Result<void> {
            m_launches.push_back(launch);
            m_started_bytes = read_file(launch.program);
            return m_start_result;
        };
        m_hooks.finish = [this] { ++m_finished; };
        m_hooks.can_replace_installation = [] { return true; };
    }

    fs::path temp_root() const { return m_scratch / "tmp"; }

    // Publishes `package` as the 2.0.2 release (or `version`), signed by `signer` with
    // `comment` as trusted comment.
    void publish(const std::string& package, const std::string& comment = "version:2.0.2",
                 const KeyPair* signer = nullptr, const std::string& version = "2.0.2",
                 const std::string& file = "velmora-update.bin") {
        // The package has to be on disk before it is signed, because sign() is given its path and
        // not its content.
        write_file(s_updates->path() / file, package);
        const auto signature =
            (signer ? *signer : *s_signer).sign(s_updates->path() / file, comment);
        nlohmann::json entry = {{"url", "{{origin}}/updates/" + file}, {"signature", signature}};
        nlohmann::json platforms = nlohmann::json::object();
        // The same entry goes under each platform key of this machine, so the package is found
        // whichever of them the lookup picks.
        for (const auto& key : current_check_parameters("2.0.1").platform_keys())
            platforms[key] = entry;
        write_file(s_updates->path() / "latest.json",
                   nlohmann::json{{"version", version}, {"platforms", platforms}}.dump());
    }

    std::vector<Event> errors() const {
        std::vector<Event> out;
        for (const auto& event : m_events)
            if (event.first == kUpdateErrorEvent)
                out.push_back(event);
        return out;
    }

    // Percentages in the order they were emitted. A payload that is not a number makes
    // get<double>() throw and fails the test.
    std::vector<double> progress() const {
        std::vector<double> out;
        for (const auto& event : m_events)
            if (event.first == kUpdateProgressEvent)
                out.push_back(event.second.get<double>());
        return out;
    }

    bool temp_root_is_empty() const { return fs::is_empty(temp_root()); }

    // Expects the flow to have ended with this error: reported once, as the last event, with no
    // start attempted and no finish. Progress events before it are allowed. It does not suit a
    // failed start, which does record a launch. A failing ASSERT_EQ leaves only this helper, and
    // the calling test goes on.
    void expect_one_error(const std::string& message) {
        const auto found = errors();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found.front().second, nlohmann::json(message));
        EXPECT_EQ(m_events.back().first, kUpdateErrorEvent);
        EXPECT_TRUE(m_launches.empty());
        EXPECT_EQ(m_finished, 0);
    }

    static std::unique_ptr<TempFolder> s_keys;
    static std::unique_ptr<KeyPair> s_signer;
    static std::unique_ptr<KeyPair> s_stranger;
    static std::unique_ptr<TempFolder> s_updates;
    static std::unique_ptr<PackageServer> s_server;

    TempFolder m_scratch;
    UpdaterState m_state;
    InstallFlowHooks m_hooks;
    std::vector<Event> m_events;
    std::vector<InstallerLaunch> m_launches;
    // Content of the program at the latest start, kept because the file itself may be gone when
    // the test looks.
    std::string m_started_bytes;
    // What the start hook answers; a test sets an error here to play a start that fails.
    Result<void> m_start_result = success();
    int m_finished = 0;
};

std::unique_ptr<TempFolder> InstallFlowTest::s_keys;
std::unique_ptr<KeyPair> InstallFlowTest::s_signer;
std::unique_ptr<KeyPair> InstallFlowTest::s_stranger;
std::unique_ptr<TempFolder> InstallFlowTest::s_updates;
std::unique_ptr<PackageServer> InstallFlowTest::s_server;

// The "#!" at the start makes the package count as an executable. The padding is one long shell
// comment that brings it to 200,026 bytes without changing what the script does.
const std::string kInstallerScript = "#!/bin/sh\necho installing\n" + std::string(200000, '#');

// Builds a zip archive with uncompressed entries in the given order and returns its bytes. libzip
// does not copy the buffers and reads them only in zip_close, so `files` must stay alive until
// then. The archive is read back before `folder` is destroyed and takes the file with it.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& files) {
    TempFolder folder;
    const auto path = folder / "p.zip";
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    for (const auto& [name, data] : files) {
        auto index = zip_file_add(archive, name.c_str(),
                                  zip_source_buffer(archive, data.data(), data.size(), 0), 0);
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    zip_close(archive);
    return read_file(path);
}

// Three ways to have no update: no manifest, a manifest naming the running version, and a 204
// answer although a manifest is there. None of them is an error, so not even an error event may
// appear.
TEST_F(InstallFlowTest, no_update_emits_nothing) {
    run_install_flow(m_hooks); // no latest.json: the service answers 204
    publish(kInstallerScript, "version:2.0.1", nullptr, "2.0.1");
    run_install_flow(m_hooks); // the running version
    s_server->control("mode?manifest=204");
    run_install_flow(m_hooks);
    EXPECT_TRUE(m_events.empty());
    EXPECT_TRUE(m_launches.empty());
    EXPECT_TRUE(temp_root_is_empty());
}

TEST_F(InstallFlowTest, installs_a_verified_installer_with_the_relaunch_arguments) {
    publish(kInstallerScript);
    run_install_flow(m_hooks);

    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(errors().empty()) << errors().front().second;
    const auto percents = progress();
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100.0);
    // As many percentages as events means that nothing but progress was reported.
    EXPECT_EQ(percents.size(), m_events.size());

    ASSERT_EQ(m_launches.size(), 1u);
    const auto& launch = m_launches.front();
    EXPECT_EQ(launch.program.filename(), "velmora-2.0.2-installer.run");
    // The installer lies one level below the temp root, in a folder of its own made for this flow.
    EXPECT_EQ(launch.program.parent_path().parent_path(), temp_root());
    EXPECT_TRUE(std::regex_match(launch.program.parent_path().filename().string(),
                                 std::regex("velmora-2\\.0\\.2-updater-[A-Za-z0-9]{6}")));
    EXPECT_EQ(m_started_bytes, kInstallerScript);
    EXPECT_EQ(fs::status(launch.program).permissions() & fs::perms::all, fs::perms::owner_all);
    // "two words" stays a single element: the arguments are passed as a list and are not joined
    // into a command line.
    EXPECT_EQ(launch.arguments, (std::vector<std::string>{"--passive", "--update", "--relaunch",
                                                          "--args", "--flag", "two words"}));
    EXPECT_EQ(launch.target.executable, "/opt/velmora/bin/velmora");
    EXPECT_EQ(m_finished, 1);
    // Only the installer is left in its folder: nothing else of the download lingers.
    EXPECT_EQ(std::distance(fs::directory_iterator(launch.program.parent_path()),
                            fs::directory_iterator()),
              1);
}

// An installer from an archive keeps its entry name, velmora.run, where a bare package is renamed
// after product and version. The readme in front of it is passed over.
TEST_F(InstallFlowTest, takes_the_installer_out_of_a_zip_package) {
    publish(zip_of({{"readme.txt", "read me"}, {"velmora.run", kInstallerScript}}));
    run_install_flow(m_hooks);
    EXPECT_TRUE(errors().empty()) << errors().front().second;
    ASSERT_EQ(m_launches.size(), 1u);
    EXPECT_EQ(m_launches.front().program.filename(), "velmora.run");
    EXPECT_EQ(m_started_bytes, kInstallerScript);
    // The archive's own folder is gone; the unpacked one stays for the installer.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp_root()), fs::directory_iterator()), 1);
}

// A chunked answer declares no length, so there is no total to take a percentage of. The flow then
// emits nothing at all, and success shows only in the launch.
TEST_F(InstallFlowTest, a_chunked_download_installs_without_progress) {
    publish(kInstallerScript);
    s_server->control("mode?package=chunked");
    run_install_flow(m_hooks);
    EXPECT_TRUE(m_events.empty());
    EXPECT_EQ(m_launches.size(), 1u);
}

TEST_F(InstallFlowTest, every_failure_is_one_error_event_and_leaves_nothing_behind) {
    const std::string mismatch =
        "The update was signed for version 2.0.0 but the update endpoint announced version 2.0.2. "
        "The endpoint response may have been tampered with to force installing a different "
        "release.";
    const std::string unsigned_version =
        "The update signature does not specify the version it was signed for, which "
        "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
        "`requireSignedVersion`.";
    // One way for the flow to fail. `arrange` runs after SetUp, so it can publish, switch the
    // server's mode, or override settings and hooks.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string message; // empty: any text from a library
    };
    // The lambdas only describe the set-up here; each runs in the loop below, against the fixture
    // as SetUp has just left it.
    const std::vector<Case> cases = {
        {"tampered package",
         [&] {
             publish(kInstallerScript);
             // One byte more after signing: the signature in latest.json still belongs to the
             // shorter file.
             write_file(s_updates->path() / "velmora-update.bin", kInstallerScript + "\n");
         },
         "The signature verification failed"},
        {"another key", [&] { publish(kInstallerScript, "version:2.0.2", s_stranger.get()); },
         "The signature was created with a different key than the one provided"},
        {"signed for another version", [&] { publish(kInstallerScript, "version:2.0.0"); },
         mismatch},
        {"unsigned version required",
         [&] {
             m_state.settings.require_signed_version = true;
             // The trusted comment is validly signed but has no version field, which is refused
             // because signed versions are required here.
             publish(kInstallerScript, "timestamp:1\tfile:velmora-update.bin");
         },
         unsigned_version},
        {"package not found",
         [&] {
             publish(kInstallerScript);
             s_server->control("mode?package=404");
         },
         "`Download request failed with status: 404 Not Found`"},
        {"windows installer", [&] { publish("MZ\x90\x00 windows program"); },
         "invalid updater binary format"},
        {"unknown package", [&] { publish("PK but no archive"); }, "invalid updater binary format"},
        {"archive without installer",
         [&] {
             publish(zip_of({{"velmora.exe", "MZ"}}));
         },
         "binary for the current target not found in the archive"},
        {"manifest not found",
         [&] {
             publish(kInstallerScript);
             s_server->control("mode?manifest=404");
         },
         "Could not fetch a valid release JSON from the remote"},
        {"empty manifest",
         [&] {
             publish(kInstallerScript);
             s_server->control("mode?manifest=empty");
         },
         ""},
        {"dropped download",
         [&] {
             publish(kInstallerScript);
             s_server->control("mode?package=drop");
         },
         ""},
        {"stalled download",
         [&] {
             publish(kInstallerScript);
             s_server->control("mode?package=stall&stall_seconds=20");
         },
         ""},
        {"trickled download",
         [&] {
             // The limits show up in the expected message: 1024 bytes per second reads as 1 KiB/s,
             // and the window as 600 ms. The trickling answer is asked to last far longer than
             // that window.
             m_state.download_min_rate = 1024;
             m_state.download_rate_window = std::chrono::milliseconds(600);
             publish(kInstallerScript);
             s_server->control("mode?package=trickle&stall_seconds=60");
         },
         "The download was slower than 1 KiB/s for 600 ms"},
        {"endless download",
         [&] {
             // 1 << 20 is 1,048,576 bytes, the 1 MiB of the message. The ceiling applies to a
             // download that declares no length.
             m_state.undeclared_download_ceiling = 1 << 20;
             publish(kInstallerScript);
             s_server->control("mode?package=endless&stall_seconds=60");
         },
         "The download did not declare its length and grew past 1 MiB"},
        {"manifest never finished",
         [&] {
             m_state.manifest_time_limit = std::chrono::milliseconds(600);
             publish(kInstallerScript);
             s_server->control("mode?manifest=trickle&stall_seconds=60");
         },
         "The update server did not finish its answer within 600 ms"},
        {"installed for all users",
         [&] {
             publish(kInstallerScript);
             m_hooks.can_replace_installation = [] { return false; };
         },
         kInstalledForAllUsers},
        {"unreachable service",
         [&] { m_state.settings.endpoints = {"https://127.0.0.1:1/api/public/desktop-update"}; },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework calls SetUp once per test, not per case. This call empties the updates
        // folder, restores the hooks that the previous case replaced and sets the endpoint again.
        SetUp();
        c.arrange();
        run_install_flow(m_hooks);
        s_server->control("reset");
        if (c.message.empty()) {
            // The text comes from a library and may vary, so only its presence is checked. Unlike
            // the assertion inside expect_one_error, this one ends the whole test when it fails.
            ASSERT_EQ(errors().size(), 1u);
            EXPECT_FALSE(errors().front().second.get<std::string>().empty());
            EXPECT_TRUE(m_launches.empty());
        } else {
            expect_one_error(c.message);
        }
        EXPECT_TRUE(temp_root_is_empty());
        // SetUp does not clear the records, so without this the next case would count this case's
        // error as well.
        m_events.clear();
        m_launches.clear();
        // SetUp assigns only the endpoints, key and stall time. Other settings, such as
        // require_signed_version or the 600 ms limits, would otherwise stay on for the cases that
        // follow.
        m_state = {};
    }
}

// Installs the same release twice. The first flow's folder still holds its installer, so the
// second must get another name, and both must have mode 0700.
TEST_F(InstallFlowTest, each_flow_downloads_into_a_fresh_folder_only_the_user_can_enter) {
    publish(kInstallerScript);
    run_install_flow(m_hooks);
    run_install_flow(m_hooks);
    ASSERT_TRUE(errors().empty()) << errors().front().second;
    ASSERT_EQ(m_launches.size(), 2u);
    const auto first = m_launches[0].program.parent_path();
    const auto second = m_launches[1].program.parent_path();
    EXPECT_NE(first, second);
    for (const auto& folder : {first, second}) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    }
}

TEST_F(InstallFlowTest, an_installation_the_user_cannot_replace_is_not_downloaded) {
    publish(kInstallerScript);
    int asked = 0;
    m_hooks.can_replace_installation = [&] {
        ++asked;
        return false;
    };
    run_install_flow(m_hooks);
    expect_one_error(kInstalledForAllUsers);
    EXPECT_EQ(asked, 1);
    // publish() puts packages under /updates/, so no such path in the log means that the refusal
    // came before the download. Asking for the manifest is allowed.
    for (const auto& request : s_server->log())
        EXPECT_FALSE(request["path"].get<std::string>().starts_with("/updates/")) << request;
    EXPECT_TRUE(temp_root_is_empty());
}

TEST_F(InstallFlowTest, a_failed_start_removes_the_installer_and_keeps_the_program_running) {
    publish(kInstallerScript);
    // The hook still records the launch before it returns this error, so one launch is expected
    // below although nothing was started.
    m_start_result = make_error("Permission denied (os error 13)");
    run_install_flow(m_hooks);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors().front().second, "Permission denied (os error 13)");
    ASSERT_EQ(m_launches.size(), 1u);
    EXPECT_FALSE(fs::exists(m_launches.front().program));
    EXPECT_EQ(m_finished, 0);
}

TEST_F(InstallFlowTest, starts_the_real_installer_with_its_arguments) {
    const fs::path report = m_scratch / "report";
    // The script writes each argument in brackets, then a space and the executable's path from its
    // environment. An argument that was split or merged would show up as misplaced brackets.
    publish("#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > " +
            quoted(report.string()) + "\necho \" $VELMORA_UPDATE_EXECUTABLE\" >> " +
            quoted(report.string()) + "\n");
    pid_t started = 0;
    // Starts a real process in place of the recording hook and keeps its pid, which the test needs
    // to wait for it. A failed start leaves `started` at 0.
    m_hooks.start = [&](const InstallerLaunch& launch) -> Result<void> {
        auto pid = start_installer(launch);
        if (!pid)
            return pid.take_error();
        started = *pid;
        return success();
    };
    run_install_flow(m_hooks);
    ASSERT_GT(started, 0) << (errors().empty() ? "" : errors().front().second.dump());
    int status = 0;
    // Waiting collects the child and also makes sure that the script has finished writing before
    // the report is read.
    ASSERT_EQ(::waitpid(started, &status, 0), started);
    EXPECT_EQ(read_file(report), "[--passive][--update][--relaunch][--args][--flag][two words] "
                                 "/opt/velmora/bin/velmora\n");
    EXPECT_EQ(m_finished, 1);
}

} // namespace
} // namespace velmora::update
